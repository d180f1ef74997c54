/*
 * Reads and changes the kernel's links, addresses and routes through one libnl socket. Methods
 * that use the socket hold `mu_` for the whole request and answer, so two threads cannot take each
 * other's replies. Routes built here go into the main table marked with kRouteProtocol; ourRoutes
 * finds them again by that mark, and routeAround uses it to look past them. Failures are turned
 * into system error codes where one is known, which is what exists, absent and nextHopGone test.
 * Small owner types release the libnl objects on each return path.
 */
#include "linux/rtnl.h"

#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netlink/attr.h>
#include <netlink/cache.h>
#include <netlink/errno.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/nexthop.h>
#include <netlink/route/route.h>
#include <netlink/socket.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace vardel::linuxhost {

namespace ip = boost::asio::ip;

namespace {

// libnl's own error numbers, with the system error they stand for where a
// caller needs to tell it apart.
Error nlError(std::string_view function, int err) {
  // libnl returns its numbers negated, while the cases below are positive. A number not listed
  // keeps its text but gets no system code, so exists, absent and nextHopGone answer false for it.
  if (err < 0) err = -err;
  int code = 0;
  switch (err) {
    case NLE_EXIST: code = EEXIST; break;
    case NLE_OBJ_NOTFOUND: code = ESRCH; break;
    case NLE_PERM: code = EPERM; break;
    case NLE_NODEV: code = ENODEV; break;
    case NLE_INVAL: code = EINVAL; break;
    default: break;
  }
  Error cause(nl_geterror(err), code ? std::optional(ErrorCode{ErrorKind::Errno, code}) : std::nullopt);
  return errorf("%s: %w", function, cause);
}

// Holds one reference to a libnl object and gives it back through `Free` on destruction. Null is
// allowed and means there is nothing to release, so a failed allocation can be wrapped first and
// checked afterwards.
template <class T, void (*Free)(T*)>
struct Owned {
  T* p = nullptr;
  Owned() = default;
  explicit Owned(T* x) : p(x) {}
  // The source is left null, so the reference is dropped once.
  Owned(Owned&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (p) Free(p);
  }
  T* get() const { return p; }
};
using Addr = Owned<nl_addr, nl_addr_put>;
using RouteObj = Owned<rtnl_route, rtnl_route_put>;
using LinkObj = Owned<rtnl_link, rtnl_link_put>;
using AddrObj = Owned<rtnl_addr, rtnl_addr_put>;
using Cache = Owned<nl_cache, nl_cache_free>;

Addr toNl(const ip::address& a, int prefix) {
  nl_addr* out;
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    out = nl_addr_build(AF_INET, b.data(), b.size());
  } else {
    const auto b = a.to_v6().to_bytes();
    out = nl_addr_build(AF_INET6, b.data(), b.size());
  }
  if (out) nl_addr_set_prefixlen(out, prefix);
  return Addr(out);
}

// Gives nothing for null, for another family or for an unexpected length. A next hop without a
// gateway therefore turns into a Route without one.
std::optional<ip::address> fromNl(nl_addr* a) {
  if (!a) return std::nullopt;
  const auto* data = static_cast<const unsigned char*>(nl_addr_get_binary_addr(a));
  const auto len = nl_addr_get_len(a);
  if (nl_addr_get_family(a) == AF_INET && len == 4) {
    ip::address_v4::bytes_type b;
    std::memcpy(b.data(), data, 4);
    return ip::address(ip::make_address_v4(b));
  }
  if (nl_addr_get_family(a) == AF_INET6 && len == 16) {
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), data, 16);
    return ip::address(ip::make_address_v6(b));
  }
  return std::nullopt;
}

int family(const ip::address& a) { return a.is_v4() ? AF_INET : AF_INET6; }

// Our route object: main table, our protocol, unicast, one next hop.
Result<RouteObj> buildRoute(const Route& r) {
  // addRoute and deleteRoute both build from here, so a delete describes the same route that the
  // add made. The socket is not touched, which is why they call this before taking the lock.
  RouteObj route(rtnl_route_alloc());
  Addr dst = toNl(r.destination, r.prefix);
  if (!route.get() || !dst.get()) return fail(errnoError(ENOMEM, "libnl"));
  rtnl_route_set_family(route.get(), static_cast<std::uint8_t>(family(r.destination)));
  rtnl_route_set_table(route.get(), RT_TABLE_MAIN);
  rtnl_route_set_protocol(route.get(), kRouteProtocol);
  rtnl_route_set_type(route.get(), RTN_UNICAST);
  // Without a gateway the destination is reached directly on the link, which the kernel expresses
  // as link scope; a gateway makes it a global route.
  rtnl_route_set_scope(route.get(), r.gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK);
  if (int err = rtnl_route_set_dst(route.get(), dst.get()); err < 0) return fail(nlError("rtnl_route_set_dst", err));
  rtnl_nexthop* nh = rtnl_route_nh_alloc();
  if (!nh) return fail(errnoError(ENOMEM, "libnl"));
  rtnl_route_nh_set_ifindex(nh, r.ifindex);
  if (r.gateway) {
    // The next hop takes its own reference to the address, so `gw` may go at the end of this
    // block.
    Addr gw = toNl(*r.gateway, r.gateway->is_v4() ? 32 : 128);
    rtnl_route_nh_set_gateway(nh, gw.get());
  }
  rtnl_route_add_nexthop(route.get(), nh);  // the route owns it now
  return route;
}

// Sends `msg` (freed here) and reads the kernel's answer to it up to its
// acknowledgement, passing each message of the answer to `valid` (when
// given). The error comes back as the system error number, since libnl
// folds the routing errors into one unspecific code.
Status exchange(nl_sock* sk, nl_msg* msg, std::string_view function, nl_recvmsg_msg_cb_t valid = nullptr,
                void* arg = nullptr) {
  struct Answer {
    int error = 0;
    bool done = false;
  } answer;
  nl_cb* own = nl_socket_get_cb(sk);  // a reference of ours
  // The callbacks below go into a copy. Set on the socket's own table, they would stay behind and
  // point at `answer` after this function returns.
  nl_cb* cb = nl_cb_clone(own);
  nl_cb_put(own);
  if (!cb) {
    nlmsg_free(msg);
    return fail(errnoError(ENOMEM, "libnl"));
  }
  nl_cb_err(
      cb, NL_CB_CUSTOM,
      [](sockaddr_nl*, nlmsgerr* e, void* a) -> int {
        auto* answer = static_cast<Answer*>(a);
        // The kernel sends a negative errno: -17 is stored as 17, EEXIST.
        answer->error = -e->error;
        answer->done = true;
        return NL_STOP;
      },
      &answer);
  nl_cb_set(
      cb, NL_CB_ACK, NL_CB_CUSTOM,
      [](nl_msg*, void* a) -> int {
        static_cast<Answer*>(a)->done = true;
        return NL_STOP;
      },
      &answer);
  if (valid) nl_cb_set(cb, NL_CB_VALID, NL_CB_CUSTOM, valid, arg);
  // libnl fills in the sequence number and asks for an acknowledgement, which the loop below
  // relies on to end. One receive may bring only the data, so it repeats until the acknowledgement
  // or an error has been seen.
  int err = nl_send_auto(sk, msg);
  nlmsg_free(msg);
  while (err >= 0 && !answer.done) err = nl_recvmsgs(sk, cb);
  nl_cb_put(cb);
  // The kernel's refusal is checked first because it carries the exact errno; `err` only tells of
  // trouble in sending or receiving.
  if (answer.error != 0) return fail(errnoError(answer.error, function));
  if (err < 0) return fail(nlError(function, err));
  return {};
}

// The route entry the kernel matches for `destination` (RTM_F_FIB_MATCH),
// with its protocol, so that a route of ours shows as such.
Result<RouteObj> fibMatch(nl_sock* sk, const ip::address& destination) {
  nl_msg* msg = nlmsg_alloc_simple(RTM_GETROUTE, 0);
  if (!msg) return fail(errnoError(ENOMEM, "libnl"));
  rtmsg rtm{};
  rtm.rtm_family = static_cast<unsigned char>(family(destination));
  rtm.rtm_dst_len = destination.is_v4() ? 32 : 128;
  rtm.rtm_flags = RTM_F_FIB_MATCH;
  Addr dst = toNl(destination, rtm.rtm_dst_len);
  // The route header has to be the first thing in the payload, before any attribute. Until
  // exchange takes the message, it must be freed here on failure.
  if (!dst.get() || nlmsg_append(msg, &rtm, sizeof rtm, NLMSG_ALIGNTO) < 0 ||
      nla_put_addr(msg, RTA_DST, dst.get()) < 0) {
    nlmsg_free(msg);
    return fail(errnoError(ENOMEM, "libnl"));
  }
  struct Answer {
    rtnl_route* route = nullptr;
    int parsed = 0;
  } answer;
  auto ok = exchange(
      sk, msg, "RTM_GETROUTE",
      [](nl_msg* m, void* a) -> int {
        auto* answer = static_cast<Answer*>(a);
        // Only the first message is parsed; parsing another into the same pointer would lose the
        // first route. NL_OK lets the receive go on to the acknowledgement.
        if (!answer->route) answer->parsed = rtnl_route_parse(nlmsg_hdr(m), &answer->route);
        return NL_OK;
      },
      &answer);
  // Takes ownership before the checks, so a route parsed before a late error is still released.
  RouteObj route(answer.route);
  if (!ok) return fail(ok.error());
  if (answer.parsed < 0) return fail(nlError("rtnl_route_parse", answer.parsed));
  if (!route.get()) return fail(errorf("%s: no route", destination.to_string()));
  return route;
}

// Whether `prefix` (a route's destination; length 0 for a default route)
// covers `a`.
bool covers(nl_addr* prefix, const ip::address& a) {
  if (!prefix || nl_addr_get_family(prefix) != family(a)) return false;
  const unsigned bits = nl_addr_get_prefixlen(prefix);
  // This has to come before fromNl: a default route's destination may carry no address bytes, and
  // fromNl would reject it.
  if (bits == 0) return true;
  auto net = fromNl(prefix);
  if (!net) return false;
  std::vector<unsigned char> x, y;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes(), n = net->to_v4().to_bytes();
    x.assign(b.begin(), b.end()), y.assign(n.begin(), n.end());
  } else {
    auto b = a.to_v6().to_bytes(), n = net->to_v6().to_bytes();
    x.assign(b.begin(), b.end()), y.assign(n.begin(), n.end());
  }
  // Keeps the loop inside the address bytes.
  if (bits > x.size() * 8) return false;
  for (unsigned i = 0; i < bits; ++i) {
    const unsigned mask = 0x80u >> (i % 8);
    if ((x[i / 8] & mask) != (y[i / 8] & mask)) return false;
  }
  return true;
}

// A usable unicast route as ours would copy it: its first next hop that
// has an interface and carrier.
std::optional<Route> usable(rtnl_route* route, const ip::address& destination) {
  // Blackhole, unreachable and similar route types lead nowhere and are turned down.
  if (rtnl_route_get_type(route) != RTN_UNICAST || rtnl_route_get_nnexthops(route) < 1) return std::nullopt;
  for (int i = 0; i < rtnl_route_get_nnexthops(route); ++i) {
    rtnl_nexthop* nh = rtnl_route_nexthop_n(route, i);
    if (rtnl_route_nh_get_flags(nh) & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) continue;
    if (rtnl_route_nh_get_ifindex(nh) <= 0) continue;
    Route out;
    out.destination = destination;
    // The copy is narrowed to the single host, whatever the length of the route it came from, so
    // it says how to reach this destination and nothing else.
    out.prefix = destination.is_v4() ? 32 : 128;
    out.ifindex = rtnl_route_nh_get_ifindex(nh);
    out.gateway = fromNl(rtnl_route_nh_get_gateway(nh));
    return out;
  }
  return std::nullopt;
}

}  // namespace

Result<std::unique_ptr<Netlink>> Netlink::Open() {
  nl_sock* sk = nl_socket_alloc();
  if (!sk) return fail(errnoError(ENOMEM, "nl_socket_alloc"));
  // Until the connection succeeds the socket belongs to this function; afterwards the Netlink
  // object frees it.
  if (int err = nl_connect(sk, NETLINK_ROUTE); err < 0) {
    nl_socket_free(sk);
    return fail(nlError("nl_connect", err));
  }
  return std::unique_ptr<Netlink>(new Netlink(sk));
}

Netlink::~Netlink() { nl_socket_free(sk_); }

bool Netlink::exists(const Error& e) { return e.has(ErrorCode{ErrorKind::Errno, EEXIST}); }

// nlError reports a missing object as ESRCH and a missing link as ENODEV, so both must count as
// absent.
bool Netlink::absent(const Error& e) {
  for (int code : {ESRCH, ENODEV, ENOENT}) {
    if (e.has(ErrorCode{ErrorKind::Errno, code})) return true;
  }
  return false;
}

// nlError yields only ENODEV of these. The other three reach a caller through exchange, which
// keeps the kernel's number, and addRoute sends that way.
bool Netlink::nextHopGone(const Error& e) {
  for (int code : {ENETUNREACH, EHOSTUNREACH, ENETDOWN, ENODEV}) {
    if (e.has(ErrorCode{ErrorKind::Errno, code})) return true;
  }
  return false;
}

Result<int> Netlink::linkIndex(const std::string& name) {
  std::lock_guard lock(mu_);
  rtnl_link* link = nullptr;
  // Index 0 is no real interface and tells libnl to search by name.
  if (int err = rtnl_link_get_kernel(sk_, 0, name.c_str(), &link); err < 0) {
    return fail(errorf("%s: %w", name, nlError("rtnl_link_get_kernel", err)));
  }
  LinkObj owned(link);
  return rtnl_link_get_ifindex(link);
}

Status Netlink::deleteLink(int ifindex) {
  std::lock_guard lock(mu_);
  LinkObj link(rtnl_link_alloc());
  if (!link.get()) return fail(errnoError(ENOMEM, "libnl"));
  rtnl_link_set_ifindex(link.get(), ifindex);
  if (int err = rtnl_link_delete(sk_, link.get()); err < 0) return fail(nlError("rtnl_link_delete", err));
  return {};
}

Status Netlink::linkUp(int ifindex, int mtu) {
  std::lock_guard lock(mu_);
  rtnl_link* current = nullptr;
  // The current link only says which one to change. `change` carries just the MTU and the up flag,
  // so the link's other settings stay as they are.
  if (int err = rtnl_link_get_kernel(sk_, ifindex, nullptr, &current); err < 0) {
    return fail(nlError("rtnl_link_get_kernel", err));
  }
  LinkObj orig(current);
  LinkObj change(rtnl_link_alloc());
  if (!change.get()) return fail(errnoError(ENOMEM, "libnl"));
  rtnl_link_set_mtu(change.get(), static_cast<unsigned>(mtu));
  rtnl_link_set_flags(change.get(), IFF_UP);
  if (int err = rtnl_link_change(sk_, orig.get(), change.get(), 0); err < 0) {
    return fail(nlError("rtnl_link_change", err));
  }
  return {};
}

Status Netlink::addAddress(int ifindex, const ip::address& address, int prefix) {
  std::lock_guard lock(mu_);
  AddrObj a(rtnl_addr_alloc());
  Addr local = toNl(address, prefix);
  if (!a.get() || !local.get()) return fail(errnoError(ENOMEM, "libnl"));
  rtnl_addr_set_ifindex(a.get(), ifindex);
  rtnl_addr_set_family(a.get(), family(address));
  if (int err = rtnl_addr_set_local(a.get(), local.get()); err < 0) return fail(nlError("rtnl_addr_set_local", err));
  rtnl_addr_set_prefixlen(a.get(), prefix);
  // A host address on a point-to-point tunnel: nothing to detect.
  if (address.is_v6()) rtnl_addr_set_flags(a.get(), IFA_F_NODAD);
  // The errno survives the wrapping with the address, so a caller can still tell an address that
  // is already there from a real failure.
  if (int err = rtnl_addr_add(sk_, a.get(), 0); err < 0) {
    return fail(errorf("%s: %w", address.to_string(), nlError("rtnl_addr_add", err)));
  }
  return {};
}

Result<Route> Netlink::routeTo(const ip::address& destination) {
  std::lock_guard lock(mu_);
  Addr dst = toNl(destination, destination.is_v4() ? 32 : 128);
  if (!dst.get()) return fail(errnoError(ENOMEM, "libnl"));
  rtnl_route* found = nullptr;
  // This is the kernel's current choice, and it may be a route of ours; routeAround is the one
  // that looks past those.
  if (int err = rtnl_route_lookup(sk_, dst.get(), &found); err < 0) {
    return fail(errorf("%s: %w", destination.to_string(), nlError("rtnl_route_lookup", err)));
  }
  RouteObj route(found);
  // A lookup can succeed and still find a route that forwards nothing, which has no next hop to
  // read.
  if (rtnl_route_get_type(found) != RTN_UNICAST || rtnl_route_get_nnexthops(found) < 1) {
    return fail(errorf("%s: no unicast route", destination.to_string()));
  }
  rtnl_nexthop* nh = rtnl_route_nexthop_n(found, 0);
  Route out;
  out.destination = destination;
  out.prefix = destination.is_v4() ? 32 : 128;
  out.ifindex = rtnl_route_nh_get_ifindex(nh);
  out.gateway = fromNl(rtnl_route_nh_get_gateway(nh));
  if (out.ifindex <= 0) return fail(errorf("%s: route without interface", destination.to_string()));
  return out;
}

Result<std::optional<Route>> Netlink::routeAround(const ip::address& destination) {
  std::lock_guard lock(mu_);
  // The kernel's own lookup keeps its rules and tables; an error (no route
  // at all) leaves the choice to the main table below.
  if (auto matched = fibMatch(sk_, destination); matched) {
    // A match that is not ours settles the answer, even when it is unusable and the result is
    // empty. The table is searched only when our own route hides the others or the lookup failed.
    if (rtnl_route_get_protocol(matched->get()) != kRouteProtocol) return usable(matched->get(), destination);
  }
  nl_cache* raw = nullptr;
  if (int err = rtnl_route_alloc_cache(sk_, family(destination), 0, &raw); err < 0) {
    return fail(nlError("rtnl_route_alloc_cache", err));
  }
  Cache cache(raw);
  std::optional<Route> best;
  unsigned bestBits = 0;
  std::uint32_t bestMetric = 0;
  for (nl_object* obj = nl_cache_get_first(raw); obj; obj = nl_cache_get_next(obj)) {
    // libnl's cache hands out generic objects; a route cache holds only routes, so the cast fits.
    auto* route = reinterpret_cast<rtnl_route*>(obj);
    if (rtnl_route_get_table(route) != RT_TABLE_MAIN || rtnl_route_get_protocol(route) == kRouteProtocol) continue;
    nl_addr* dst = rtnl_route_get_dst(route);
    if (!covers(dst, destination)) continue;
    auto candidate = usable(route, destination);
    if (!candidate) continue;
    const unsigned bits = nl_addr_get_prefixlen(dst);
    const std::uint32_t metric = rtnl_route_get_priority(route);
    if (best && (bits < bestBits || (bits == bestBits && metric >= bestMetric))) continue;
    best = std::move(candidate);
    bestBits = bits;
    bestMetric = metric;
  }
  // Empty here is a success that means no other usable route exists; a failed read of the table
  // was returned as an error above.
  return best;
}

Status Netlink::addRoute(const Route& r, bool replace) {
  auto route = buildRoute(r);
  if (!route) return fail(route.error());
  std::lock_guard lock(mu_);
  nl_msg* msg = nullptr;
  // With `replace` an existing route is overwritten; without it the kernel refuses with EEXIST,
  // which exists() recognises. The request is only built here, so that an expiry can be added and
  // exchange can return the exact errno.
  if (int err = rtnl_route_build_add_request(route->get(), replace ? NLM_F_REPLACE : NLM_F_EXCL, &msg); err < 0) {
    return fail(nlError("rtnl_route_build_add_request", err));
  }
  // IPv6 routes can expire by themselves: a renewed route outlives a killed
  // process by at most this long.
  if (r.expires && r.destination.is_v6() && nla_put_u32(msg, RTA_EXPIRES, r.expires) < 0) {
    // exchange has not taken the message yet, so it is freed here; after the call below, exchange
    // frees it whether it succeeds or fails.
    nlmsg_free(msg);
    return fail(errnoError(EMSGSIZE, "RTA_EXPIRES"));
  }
  if (auto sent = exchange(sk_, msg, "rtnl_route_add"); !sent) {
    return fail(errorf("%s/%d: %w", r.destination.to_string(), r.prefix, sent.error()));
  }
  return {};
}

Status Netlink::deleteRoute(const Route& r) {
  auto route = buildRoute(r);
  if (!route) return fail(route.error());
  std::lock_guard lock(mu_);
  // The request names our protocol, interface and gateway, so another program's route to the same
  // destination does not match. A route already gone comes back as ESRCH, which absent() accepts.
  if (int err = rtnl_route_delete(sk_, route->get(), 0); err < 0) {
    return fail(errorf("%s/%d: %w", r.destination.to_string(), r.prefix, nlError("rtnl_route_delete", err)));
  }
  return {};
}

Result<std::vector<Route>> Netlink::ourRoutes() {
  std::lock_guard lock(mu_);
  nl_cache* raw = nullptr;
  // AF_UNSPEC reads IPv4 and IPv6 routes in one pass.
  if (int err = rtnl_route_alloc_cache(sk_, AF_UNSPEC, 0, &raw); err < 0) {
    return fail(nlError("rtnl_route_alloc_cache", err));
  }
  Cache cache(raw);
  std::vector<Route> out;
  for (nl_object* obj = nl_cache_get_first(raw); obj; obj = nl_cache_get_next(obj)) {
    auto* route = reinterpret_cast<rtnl_route*>(obj);
    if (rtnl_route_get_table(route) != RT_TABLE_MAIN || rtnl_route_get_protocol(route) != kRouteProtocol) continue;
    auto dst = fromNl(rtnl_route_get_dst(route));
    // Entries whose destination has no readable address, or which have no next hop, cannot be
    // expressed as a Route and are left out.
    if (!dst || rtnl_route_get_nnexthops(route) < 1) continue;
    // buildRoute gives a route exactly one next hop, so the first is the whole of it. The expiry
    // is not read back.
    rtnl_nexthop* nh = rtnl_route_nexthop_n(route, 0);
    Route r;
    r.destination = *dst;
    r.prefix = static_cast<int>(nl_addr_get_prefixlen(rtnl_route_get_dst(route)));
    r.ifindex = rtnl_route_nh_get_ifindex(nh);
    r.gateway = fromNl(rtnl_route_nh_get_gateway(nh));
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace vardel::linuxhost
