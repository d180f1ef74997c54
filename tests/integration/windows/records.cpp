/*
 * Turns the text of a records file into one Records value, a line at a time. parseRecords takes
 * the first word of a line and picks how the rest is read: prefix() for routes and addresses,
 * counts() for tallies, and a scan for address= words on netsh lines. The helpers return a bare
 * reason, and parseRecords puts the line's number and text in front of it. The first bad line ends
 * the parse, so a caller gets the records of the whole text or an error, not a part.
 */
#include "tests/integration/windows/records.h"

#include <sstream>

namespace vardel::testing {

namespace {

Result<RecordedPrefix> prefix(const std::string& text) {
  const auto slash = text.find('/');
  if (slash == std::string::npos) return fail("no prefix length");
  boost::system::error_code ec;
  RecordedPrefix p;
  p.address = boost::asio::ip::make_address(text.substr(0, slash), ec);
  if (ec) return fail("bad address");
  try {
    std::size_t used = 0;
    p.length = std::stoi(text.substr(slash + 1), &used);
    // stoi stops at the first character that is no digit, so "32x" would otherwise pass as 32:
    // used is 2 while 3 characters follow the slash.
    if (used != text.size() - slash - 1) return fail("bad prefix length");
  } catch (...) {
    return fail("bad prefix length");
  }
  // stoi also takes a sign, hence the lower bound. 33 fails for an IPv4 address but is fine for an
  // IPv6 one.
  if (p.length < 0 || p.length > (p.address.is_v4() ? 32 : 128)) return fail("bad prefix length");
  return p;
}

// "many" makes stol throw and "4x" leaves a character unread; both end at the one error below.
Result<long> number(const std::string& text) {
  try {
    std::size_t used = 0;
    const long n = std::stol(text, &used);
    if (used == text.size()) return n;
  } catch (...) {
  }
  return fail("bad count");
}

// One "key value" pair or more on a counts line: "wintun adapters 0 sessions 0".
Status counts(std::istringstream& words, const std::string& group, Records& out) {
  std::string key, value;
  bool any = false;
  if (group != "wintun") {
    if (!(words >> value)) return fail("no count");
    auto n = number(value);
    if (!n) return fail(n.error());
    out.counts[group] = *n;
    return {};
  }
  while (words >> key) {
    if (!(words >> value)) return fail("no count");
    auto n = number(value);
    if (!n) return fail(n.error());
    // "wintun adapters 1" is stored as "wintun adapters" = 1; a repeated key keeps its last value.
    out.counts[group + " " + key] = *n;
    any = true;
  }
  return any ? Status{} : fail("no count");
}

}  // namespace

Result<Records> parseRecords(const std::string& text) {
  Records out;
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    // Blank lines are counted too, so the number in an error matches the file.
    ++number;
    if (line.empty()) continue;
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    auto bad = [&](const std::string& why) { return fail("records line " + std::to_string(number) + " (" + line + "): " + why); };
    if (kind == "route") {
      std::string dest, where;
      // A missing word leaves its string empty, which the checks below turn into an error.
      words >> dest >> where;
      auto p = prefix(dest);
      if (!p) return bad(p.error().message());
      if (where == "adapter") {
        out.adapterRoutes.push_back(*p);
      } else if (where == "other") {
        out.otherRoutes.push_back(*p);
      } else {
        return bad("route to neither the adapter nor elsewhere");
      }
    } else if (kind == "address") {
      std::string a;
      words >> a;
      auto p = prefix(a);
      if (!p) return bad(p.error().message());
      out.addresses.push_back(*p);
    } else if (kind == "netsh") {
      std::string arg;
      while (words >> arg) {
        // A netsh line without address= is valid and adds nothing.
        if (arg.rfind("address=", 0) != 0) continue;
        boost::system::error_code ec;
        const auto a = boost::asio::ip::make_address(arg.substr(8), ec);
        if (ec) return bad("bad DNS server address");
        out.dnsServers.push_back(a);
      }
    } else if (kind == "filters" || kind == "engines" || kind == "flushes" || kind == "interface-rows" ||
               kind == "wintun") {
      if (auto ok = counts(words, kind, out); !ok) return bad(ok.error().message());
    } else {
      return bad("unknown record");
    }
  }
  return out;
}

}  // namespace vardel::testing
