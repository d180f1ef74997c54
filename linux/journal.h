// The undo journal of a connect: one record per machine change still in
// place (a route, the nftables table, the TUN, the resolver settings),
// written before or as the change is made and dropped once it is undone, so
// that a guardian or the next connect can undo what a killed client left
// without guessing. Records are data, one line each ("route inet
// 192.0.2.1/32 dev 2 via 198.51.100.1 table 254 proto 86"), and the reader
// checks every field: a line it does not understand is refused, never acted
// on. The file is rewritten whole beside itself and renamed into place, so a
// kill leaves either the old list or the new one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error.h"
#include "linux/rtnl.h"

namespace vardel::linuxhost {

// A route of ours (main table, our protocol: the only kind we make).
struct RouteUndo {
  Route route;
};
// Our nftables table "inet vardel", whichever chains it holds.
struct TableUndo {};
// The TUN interface `name` while it has index `ifindex`.
struct LinkUndo {
  std::string name;
  int ifindex = 0;
};
// The resolver file pointed at the tunnel; its original waits in `backupDir`.
struct ResolvConfUndo {
  std::filesystem::path file;
  std::filesystem::path backupDir;
};
// systemd-resolved's settings for the interface `ifindex`.
struct ResolvedUndo {
  int ifindex = 0;
};

using UndoRecord = std::variant<RouteUndo, TableUndo, LinkUndo, ResolvConfUndo, ResolvedUndo>;

std::string formatRecord(const UndoRecord& record);
// Fails with what is wrong in the line.
Result<UndoRecord> parseRecord(std::string_view line);

// A journal file as found: the records in the order they were made, and the
// lines refused with the reason for each.
struct JournalContents {
  struct Refused {
    std::string line;
    std::string why;
  };
  std::vector<UndoRecord> records;
  std::vector<Refused> refused;
};
// An absent file holds nothing.
Result<JournalContents> readJournal(const std::filesystem::path& path);
// Writes `lines` to a file beside `path` and renames it into place; an empty
// list removes the file.
Status writeJournal(const std::filesystem::path& path, const std::vector<std::string>& lines);

// The writer the platform records into; safe from any thread. Identical
// records are written once, and stay while any holder keeps its own.
class Journal {
 public:
  using Id = std::uint64_t;
  // Kept in memory only: a run nobody needs to clean up after.
  Journal() = default;
  // Kept in `path` (its folder made when missing). The lines the file
  // holds when the first record comes (what a replay could not undo) stay
  // in front of the new records: nothing left over is lost.
  static Result<std::shared_ptr<Journal>> Open(const std::filesystem::path& path);
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Written to the file before it returns.
  Result<Id> add(const UndoRecord& record);
  // The change is undone; a failure to rewrite the file only means a later
  // replay undoes it again, which finds nothing.
  void remove(Id id);
  // The lines the file holds now.
  std::vector<std::string> lines() const;

 private:
  explicit Journal(std::filesystem::path path) : path_(std::move(path)) {}
  std::vector<std::string> linesLocked() const;

  const std::filesystem::path path_;  // empty: in memory only
  mutable std::mutex mu_;
  bool loaded_ = false;                  // mu_; kept_ read from the file
  std::vector<std::string> kept_;        // mu_
  std::map<Id, std::string> records_;    // mu_; by id, so in the order made
  Id next_ = 1;                          // mu_
};

}  // namespace vardel::linuxhost
