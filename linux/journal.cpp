/*
 * Turns changes to the machine into one-line text records that a later process can read and undo,
 * and keeps those lines in a file. formatRecord and parseRecord are the two directions of the same
 * grammar, and Journal::add runs both before it accepts a record. Journal holds the lines found in
 * the file at its first add plus the records added since, under one mutex, and rewrites the whole
 * file through writeJournal when they change. readJournal is the reading side: it sorts the lines
 * into records and refusals.
 */
#include "linux/journal.h"

#include <fcntl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <algorithm>
#include <sstream>

#include "linux/nft.h"
#include "linux/small_file.h"

namespace vardel::linuxhost {

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;

namespace {

constexpr int kMainTable = RT_TABLE_MAIN;

// The views point into `line`, so its text must outlive them. Two spaces in a row give an empty
// word: "a  b" becomes "a", "", "b", and the word counts checked by the parsers then no longer
// fit.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    const auto space = line.find(' ');
    out.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  return out;
}

// The whole text must be the number: "12x" stops early and is refused, as are an empty text and a
// value too big for int. Both bounds are inclusive.
Result<int> number(std::string_view text, int low, int high, std::string_view what) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    return fail(errorf("%s: «%s» — не число от %d до %d", what, text, low, high));
  }
  return value;
}

Result<ip::address> address(std::string_view text, bool v6) {
  boost::system::error_code ec;
  const auto a = ip::make_address(std::string(text), ec);
  // Comparing with the printed form lets only one spelling through: "2001:DB8::1" parses, but
  // prints as "2001:db8::1" and is refused.
  if (ec || a.is_v6() != v6 || a.to_string() != text) {
    return fail(errorf("«%s» — не адрес %s", text, v6 ? "IPv6" : "IPv4"));
  }
  return a;
}

// Absolute, normal, and one word: a record names the file it undoes, and a
// line must not be able to name anything else.
Result<fs::path> pathField(std::string_view text) {
  const fs::path p{std::string(text)};
  bool plain = !text.empty();
  // A space would split the path into two words when the line is read back, and a newline would
  // end the record. Taking the bytes as unsigned keeps UTF-8 names valid, since their bytes would
  // be negative in a signed char.
  for (const unsigned char c : text) plain = plain && c > ' ' && c != 0x7f;
  // "/etc/../x" differs from its normal form "/x" and is refused. The trailing slash needs its own
  // test because normalising keeps it.
  if (!plain || !p.is_absolute() || p.lexically_normal() != p || text.ends_with('/')) {
    return fail(errorf("«%s» — не полный путь к файлу", text));
  }
  return p;
}

Result<std::string> interfaceName(std::string_view text) {
  // IF_NAMESIZE counts the terminating null, hence the strict comparison.
  bool plain = !text.empty() && text.size() < IF_NAMESIZE && text != "." && text != "..";
  for (const unsigned char c : text) plain = plain && c > ' ' && c != 0x7f && c != '/' && c != ':';
  if (!plain) return fail(errorf("«%s» — не имя интерфейса", text));
  return std::string(text);
}

Result<UndoRecord> parseRoute(const std::vector<std::string_view>& w) {
  // route FAMILY PREFIX/LEN dev INDEX [via GATEWAY] table N proto P
  const bool via = w.size() == 11;
  // The size test comes first so that the indexing after it stays in range. Table and protocol are
  // counted from the end because a gateway shifts them: "table" is word 5 of 9 without one and
  // word 7 of 11 with one.
  if ((w.size() != 9 && !via) || w[3] != "dev" || (via && w[5] != "via") || w[w.size() - 4] != "table" ||
      w[w.size() - 2] != "proto") {
    return fail(std::string("маршрут: ждётся «route СЕМЕЙСТВО АДРЕС/ДЛИНА dev N [via ШЛЮЗ] table N proto N»"));
  }
  if (w[1] != "inet" && w[1] != "inet6") return fail(errorf("маршрут: семейство «%s» — не inet и не inet6", w[1]));
  const bool v6 = w[1] == "inet6";
  const auto slash = w[2].find('/');
  if (slash == std::string_view::npos) return fail(errorf("маршрут: «%s» без длины префикса", w[2]));
  // Made in place: GCC's maybe-uninitialized misfires on moving an empty
  // optional address.
  Result<UndoRecord> out{std::in_place, std::in_place_type<RouteUndo>};
  // A reference into the result itself, so the fields filled in below are already in what is
  // returned.
  Route& r = std::get<RouteUndo>(*out).route;
  auto dst = address(w[2].substr(0, slash), v6);
  if (!dst) return fail(errorf("маршрут: %w", dst.error()));
  r.destination = *dst;
  auto prefix = number(w[2].substr(slash + 1), 0, v6 ? 128 : 32, "маршрут: длина префикса");
  if (!prefix) return fail(prefix.error());
  r.prefix = *prefix;
  auto index = number(w[4], 1, INT32_MAX, "маршрут: интерфейс");
  if (!index) return fail(index.error());
  r.ifindex = *index;
  if (via) {
    auto gw = address(w[6], v6);
    if (!gw) return fail(errorf("маршрут: шлюз %w", gw.error()));
    r.gateway = *gw;
  }
  auto table = number(w[w.size() - 3], 0, 255, "маршрут: таблица");
  if (!table) return fail(table.error());
  auto proto = number(w[w.size() - 1], 0, 255, "маршрут: протокол");
  if (!proto) return fail(proto.error());
  // Only routes we could have made: never another table's or protocol's.
  if (*table != kMainTable) return fail(errorf("маршрут: таблица %d — не главная (%d)", *table, kMainTable));
  if (*proto != kRouteProtocol) return fail(errorf("маршрут: протокол %d — не наш (%d)", *proto, kRouteProtocol));
  return out;
}

// The file's lines; none when there is no file.
Result<std::vector<std::string>> readLines(const fs::path& path) {
  auto data = readSmallFile(path, true);
  if (!data) return fail(data.error());
  std::vector<std::string> out;
  std::istringstream in(*data);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

}  // namespace

std::string formatRecord(const UndoRecord& record) {
  struct Format {
    std::string operator()(const RouteUndo& u) const {
      const Route& r = u.route;
      std::string s = std::string("route ") + (r.destination.is_v6() ? "inet6 " : "inet ") +
                      r.destination.to_string() + "/" + std::to_string(r.prefix) + " dev " +
                      std::to_string(r.ifindex);
      if (r.gateway) s += " via " + r.gateway->to_string();
      return s + " table " + std::to_string(kMainTable) + " proto " + std::to_string(kRouteProtocol);
    }
    std::string operator()(const TableUndo&) const { return "nft table " + filterTable(); }
    std::string operator()(const LinkUndo& u) const { return "link " + u.name + " index " + std::to_string(u.ifindex); }
    std::string operator()(const ResolvConfUndo& u) const {
      return "resolv.conf " + u.file.string() + " backup " + u.backupDir.string();
    }
    std::string operator()(const ResolvedUndo& u) const { return "resolved link " + std::to_string(u.ifindex); }
  };
  return std::visit(Format{}, record);
}

// The first word picks the form, and each form demands an exact word count, so extra words are
// refused rather than ignored. An empty line has an empty kind and ends at the last error.
Result<UndoRecord> parseRecord(std::string_view line) {
  const auto w = words(line);
  const std::string_view kind = w.empty() ? std::string_view() : w[0];
  if (kind == "route") return parseRoute(w);
  if (kind == "nft") {
    // filterTable() is two words, family and name, so they are joined again to compare. A line
    // naming another table never becomes a TableUndo.
    if (w.size() != 4 || w[1] != "table" || std::string(w[2]) + " " + std::string(w[3]) != filterTable()) {
      return fail(errorf("nftables: ждётся «nft table %s»", filterTable()));
    }
    return TableUndo{};
  }
  if (kind == "link") {
    if (w.size() != 4 || w[2] != "index") return fail(std::string("интерфейс: ждётся «link ИМЯ index N»"));
    auto name = interfaceName(w[1]);
    if (!name) return fail(errorf("интерфейс: %w", name.error()));
    auto index = number(w[3], 1, INT32_MAX, "интерфейс: номер");
    if (!index) return fail(index.error());
    return LinkUndo{*name, *index};
  }
  if (kind == "resolv.conf") {
    if (w.size() != 4 || w[2] != "backup") return fail(std::string("resolv.conf: ждётся «resolv.conf ФАЙЛ backup ПАПКА»"));
    auto file = pathField(w[1]);
    if (!file) return fail(errorf("resolv.conf: %w", file.error()));
    auto dir = pathField(w[3]);
    if (!dir) return fail(errorf("resolv.conf: копия: %w", dir.error()));
    return ResolvConfUndo{*file, *dir};
  }
  if (kind == "resolved") {
    if (w.size() != 3 || w[1] != "link") return fail(std::string("systemd-resolved: ждётся «resolved link N»"));
    auto index = number(w[2], 1, INT32_MAX, "systemd-resolved: интерфейс");
    if (!index) return fail(index.error());
    return ResolvedUndo{*index};
  }
  return fail(errorf("неизвестный вид записи «%s»", kind));
}

// A line that does not parse does not fail the read: it goes to `refused` with its reason, and the
// other records can still be undone. Only a failure to read the file is an error.
Result<JournalContents> readJournal(const fs::path& path) {
  auto lines = readLines(path);
  if (!lines) return fail(lines.error());
  JournalContents out;
  for (auto& line : *lines) {
    auto record = parseRecord(line);
    if (record) {
      out.records.push_back(std::move(*record));
    } else {
      out.refused.push_back({std::move(line), record.error().message()});
    }
  }
  return out;
}

// No lines means no file, and one already gone counts as success. Otherwise the new text is
// written beside the old file and renamed over it, so a kill midway leaves the previous journal
// whole.
Status writeJournal(const fs::path& path, const std::vector<std::string>& lines) {
  if (lines.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(errnoError(errno, "unlink " + path.string()));
    return {};
  }
  std::string data;
  for (const auto& l : lines) data += l + "\n";
  const fs::path temp = path.string() + ".new";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errnoError(errno, "open " + temp.string()));
  std::string_view rest = data;
  while (!rest.empty()) {
    // write may take only part of the data; the loop goes on with the remainder.
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close and unlink may overwrite errno.
      const int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return fail(errnoError(err, "write " + temp.string()));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The machine's changes die with a power cut too (but the resolver file,
  // which keeps a synced copy of its own), so a kill is all this must
  // survive: no fsync.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(errnoError(err, "rename " + temp.string()));
  }
  return {};
}

Result<std::shared_ptr<Journal>> Journal::Open(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(errorf("mkdir %s: %s", path.parent_path().string(), ec.message()));
  return std::shared_ptr<Journal>(new Journal(path));
}

Result<Journal::Id> Journal::add(const UndoRecord& record) {
  std::string line = formatRecord(record);
  // What cannot be read back must not be relied on later.
  if (auto back = parseRecord(line); !back) return fail(errorf("журнал отмены: %w", back.error()));
  std::lock_guard lock(mu_);
  // Lines already in the file must be taken over before the first write, which would otherwise
  // replace them. If reading fails, loaded_ stays false and the next add tries again.
  if (!path_.empty() && !loaded_) {
    auto kept = readLines(path_);
    if (!kept) return fail(errorf("журнал отмены: %w", kept.error()));
    kept_ = std::move(*kept);
    loaded_ = true;
  }
  const Id id = next_++;
  records_.emplace(id, std::move(line));
  if (!path_.empty()) {
    if (auto ok = writeJournal(path_, linesLocked()); !ok) {
      // Takes the record out again, so that a later write does not list a change whose add was
      // reported as failed. The id is not reused.
      records_.erase(id);
      return fail(errorf("журнал отмены: %w", ok.error()));
    }
  }
  return id;
}

void Journal::remove(Id id) {
  std::lock_guard lock(mu_);
  // An unknown id changes nothing. Lines taken over from the file have no id, so they cannot be
  // removed here.
  if (records_.erase(id) == 0 || path_.empty()) return;
  (void)writeJournal(path_, linesLocked());
}

std::vector<std::string> Journal::lines() const {
  std::lock_guard lock(mu_);
  return linesLocked();
}

// The caller must hold mu_. Equal lines are written once: with A kept from the file and records A
// and B, the result is A, B. Removing one of two equal records therefore leaves the line until the
// other is gone too.
std::vector<std::string> Journal::linesLocked() const {
  std::vector<std::string> out = kept_;
  for (const auto& [id, line] : records_) {
    if (std::find(out.begin(), out.end(), line) == out.end()) out.push_back(line);
  }
  return out;
}

}  // namespace vardel::linuxhost
