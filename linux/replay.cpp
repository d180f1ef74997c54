/*
 * Undoes what a journal file says is still in place on the machine and reports it as lines of
 * text. replayJournal reads the file, sets unreadable lines aside, runs the given action on the
 * records from newest to oldest, and writes back only those that failed, so that a later replay
 * can try them again. machineUndo supplies the action that works on the real system; replayJournal
 * itself depends only on the action's three outcomes: undone, nothing to undo, or error.
 */
#include "linux/replay.h"

#include <fcntl.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>

#include "linux/dns_filter.h"
#include "linux/resolv_conf.h"
#include "linux/resolved.h"

namespace vardel::linuxhost {

namespace fs = std::filesystem;

namespace {

// Whether interface `ifindex` is there, and by which name.
std::string nameOf(int ifindex) {
  char name[IF_NAMESIZE] = {};
  if (::if_indextoname(static_cast<unsigned>(ifindex), name) == nullptr) return {};
  return name;
}

Status appendLines(const fs::path& path, const std::vector<std::string>& lines) {
  std::string data;
  for (const auto& l : lines) data += l + "\n";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errnoError(errno, "open " + path.string()));
  const ssize_t n = ::write(fd, data.data(), data.size());
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  // A short write sets no errno, so it is reported as EIO; the caller must not take a partly saved
  // list for a complete one.
  if (n != static_cast<ssize_t>(data.size())) return fail(errnoError(n < 0 ? err : EIO, "write " + path.string()));
  return {};
}

// The line saying what was undone, or what could not be.
struct Say {
  std::string operator()(const RouteUndo&) const { return {}; }  // counted instead
  std::string operator()(const TableUndo&) const { return "таблица nftables " + filterTable() + " удалена"; }
  std::string operator()(const LinkUndo& u) const { return "интерфейс " + u.name + " удалён"; }
  std::string operator()(const ResolvConfUndo& u) const { return u.file.string() + " восстановлен"; }
  std::string operator()(const ResolvedUndo& u) const {
    return "настройки DNS интерфейса " + std::to_string(u.ifindex) + " в systemd-resolved сброшены";
  }
};

// Adds the file's name for the resolver record only; other errors keep their message as it is.
std::string failed(const UndoRecord& record, const Error& e) {
  if (std::holds_alternative<ResolvConfUndo>(record)) return "resolv.conf: " + e.message();
  return e.message();
}

}  // namespace

// The returned action holds `nl` by reference, so the Netlink object must outlive it. True means
// something was undone, false that nothing was there to undo; an error keeps the record in the
// journal.
UndoAction machineUndo(Netlink& nl) {
  return [&nl](const UndoRecord& record) -> Result<bool> {
    if (const auto* u = std::get_if<RouteUndo>(&record)) {
      auto ok = nl.deleteRoute(u->route);
      if (!ok && !Netlink::absent(ok.error())) return fail(ok.error());
      // An absent route gets here with `ok` holding an error, so the result is false: the record
      // is dropped and the route is not counted as removed.
      return ok.has_value();
    }
    if (std::holds_alternative<TableUndo>(record)) return removeDnsFilter();
    if (const auto* u = std::get_if<LinkUndo>(&record)) {
      // The index alone could name another interface by now.
      if (nameOf(u->ifindex) != u->name) return false;
      auto ok = nl.deleteLink(u->ifindex);
      if (!ok && !Netlink::absent(ok.error())) return fail(ok.error());
      return ok.has_value();
    }
    if (const auto* u = std::get_if<ResolvConfUndo>(&record)) return ResolvConf{u->file, u->backupDir}.restore();
    const auto& u = std::get<ResolvedUndo>(record);
    // resolved forgets a link's settings with the link; without resolved
    // running there are none.
    if (nameOf(u.ifindex).empty()) return false;
    auto resolved = Resolved::Connect();
    // A failed connection counts as nothing to undo, not as an error, so the record is not kept
    // for another try.
    if (!resolved) return false;
    if (auto ok = resolved->revertLink(u.ifindex); !ok) return fail(ok.error());
    return true;
  };
}

std::vector<std::string> replayJournal(const fs::path& path, const UndoAction& undo) {
  std::vector<std::string> said;
  auto contents = readJournal(path);
  // Nothing is undone when the journal cannot be read, and the file is not rewritten.
  if (!contents) return {"журнал отмены: " + contents.error().message()};

  const fs::path refusedPath = path.string() + ".refused";
  if (!contents->refused.empty()) {
    std::vector<std::string> lines;
    for (const auto& r : contents->refused) lines.push_back(r.line);
    // Saved before the journal is rewritten without them.
    if (auto ok = appendLines(refusedPath, lines); !ok) {
      return {"журнал отмены: " + ok.error().message() + "; журнал оставлен как есть"};
    }
    for (const auto& r : contents->refused) {
      said.push_back("журнал отмены " + path.string() + ": непонятная запись «" + r.line + "» (" + r.why +
                     "), сохранена в " + refusedPath.string());
    }
  }

  std::vector<std::string> kept;  // oldest first, as they were
  int routes = 0;
  // Newest first, so that a change made on top of another is taken back before the one beneath it.
  for (auto it = contents->records.rbegin(); it != contents->records.rend(); ++it) {
    auto done = undo(*it);
    if (!done) {
      said.push_back(failed(*it, done.error()));
      // Inserting at the front turns the reversed walk back into file order: with records A, B, C
      // where C and A fail, `kept` is first {C}, then {A, C}.
      kept.insert(kept.begin(), formatRecord(*it));
      continue;
    }
    if (!*done) continue;
    if (std::holds_alternative<RouteUndo>(*it)) {
      ++routes;
    } else {
      said.push_back(std::visit(Say{}, *it));
    }
  }
  if (routes > 0) said.push_back("удалено маршрутов: " + std::to_string(routes));
  // Written once, after the whole walk. If the process dies earlier, the old journal still lists
  // everything, and records already undone mostly come out as "nothing there" on the next replay.
  if (auto ok = writeJournal(path, kept); !ok) said.push_back("журнал отмены: " + ok.error().message());
  return said;
}

}  // namespace vardel::linuxhost
