// The records that Vardel-e2e.exe writes of its doubles whenever they
// change (records.txt, one item a line): "route PREFIX/LEN adapter|other
// NEXTHOP", "address ADDRESS/LEN", "netsh ARGS…", and counts ("filters N",
// "engines N", "interface-rows N", "wintun adapters N sessions N …"). The
// Linux bridge gives its TUN what the Windows run asked for; the test
// checks the counts.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <map>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace vardel::testing {

struct RecordedPrefix {
  boost::asio::ip::address address;
  int length = 0;
  bool operator==(const RecordedPrefix&) const = default;
};

struct Records {
  std::vector<RecordedPrefix> adapterRoutes;  // into the adapter
  std::vector<RecordedPrefix> otherRoutes;    // elsewhere (the peers' bypasses, the machine's own)
  std::vector<RecordedPrefix> addresses;
  std::vector<boost::asio::ip::address> dnsServers;  // netsh's address=, in order
  std::map<std::string, long> counts;                // "filters", "engines", "wintun sessions", …
};

// A clear error naming the line for anything it does not know.
Result<Records> parseRecords(const std::string& text);

// The Windows run has set everything up: the routes into the adapter come
// last, after the addresses and DNS servers.
inline bool setUp(const Records& r) {
  return !r.adapterRoutes.empty() && !r.addresses.empty() && !r.dnsServers.empty();
}

}  // namespace vardel::testing
