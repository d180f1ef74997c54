#include "windows/tunnel/routes_windows.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace vardel::tunnel {

namespace ip = boost::asio::ip;

namespace {

// The key Windows gives a route: destination, prefix, interface, next hop.
bool sameRoute(const RouteRow& a, const RouteRow& b) {
  return sameAddress(a.DestinationPrefix.prefix, b.DestinationPrefix.prefix) &&
         a.DestinationPrefix.length == b.DestinationPrefix.length && a.InterfaceLuid == b.InterfaceLuid &&
         sameAddress(a.NextHop, b.NextHop);
}

// The address bytes of a socket address: 4 for IPv4, 16 for IPv6.
const std::uint8_t* addressBytes(const SocketAddress& a) { return a.rest + (a.family == kFamilyV4 ? 0 : 4); }

bool covers(const AddressPrefix& prefix, const SocketAddress& address) {
  if (prefix.prefix.family != address.family) return false;
  const int width = address.family == kFamilyV4 ? 32 : 128;
  if (prefix.length > width) return false;
  const std::uint8_t* p = addressBytes(prefix.prefix);
  const std::uint8_t* a = addressBytes(address);
  int bits = prefix.length;
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    const std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((p[i] & mask) != (a[i] & mask)) return false;
  }
  return true;
}

// A host route to `destination` through the interface and next hop of `via`.
RouteRow hostRoute(const IpHelper& ip, const SocketAddress& destination, const RouteRow& via) {
  RouteRow row = initializeRoute(ip);
  row.InterfaceLuid = via.InterfaceLuid;
  row.InterfaceIndex = via.InterfaceIndex;
  row.NextHop = via.NextHop;
  row.DestinationPrefix.prefix = destination;
  row.DestinationPrefix.length = destination.family == kFamilyV4 ? 32 : 128;
  row.ValidLifetime = kBypassLifetime;
  row.PreferredLifetime = kBypassLifetime;
  return row;
}

}  // namespace

bool sameAddress(const SocketAddress& a, const SocketAddress& b) {
  return a.family == b.family && std::memcmp(addressBytes(a), addressBytes(b), a.family == kFamilyV4 ? 4 : 16) == 0;
}

void OwnRoutes::setAdapter(std::uint64_t luid) {
  std::lock_guard lock(mu_);
  adapter_ = luid;
}

std::uint64_t OwnRoutes::adapter() const {
  std::lock_guard lock(mu_);
  return adapter_;
}

void OwnRoutes::addHost(const SocketAddress& destination) {
  std::lock_guard lock(mu_);
  hosts_.push_back(destination);
}

bool OwnRoutes::ours(const RouteRow& row) const {
  std::lock_guard lock(mu_);
  if (adapter_ != 0 && row.InterfaceLuid == adapter_) return true;
  const int width = row.DestinationPrefix.prefix.family == kFamilyV4 ? 32 : 128;
  if (row.DestinationPrefix.length != width) return false;
  for (const auto& h : hosts_) {
    if (sameAddress(h, row.DestinationPrefix.prefix)) return true;
  }
  return false;
}

Result<std::optional<RouteRow>> physicalRoute(const IpHelper& ip, const OwnRoutes& own,
                                              const std::vector<RouteRow>& skip, const SocketAddress& destination) {
  RouteTable* table = nullptr;
  if (auto ok = api("GetIpForwardTable2", ip.GetIpForwardTable2(destination.family, &table)); !ok) {
    return fail(ok.error());
  }
  const std::uint64_t adapter = own.adapter();
  std::map<std::uint64_t, std::optional<std::uint32_t>> interfaceMetrics;  // nothing: not usable
  auto interfaceMetric = [&](std::uint64_t luid) {
    auto [it, fresh] = interfaceMetrics.try_emplace(luid);
    if (fresh) {
      InterfaceRow row{};
      row.Family = destination.family;
      row.InterfaceLuid = luid;
      if (ip.GetIpInterfaceEntry(&row) == 0 && row.Connected) it->second = row.Metric;
    }
    return it->second;
  };
  std::optional<RouteRow> best;
  std::uint64_t bestMetric = 0;
  for (ULONG i = 0; table && i < table->NumEntries; ++i) {
    const RouteRow& r = table->Table[i];
    if (r.InterfaceLuid == adapter || !covers(r.DestinationPrefix, destination)) continue;
    if (std::any_of(skip.begin(), skip.end(), [&](const RouteRow& s) { return sameRoute(s, r); })) continue;
    if (best && r.DestinationPrefix.length < best->DestinationPrefix.length) continue;
    const auto metric = interfaceMetric(r.InterfaceLuid);
    if (!metric) continue;
    const std::uint64_t total = std::uint64_t{r.Metric} + *metric;
    if (best && r.DestinationPrefix.length == best->DestinationPrefix.length && total >= bestMetric) continue;
    best = r;
    bestMetric = total;
  }
  if (table) ip.FreeMibTable(table);
  return best;
}

bool IpHelperBypasses::add(const ip::address& address) {
  std::uint64_t anyInterface = 0;
  const SocketAddress destination = socketIP(address);
  RouteRow best{};
  SocketAddress source{};
  if (ip_.GetBestRoute2(&anyInterface, 0, nullptr, &destination, 0, &best, &source) != 0) return false;
  records_.push_back({hostRoute(ip_, destination, best), false});
  own_->addHost(destination);
  return true;
}

std::vector<RouteRow> IpHelperBypasses::made() const {
  std::vector<RouteRow> out;
  for (const auto& r : records_) {
    if (r.owned) out.push_back(r.row);
  }
  return out;
}

Status IpHelperBypasses::place(Record& r) {
  auto made = api("CreateIpForwardEntry2", ip_.CreateIpForwardEntry2(&r.row));
  if (made) {
    r.owned = true;
    return {};
  }
  if (!errorCode(made, kObjectAlreadyExists)) return made;
  // Somebody else's: leave it alone. Ours: write it again, which should
  // start its lifetimes anew.
  if (!r.owned) return {};
  if (auto ok = api("SetIpForwardEntry2", ip_.SetIpForwardEntry2(&r.row)); !ok) return ok;
  return renew(r);
}

Status IpHelperBypasses::renew(Record& r) {
  // Whether a write restarts the lifetime is not ours to count on: the
  // route is read back, and one left with less than a full lifetime is
  // made anew, so that it cannot run out under a live tunnel (the peers'
  // traffic would fall into the half-space routes, back into the tunnel).
  RouteRow now = r.row;
  const DWORD code = ip_.GetIpForwardEntry2(&now);
  if (code == 0 && now.ValidLifetime + kRenewSlack >= kBypassLifetime) return {};
  if (code != 0 && code != kNotFound) return api("GetIpForwardEntry2", code);
  // Gone at the moment of reading is made again all the same.
  if (code == 0) (void)ip_.DeleteIpForwardEntry2(&r.row);
  return api("CreateIpForwardEntry2", ip_.CreateIpForwardEntry2(&r.row));
}

Result<IpHelperBypasses::Moved> IpHelperBypasses::move(Record& r, const std::vector<RouteRow>& made) {
  const SocketAddress destination = r.row.DestinationPrefix.prefix;
  auto via = physicalRoute(ip_, *own_, made, destination);
  if (!via) return fail(via.error());
  if (!*via) return Moved::NoRoute;
  if ((*via)->InterfaceLuid == r.row.InterfaceLuid && sameAddress((*via)->NextHop, r.row.NextHop)) return Moved::Same;
  // A failed delete leaves the old route to run out its lifetime.
  if (r.owned) (void)ip_.DeleteIpForwardEntry2(&r.row);
  r.row = hostRoute(ip_, destination, **via);
  r.owned = false;
  if (auto ok = place(r); !ok) return fail(ok.error());
  return Moved::Yes;
}

Status IpHelperBypasses::reroute() {
  const auto ours = made();
  for (auto& r : records_) {
    // No route at all for now leaves the route as it is, for the network
    // that may come back.
    if (auto moved = move(r, ours); !moved) return fail(moved.error());
  }
  return {};
}

Status IpHelperBypasses::refresh() {
  for (auto& r : records_) {
    auto ok = place(r);
    if (ok) continue;
    // The interface or gateway may have gone from under the route: the
    // route the system would use now, if any, is taken instead, and an
    // address with none is skipped until the next tick or change.
    auto moved = move(r, made());
    if (!moved) return fail(moved.error());
    if (*moved == Moved::Same) return ok;
  }
  return {};
}

void IpHelperBypasses::remove() {
  for (const auto& r : records_) {
    if (r.owned) (void)ip_.DeleteIpForwardEntry2(&r.row);
  }
}

Result<std::vector<RouteRow>> installVPNRoutes(const IpHelper& ip, std::uint64_t luid, bool ipv6) {
  std::vector<RouteRow> made;
  for (const char* prefix : {"0.0.0.0", "128.0.0.0", "::", "8000::"}) {
    const auto address = ip::make_address(prefix);
    if (address.is_v6() && !ipv6) continue;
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
