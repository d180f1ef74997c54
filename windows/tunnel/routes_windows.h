// The tunnel's routes on IP Helper: host routes that keep the peers'
// addresses on the physical network (30-second lifetimes, renewed by the
// run's refresher and made anew when a renewal did not restart them), and
// the four half-space routes into the adapter.
#pragma once

#ifndef _WIN32
#error "routes_windows.h is for Windows builds"
#endif

#include <boost/asio/ip/address.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/run/platform.h"
#include "windows/tunnel/iphelper_windows.h"

namespace vardel::tunnel {

inline constexpr std::uint32_t kBypassLifetime = 30;  // seconds
// A route renewed a moment ago may read back a second or two short.
inline constexpr std::uint32_t kRenewSlack = 2;

// What a run routes itself, which a look-up for the physical network must
// see past and a network watch passes over: the adapter (once open) and the
// peers' host routes. Shared between threads.
class OwnRoutes {
 public:
  void setAdapter(std::uint64_t luid);
  std::uint64_t adapter() const;
  void addHost(const SocketAddress& destination);
  // On the adapter, or a host route to a peer on any interface.
  bool ours(const RouteRow& row) const;

 private:
  mutable std::mutex mu_;
  std::uint64_t adapter_ = 0;         // mu_
  std::vector<SocketAddress> hosts_;  // mu_
};

// True when the two addresses are equal (family and address bytes).
bool sameAddress(const SocketAddress& a, const SocketAddress& b);

// The route the system would use for `destination` if neither the adapter
// nor the host routes in `skip` were there: the longest prefix, then the
// lowest route plus interface metric, on a connected interface. Nothing when
// there is none.
Result<std::optional<RouteRow>> physicalRoute(const IpHelper& ip, const OwnRoutes& own,
                                              const std::vector<RouteRow>& skip, const SocketAddress& destination);

// One host route per peer address, through the route the system would use
// for it when it was added.
class IpHelperBypasses final : public run::Bypasses {
 public:
  explicit IpHelperBypasses(const IpHelper& ip, std::shared_ptr<OwnRoutes> own = std::make_shared<OwnRoutes>())
      : ip_(ip), own_(std::move(own)) {}
  bool add(const boost::asio::ip::address& address) override;
  // A failed write looks the address up again (see reroute): the route
  // moves where the system would send it now, and an address with no route
  // for now is skipped.
  Status refresh() override;
  void remove() override;
  // The look-up passes over the adapter and the routes this run made (the
  // system's own best route would be one of them once the tunnel is up); a
  // route that does not move is left as it is. The old route of a moved one
  // is deleted, and would otherwise end with its lifetime.
  Status reroute() override;

  struct Record {
    RouteRow row;
    bool owned = false;
  };
  const std::vector<Record>& records() const { return records_; }

 private:
  enum class Moved { Yes, Same, NoRoute };
  // Creates the route, or renews it when it is ours.
  Status place(Record& r);
  // After the renewing write: makes the route again unless it reads back
  // with its full lifetime ahead.
  Status renew(Record& r);
  // Onto the route the system would use now past the tunnel and `made`.
  Result<Moved> move(Record& r, const std::vector<RouteRow>& made);
  std::vector<RouteRow> made() const;  // the routes this run holds now

  const IpHelper& ip_;
  std::shared_ptr<OwnRoutes> own_;
  std::vector<Record> records_;
};

// 0.0.0.0/1, 128.0.0.0/1, ::/1 and 8000::/1 on the adapter `luid`, in that
// order, the last two only with `ipv6`; on failure the ones made are
// deleted again and the create's error is returned.
Result<std::vector<RouteRow>> installVPNRoutes(const IpHelper& ip, std::uint64_t luid, bool ipv6 = true);
// Deletes each row in order; failures are ignored.
void removeVPNRoutes(const IpHelper& ip, const std::vector<RouteRow>& routes);

}  // namespace vardel::tunnel
