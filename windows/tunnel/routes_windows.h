// The tunnel's routes on IP Helper: host routes that keep the peers'
// addresses on the physical network (30-second lifetimes, renewed by the
// run's refresher), and the four half-space routes into the adapter.
#pragma once

#ifndef _WIN32
#error "routes_windows.h is for Windows builds"
#endif

#include <boost/asio/ip/address.hpp>
#include <vector>

#include "core/run/platform.h"
#include "windows/tunnel/iphelper_windows.h"

namespace vardel::tunnel {

inline constexpr std::uint32_t kBypassLifetime = 30;  // seconds

// One host route per peer address, through the route the system would use
// for it when it was added.
class IpHelperBypasses final : public run::Bypasses {
 public:
  explicit IpHelperBypasses(const IpHelper& ip) : ip_(ip) {}
  bool add(const boost::asio::ip::address& address) override;
  Status refresh() override;
  void remove() override;

  struct Record {
    RouteRow row;
    bool owned = false;
  };
  const std::vector<Record>& records() const { return records_; }

 private:
  const IpHelper& ip_;
  std::vector<Record> records_;
};

// 0.0.0.0/1, 128.0.0.0/1, ::/1 and 8000::/1 on the adapter `luid`, in that
// order; on failure the ones made are deleted again and the create's error
// is returned.
Result<std::vector<RouteRow>> installVPNRoutes(const IpHelper& ip, std::uint64_t luid);
// Deletes each row in order; failures are ignored.
void removeVPNRoutes(const IpHelper& ip, const std::vector<RouteRow>& routes);

}  // namespace vardel::tunnel
