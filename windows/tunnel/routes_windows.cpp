#include "windows/tunnel/routes_windows.h"

namespace vardel::tunnel {

namespace ip = boost::asio::ip;

bool IpHelperBypasses::add(const ip::address& address) {
  std::uint64_t anyInterface = 0;
  const SocketAddress destination = socketIP(address);
  RouteRow best{};
  SocketAddress source{};
  if (ip_.GetBestRoute2(&anyInterface, 0, nullptr, &destination, 0, &best, &source) != 0) return false;
  RouteRow row = initializeRoute(ip_);
  row.InterfaceLuid = best.InterfaceLuid;
  row.InterfaceIndex = best.InterfaceIndex;
  row.NextHop = best.NextHop;
  row.DestinationPrefix.prefix = destination;
  row.DestinationPrefix.length = destination.family == kFamilyV4 ? 32 : 128;
  row.ValidLifetime = kBypassLifetime;
  row.PreferredLifetime = kBypassLifetime;
  records_.push_back({row, false});
  return true;
}

Status IpHelperBypasses::refresh() {
  for (auto& r : records_) {
    auto made = api("CreateIpForwardEntry2", ip_.CreateIpForwardEntry2(&r.row));
    if (made) {
      r.owned = true;
      continue;
    }
    if (!errorCode(made, kObjectAlreadyExists)) return made;
    // Ours: write it again, which starts its lifetimes anew. Somebody
    // else's: leave it alone.
    if (r.owned) {
      if (auto renewed = api("SetIpForwardEntry2", ip_.SetIpForwardEntry2(&r.row)); !renewed) return renewed;
    }
  }
  return {};
}

void IpHelperBypasses::remove() {
  for (const auto& r : records_) {
    if (r.owned) (void)ip_.DeleteIpForwardEntry2(&r.row);
  }
}

Result<std::vector<RouteRow>> installVPNRoutes(const IpHelper& ip, std::uint64_t luid) {
  std::vector<RouteRow> made;
  for (const char* prefix : {"0.0.0.0", "128.0.0.0", "::", "8000::"}) {
    const auto address = ip::make_address(prefix);
    RouteRow row = initializeRoute(ip);
    row.InterfaceLuid = luid;
    row.DestinationPrefix.prefix = socketIP(address);
    row.DestinationPrefix.length = 1;
    row.NextHop = SocketAddress{};
    row.NextHop.family = address.is_v4() ? kFamilyV4 : kFamilyV6;
    if (auto ok = api("CreateIpForwardEntry2", ip.CreateIpForwardEntry2(&row)); !ok) {
      removeVPNRoutes(ip, made);
      return fail(ok.error());
    }
    made.push_back(row);
  }
  return made;
}

void removeVPNRoutes(const IpHelper& ip, const std::vector<RouteRow>& routes) {
  for (const auto& row : routes) (void)ip.DeleteIpForwardEntry2(&row);
}

}  // namespace vardel::tunnel
