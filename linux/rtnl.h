// The few route-netlink operations the Linux client needs, on libnl-3:
// interface index, MTU and state, addresses, the kernel's route to an
// address, and routes of our own. Every route we make carries our routing
// protocol number: lookups can leave ours out, and a delete (which the
// kernel matches on it) never takes somebody else's route.
// One socket, one call at a time (a mutex), usable from any thread.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"

struct nl_sock;

namespace vardel::linuxhost {

// "proto 86" in `ip route`: routes that vardel-linux made.
inline constexpr std::uint8_t kRouteProtocol = 86;

struct Route {
  boost::asio::ip::address destination;
  int prefix = 0;
  int ifindex = 0;
  std::optional<boost::asio::ip::address> gateway;  // none: on-link
  std::uint32_t expires = 0;                         // seconds; IPv6 only, 0 for never
};

class Netlink {
 public:
  static Result<std::unique_ptr<Netlink>> Open();
  ~Netlink();
  Netlink(const Netlink&) = delete;
  Netlink& operator=(const Netlink&) = delete;

  Result<int> linkIndex(const std::string& name);
  Status deleteLink(int ifindex);
  // Sets the MTU and brings the interface up.
  Status linkUp(int ifindex, int mtu);
  // A permanent address (IPv6 without duplicate detection).
  Status addAddress(int ifindex, const boost::asio::ip::address& address, int prefix);

  // The interface and gateway the kernel would use for `destination` now.
  // Only a unicast route counts; local, unreachable and the like fail.
  Result<Route> routeTo(const boost::asio::ip::address& destination);

  // The route the kernel would use for `destination` if none of ours were
  // there: what it matches itself when that is not ours, else the best
  // unicast route of the main table that is not ours (longest prefix, then
  // lowest metric, next hops without carrier skipped). Nothing when there
  // is none.
  Result<std::optional<Route>> routeAround(const boost::asio::ip::address& destination);

  // Adds a route of ours to the main table. With `replace` false an
  // existing route fails with EEXIST (see exists()); with it true the
  // existing one is replaced (a renewal).
  Status addRoute(const Route& route, bool replace);
  Status deleteRoute(const Route& route);
  // Every route of the main table that carries our protocol number.
  Result<std::vector<Route>> ourRoutes();

  static bool exists(const Error& e);
  // What a delete was to remove is not there (any more).
  static bool absent(const Error& e);
  // The route's next hop is not there now (interface gone or down, gateway
  // not on any link): a state of the network that may pass.
  static bool nextHopGone(const Error& e);

 private:
  explicit Netlink(nl_sock* sk) : sk_(sk) {}
  std::mutex mu_;
  nl_sock* sk_;  // mu_
};

}  // namespace vardel::linuxhost
