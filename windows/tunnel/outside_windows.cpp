/*
 * Builds the filters that close the machine outside the tunnel and holds the session that owns
 * them. outsideFilters turns the run's permits into plans, addFilters writes plans to the engine,
 * and OutsideBlock::install joins the two in a dynamic session whose handle the OutsideBlock then
 * keeps. permitDevice later adds the adapter's permits to that session and returns an undo for
 * those alone, while close drops everything at once. Conditions hold raw pointers into a Values
 * object and to the application ID, so both must outlive addFilters. The handle is used under mu_
 * once the block exists, and null means closed.
 */
#include "windows/tunnel/outside_windows.h"

#include <array>
#include <boost/asio/ip/address.hpp>
#include <deque>
#include <utility>
#include <vector>

namespace vardel::tunnel {

namespace {

namespace ip = boost::asio::ip;

// One filter before it is written as a wfpFilter. Conditions on different fields must all match,
// and an empty list matches all traffic at the layer.
struct FilterPlan {
  std::string_view layer;
  std::uint8_t weight;
  std::uint32_t action;
  std::vector<wfpCondition> conditions;  // the same field twice means either
};

// The values conditions point at, alive until every addition has returned.
struct Values {
  // Deques, because push_back leaves earlier elements where they are; a growing vector would move
  // them and leave the conditions with dangling pointers.
  std::deque<wfpV4Mask> v4;
  std::deque<wfpV6Mask> v6;
  std::deque<std::array<std::uint8_t, 16>> bytes16;
  std::deque<std::uint64_t> luids;
};

// Small numbers travel in `value` itself. Masks, byte arrays, blobs and 64-bit integers travel as
// an address from pointer(), which has to stay valid until the filter is added.
wfpCondition condition(std::string_view key, std::uint32_t match, std::uint32_t type, std::uint64_t value) {
  wfpCondition c{};
  c.Key = guid(key);
  c.Match = match;
  c.Value.Type = type;
  c.Value.Value = value;
  return c;
}

template <class T>
std::uint64_t pointer(const T* p) {
  return reinterpret_cast<std::uintptr_t>(p);
}

wfpCondition protocol(std::uint8_t number) { return condition(kConditionProtocol, kMatchEqual, kTypeUint8, number); }
wfpCondition localPort(std::uint16_t port) { return condition(kConditionLocalPort, kMatchEqual, kTypeUint16, port); }
wfpCondition remotePort(std::uint16_t port) { return condition(kConditionRemotePort, kMatchEqual, kTypeUint16, port); }

// A remote address equal to `address` (IPv4-mapped IPv6 counts as IPv4).
wfpCondition remoteAddress(const ip::address& address, Values& values) {
  if (address.is_v4()) {
    return condition(kConditionRemoteAddress, kMatchEqual, kTypeUint32, address.to_v4().to_uint());
  }
  values.bytes16.push_back(address.to_v6().to_bytes());
  return condition(kConditionRemoteAddress, kMatchEqual, kTypeByteArray16, pointer(values.bytes16.back().data()));
}

// A remote address inside `range`.
wfpCondition remoteRange(const LanRange& range, bool v4, Values& values) {
  if (v4) {
    const std::uint32_t mask = range.length == 0 ? 0 : ~std::uint32_t{0} << (32 - range.length);
    values.v4.push_back({ip::make_address_v4(range.prefix).to_uint() & mask, mask});
    return condition(kConditionRemoteAddress, kMatchEqual, kTypeV4Mask, pointer(&values.v4.back()));
  }
  wfpV6Mask m{};
  const auto bytes = ip::make_address_v6(range.prefix).to_bytes();
  std::copy(bytes.begin(), bytes.end(), m.Address);
  m.PrefixLength = range.length;
  values.v6.push_back(m);
  return condition(kConditionRemoteAddress, kMatchEqual, kTypeV6Mask, pointer(&values.v6.back()));
}

ip::address unmapped(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

constexpr std::string_view kConnectLayers[] = {kLayerConnectV4, kLayerConnectV6};
constexpr std::string_view kAllLayers[] = {kLayerConnectV4, kLayerConnectV6, kLayerRecvAcceptV4, kLayerRecvAcceptV6};
constexpr std::string_view kV4Layers[] = {kLayerConnectV4, kLayerRecvAcceptV4};
constexpr std::string_view kV6Layers[] = {kLayerConnectV6, kLayerRecvAcceptV6};

bool isV4(std::string_view layer) { return layer == kLayerConnectV4 || layer == kLayerRecvAcceptV4; }

// Everything blockOutside installs, in the order it is added: the permits
// first, the block last, so the node's links never meet the block alone.
std::vector<FilterPlan> outsideFilters(const run::OutsidePermits& permits, const wfpBlob* appId, Values& values) {
  // With no peers and no local network this makes 16 filters: four for loopback, two each for
  // DHCP, DHCPv6, ICMPv6 and DNS, and four final blocks. Each peer adds one and the local network
  // four.
  std::vector<FilterPlan> out;
  for (const auto layer : kAllLayers) {
    out.push_back({layer, kOutsidePermitWeight, kActionPermit,
                   {condition(kConditionFlags, kMatchFlagsAllSet, kTypeUint32, kFlagLoopback)}});
  }
  for (const auto& peer : permits.peers) {
    const ip::address address = unmapped(peer.address);
    // Connect layers only: the program opens these links itself. The four conditions are on
    // different fields, so another program, address, port or protocol does not match.
    out.push_back({address.is_v4() ? kLayerConnectV4 : kLayerConnectV6, kOutsidePermitWeight, kActionPermit,
                   {condition(kConditionAppId, kMatchEqual, kTypeByteBlob, pointer(appId)),
                    remoteAddress(address, values), remotePort(peer.port),
                    protocol(peer.udp ? kProtocolUdp : kProtocolTcp)}});
  }
  // DHCP both ways: the server's answer comes from its own address, which
  // the broadcast request's flow does not cover.
  for (const auto layer : kV4Layers) {
    out.push_back({layer, kOutsidePermitWeight, kActionPermit, {protocol(kProtocolUdp), localPort(68), remotePort(67)}});
  }
  for (const auto layer : kV6Layers) {
    out.push_back(
        {layer, kOutsidePermitWeight, kActionPermit, {protocol(kProtocolUdp), localPort(546), remotePort(547)}});
  }
  // Router solicitation and advertisement, neighbour solicitation and
  // advertisement: without them the link's IPv6 goes.
  for (const auto layer : kV6Layers) {
    // The four types share one field, so one of them is enough, while the protocol must match as
    // well.
    out.push_back({layer, kOutsidePermitWeight, kActionPermit,
                   {protocol(kProtocolIcmpV6), localPort(133), localPort(134), localPort(135), localPort(136)}});
  }
  for (const auto layer : kConnectLayers) {
    std::vector<wfpCondition> dns;
    // The ports are alternatives, and no protocol condition is set, so TCP and UDP are both
    // caught. A peer that listens on one of these ports still gets through, since its permit
    // weighs 12 against 10.
    for (const std::uint16_t port : kDnsPorts) dns.push_back(remotePort(port));
    out.push_back({layer, kOutsideDnsWeight, kActionBlock, std::move(dns)});
  }
  if (permits.allowLan) {
    for (const auto layer : kAllLayers) {
      std::vector<wfpCondition> lan;
      if (isV4(layer)) {
        // The ranges are alternatives on one field, so one filter per layer covers the whole list.
        for (const auto& range : kLanV4) lan.push_back(remoteRange(range, true, values));
      } else {
        for (const auto& range : kLanV6) lan.push_back(remoteRange(range, false, values));
      }
      out.push_back({layer, kOutsideLanWeight, kActionPermit, std::move(lan)});
    }
  }
  for (const auto layer : kAllLayers) out.push_back({layer, kOutsideBlockWeight, kActionBlock, {}});
  return out;
}

// Adds `plans` to our sublayer in `engine`; the ids of those added go to
// `added`, also when one fails.
DWORD addFilters(const Wfp& wfp, HANDLE engine, std::vector<FilterPlan>& plans, std::vector<std::uint64_t>& added) {
  std::wstring name(kOutsideFilterName);
  for (auto& plan : plans) {
    wfpFilter filter{};
    filter.Display.Name = name.data();
    filter.Layer = guid(plan.layer);
    filter.SubLayer = guid(kSubLayerOutside);
    filter.Weight.Type = kTypeUint8;
    filter.Weight.Value = plan.weight;
    filter.Count = static_cast<std::uint32_t>(plan.conditions.size());
    filter.Conditions = plan.conditions.empty() ? nullptr : plan.conditions.data();
    filter.Action.Type = plan.action;
    std::uint64_t id = 0;
    // Stops at the first failure and leaves the earlier filters in the engine. Cleaning up is the
    // caller's part: install closes the session, permitDevice deletes by ID.
    if (const DWORD code = wfp.FwpmFilterAdd0(engine, &filter, nullptr, &id); code != 0) return code;
    added.push_back(id);
  }
  return 0;
}

Error outsideError(DWORD code) { return errorf("блокировка вне туннеля: %w", systemError(code)); }

}  // namespace

std::wstring programFile() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // A result equal to the buffer size means the path was cut. With 260 characters of room, a
    // path of 259 fits, while one of 260 returns 260 and is retried with 520. A failed call
    // returns 0 and gives an empty path.
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);  // cut short: a long path
  }
}

Result<std::shared_ptr<OutsideBlock>> OutsideBlock::install(const Wfp& wfp, const run::OutsidePermits& permits,
                                                            const std::wstring& program) {
  wfpBlob* appId = nullptr;
  // Only the peers' permits use the application ID; without peers it stays null and no condition
  // points at it.
  if (!permits.peers.empty()) {
    if (const DWORD code = wfp.FwpmGetAppIdFromFileName0(program.c_str(), &appId); code != 0) {
      return fail(errorf("блокировка вне туннеля: идентификатор программы: %w", systemError(code)));
    }
  }
  // Frees the ID on each way out, including success. By then addFilters has returned, so no
  // condition is read any more.
  struct FreeAppId {
    const Wfp& wfp;
    wfpBlob*& blob;
    ~FreeAppId() {
      if (blob) wfp.FwpmFreeMemory0(reinterpret_cast<void**>(&blob));
    }
  } freeAppId{wfp, appId};

  std::wstring name(kOutsideFilterName);
  wfpSession session{};
  session.Display.Name = name.data();
  session.Flags = kSessionDynamic;
  HANDLE engine = nullptr;
  if (const DWORD code = wfp.FwpmEngineOpen0(nullptr, kAuthnWinNT, nullptr, &session, &engine); code != 0) {
    return fail(outsideError(code));
  }
  wfpSubLayer subLayer{};
  subLayer.Key = guid(kSubLayerOutside);
  subLayer.Display.Name = name.data();
  subLayer.Weight = kSubLayerWeightHighest;
  // The sublayer has to exist before filters that name it. Its key is fixed, so a second block
  // fails here while another session still holds the first.
  if (const DWORD code = wfp.FwpmSubLayerAdd0(engine, &subLayer, nullptr); code != 0) {
    wfp.FwpmEngineClose0(engine);
    return fail(outsideError(code));
  }
  Values values;
  auto plans = outsideFilters(permits, appId, values);
  std::vector<std::uint64_t> added;
  if (const DWORD code = addFilters(wfp, engine, plans, added); code != 0) {
    wfp.FwpmEngineClose0(engine);  // the dynamic session takes everything added so far
    return fail(outsideError(code));
  }
  return std::make_shared<OutsideBlock>(wfp, engine);
}

OutsideBlock::~OutsideBlock() { close(); }

void OutsideBlock::close() {
  std::lock_guard lock(mu_);
  // The exchange leaves null behind, so a second close, such as the destructor's after an explicit
  // one, does nothing.
  if (engine_) wfp_.FwpmEngineClose0(std::exchange(engine_, nullptr));
}

Result<std::function<void()>> OutsideBlock::permitDevice(std::uint64_t luid) {
  std::lock_guard lock(mu_);
  if (!engine_) return fail("разрешение для адаптера: блокировка уже снята");
  Values values;
  values.luids.push_back(luid);
  std::vector<FilterPlan> plans;
  for (const auto layer : kAllLayers) {
    plans.push_back({layer, kOutsidePermitWeight, kActionPermit,
                     {condition(kConditionLocalInterface, kMatchEqual, kTypeUint64, pointer(&values.luids.back()))}});
  }
  std::vector<std::uint64_t> added;
  if (const DWORD code = addFilters(wfp_, engine_, plans, added); code != 0) {
    // Unlike in install, the session must live on with the block in force, so the partial set is
    // deleted one by one.
    for (const auto id : added) wfp_.FwpmFilterDeleteById0(engine_, id);
    return fail(errorf("разрешение для адаптера: %w", systemError(code)));
  }
  // Weak, so that a kept undo does not hold the block, and with it the session, open.
  std::weak_ptr<OutsideBlock> self = weak_from_this();
  return std::function<void()>([self, added] {
    auto block = self.lock();
    if (!block) return;
    // Held through the deletions, so close cannot take the engine away between the check and the
    // last delete.
    std::lock_guard lock(block->mu_);
    if (!block->engine_) return;  // the whole session went already
    for (const auto id : added) block->wfp_.FwpmFilterDeleteById0(block->engine_, id);
  });
}

}  // namespace vardel::tunnel
