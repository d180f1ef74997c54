#include "tests/windows/support/recording_system.h"

#include <algorithm>
#include <bit>
#include <cwctype>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "windows/tunnel/outside_windows.h"

namespace vardel::tunnel::testing {

namespace {

// Marks a route without an end. expire() tests for it by name, so such a route stays however far
// the clock moves.
constexpr std::uint64_t kNever = ~std::uint64_t{0};
constexpr std::uint32_t kInfinite = 0xffffffff;

bool sameAddress(const SocketAddress& a, const SocketAddress& b) {
  // For IPv4 the address is the first 4 bytes of rest. For IPv6 it starts 4 bytes in, as covers()
  // also assumes, so 20 bytes take in those four and the 16 of the address.
  return a.family == b.family && std::memcmp(a.rest, b.rest, a.family == kFamilyV4 ? 4 : 20) == 0;
}

// The key Windows uses for a route: destination, prefix, interface, next hop.
bool sameRoute(const RouteRow& a, const RouteRow& b) {
  return sameAddress(a.DestinationPrefix.prefix, b.DestinationPrefix.prefix) &&
         a.DestinationPrefix.length == b.DestinationPrefix.length && a.InterfaceLuid == b.InterfaceLuid &&
         sameAddress(a.NextHop, b.NextHop);
}

// True when the first `length` bits of the two addresses agree.
bool covers(const AddressPrefix& prefix, const SocketAddress& address) {
  if (prefix.prefix.family != address.family) return false;
  const std::uint8_t* p = prefix.prefix.rest + (address.family == kFamilyV4 ? 0 : 4);
  const std::uint8_t* a = address.rest + (address.family == kFamilyV4 ? 0 : 4);
  // A length of 12 compares the first byte whole (mask 0xff) and the second with 0xf0. A length of
  // 0 skips the loop, so a default route covers every address of its family.
  int bits = prefix.length;
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    const std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((p[i] & mask) != (a[i] & mask)) return false;
  }
  return true;
}

RecordingSystem& rs() { return RecordingSystem::get(); }

// Runs body with mu held and outdated routes already removed. fault() locks mu itself, so it comes
// before the lock. A planned code returns before body, leaving the tables as they were; even a
// planned 0 does so, reporting success with nothing done.
template <class F>
DWORD guarded(const char* name, F&& body) {
  if (auto code = rs().fault(name)) return *code;
  std::lock_guard lock(rs().mu);
  rs().expire();
  return body();
}

void WINAPI initializeRoute(RouteRow* row) {
  // There is no result to return, so a planned code has no effect here; the call is still logged
  // and counted.
  rs().fault("InitializeIpForwardEntry");
  std::memset(row, 0, sizeof(*row));
  row->ValidLifetime = row->PreferredLifetime = kInfinite;
  row->Loopback = row->AutoconfigureAddress = row->Publish = row->Immortal = 1;
  row->SitePrefixLength = 0xff;  // "illegal values"
  row->Metric = kInfinite;
  row->Protocol = kInfinite;
}

// A known interface without a row of `family`: IPv6 switched off on it.
bool familyMissing(std::uint64_t luid, std::uint16_t family) {
  // An interface that was never added is not reported as missing, so createRoute accepts routes
  // for it. Callers must hold mu.
  return rs().interfaces.contains(luid) && !rs().interfaceRows.contains({luid, family});
}

DWORD WINAPI createRoute(const RouteRow* row) {
  return guarded("CreateIpForwardEntry2", [&]() -> DWORD {
    if (familyMissing(row->InterfaceLuid, row->DestinationPrefix.prefix.family)) return kNotFound;
    auto& t = rs().routeTable;
    if (std::any_of(t.begin(), t.end(), [&](const auto& r) { return sameRoute(r.row, *row); })) {
      return kObjectAlreadyExists;
    }
    // The lifetime is turned into a moment on the pretend clock: written at 100 with 60 seconds,
    // the route expires at 160 and is gone as soon as now reaches 160.
    t.push_back({*row, row->ValidLifetime == kInfinite ? kNever : rs().now + row->ValidLifetime});
    return 0;
  });
}

DWORD WINAPI setRoute(const RouteRow* row) {
  return guarded("SetIpForwardEntry2", [&]() -> DWORD {
    for (auto& r : rs().routeTable) {
      if (!sameRoute(r.row, *row)) continue;
      r.row = *row;
      // With the flag off, the row is replaced but the old moment of expiry stays, so a rewrite
      // does not prolong the route.
      if (rs().writesRestartLifetimes) {
        r.expiresAt = row->ValidLifetime == kInfinite ? kNever : rs().now + row->ValidLifetime;
      }
      return 0;
    }
    return kNotFound;
  });
}

// The caller's row is both key and result: its destination, interface and next hop select the
// route, then the whole row is overwritten.
DWORD WINAPI getRoute(RouteRow* row) {
  return guarded("GetIpForwardEntry2", [&]() -> DWORD {
    for (const auto& r : rs().routeTable) {
      if (!sameRoute(r.row, *row)) continue;
      *row = r.row;
      if (r.expiresAt != kNever) {
        // A route that expires at 160 reports 30 when now is 130. The difference is at least 1,
        // because guarded() has already removed routes whose time has come.
        row->ValidLifetime = static_cast<std::uint32_t>(r.expiresAt - rs().now);  // what is left
        row->PreferredLifetime = std::min(row->PreferredLifetime, row->ValidLifetime);
      }
      return 0;
    }
    return kNotFound;
  });
}

DWORD WINAPI deleteRoute(const RouteRow* row) {
  return guarded("DeleteIpForwardEntry2", [&]() -> DWORD {
    auto& t = rs().routeTable;
    auto it = std::find_if(t.begin(), t.end(), [&](const auto& r) { return sameRoute(r.row, *row); });
    if (it == t.end()) return kNotFound;
    t.erase(it);
    return 0;
  });
}

DWORD WINAPI bestRoute(std::uint64_t*, std::uint32_t, const SocketAddress*, const SocketAddress* destination, ULONG,
                       RouteRow* best, SocketAddress* source) {
  return guarded("GetBestRoute2", [&]() -> DWORD {
    const RouteRow* found = nullptr;
    for (const auto& r : rs().routeTable) {
      if (!covers(r.row.DestinationPrefix, *destination)) continue;
      if (!found || r.row.DestinationPrefix.length > found->DestinationPrefix.length ||
          (r.row.DestinationPrefix.length == found->DestinationPrefix.length && r.row.Metric < found->Metric)) {
        found = &r.row;
      }
    }
    if (!found) return kNotFound;
    *best = *found;
    *source = SocketAddress{};
    // Only the family of the source is filled in; its address stays zero.
    source->family = destination->family;
    return 0;
  });
}

void WINAPI initializeAddress(UnicastAddressRow* row) {
  rs().fault("InitializeUnicastIpAddressEntry");
  std::memset(row, 0, sizeof(*row));
  row->ValidLifetime = row->PreferredLifetime = kInfinite;
  row->PrefixOrigin = row->SuffixOrigin = 0xffffffff;
  row->OnLinkPrefixLength = 0xff;
}

DWORD WINAPI createAddress(const UnicastAddressRow* row) {
  return guarded("CreateUnicastIpAddressEntry", [&]() -> DWORD {
    if (!rs().interfaces.contains(row->InterfaceLuid)) return kNotFound;
    // An address needs a row for its family, so an IPv6 address is refused after switchOffIPv6()
    // even though the interface itself is known.
    auto family = rs().interfaceRows.find({row->InterfaceLuid, row->Address.family});
    if (family == rs().interfaceRows.end()) return kNotFound;
    for (const auto& a : rs().addressTable) {
      // Duplicates are looked for per interface; the same address may exist on another one.
      if (a.InterfaceLuid == row->InterfaceLuid && sameAddress(a.Address, row->Address)) return kObjectAlreadyExists;
    }
    UnicastAddressRow added = *row;
    // With duplicate address detection still on, the address waits as
    // tentative whatever state the row asked for.
    if (family->second.DadTransmits != 0) added.DadState = kDadTentative;
    rs().addressTable.push_back(added);
    return 0;
  });
}

DWORD WINAPI getInterface(InterfaceRow* row) {
  return guarded("GetIpInterfaceEntry", [&]() -> DWORD {
    auto it = rs().interfaceRows.find({row->InterfaceLuid, row->Family});
    if (it == rs().interfaceRows.end()) return kNotFound;
    *row = it->second;
    return 0;
  });
}

DWORD WINAPI setInterface(InterfaceRow* row) {
  return guarded("SetIpInterfaceEntry", [&]() -> DWORD {
    auto it = rs().interfaceRows.find({row->InterfaceLuid, row->Family});
    if (it == rs().interfaceRows.end()) return kNotFound;
    // The whole row is stored, not just changed fields, so a caller has to start from the row
    // getInterface gave it. DadTransmits set here decides the state of addresses created later.
    it->second = *row;
    return 0;
  });
}

DWORD WINAPI luidToIndex(const std::uint64_t* luid, std::uint32_t* index) {
  return guarded("ConvertInterfaceLuidToIndex", [&]() -> DWORD {
    auto it = rs().interfaces.find(*luid);
    if (it == rs().interfaces.end()) return 87;  // ERROR_INVALID_PARAMETER
    *index = it->second;
    return 0;
  });
}

DWORD WINAPI forwardTable(std::uint16_t family, RouteTable** table) {
  return guarded("GetIpForwardTable2", [&]() -> DWORD {
    std::vector<RouteRow> rows;
    for (const auto& r : rs().routeTable) {
      if (family == kFamilyAny || r.row.DestinationPrefix.prefix.family == family) rows.push_back(r.row);
    }
    // Sized for the header plus the rows, with room for at least one row when none match. It comes
    // from malloc because freeTable() releases it with free.
    auto* t = static_cast<RouteTable*>(std::malloc(offsetof(RouteTable, Table) + std::max<std::size_t>(rows.size(), 1) * sizeof(RouteRow)));
    t->NumEntries = static_cast<ULONG>(rows.size());
    std::memcpy(t->Table, rows.data(), rows.size() * sizeof(RouteRow));
    *table = t;
    // Counts tables handed out and not yet freed; openTables() shows a test whether one was
    // leaked.
    ++rs().tablesOut;
    return 0;
  });
}

void WINAPI freeTable(void* table) {
  rs().fault("FreeMibTable");
  std::lock_guard lock(rs().mu);
  --rs().tablesOut;
  std::free(table);
}

DWORD registerChange(const char* name, RecordingSystem::Registration r, HANDLE* handle) {
  return guarded(name, [&]() -> DWORD {
    // The handle is just a running number, never a real Windows handle. No callback is made on
    // registering; they come only from the fire methods.
    r.handle = reinterpret_cast<HANDLE>(rs().nextNotification++);
    rs().registrationTable.push_back(r);
    *handle = r.handle;
    return 0;
  });
}

DWORD WINAPI notifyRoute(std::uint16_t family, RouteChangeCallback callback, void* context, BOOLEAN, HANDLE* handle) {
  return registerChange("NotifyRouteChange2", {nullptr, true, family, callback, nullptr, context}, handle);
}

DWORD WINAPI notifyInterface(std::uint16_t family, InterfaceChangeCallback callback, void* context, BOOLEAN,
                             HANDLE* handle) {
  return registerChange("NotifyIpInterfaceChange", {nullptr, false, family, nullptr, callback, context}, handle);
}

// Must not be called from within a callback of the same registration: it would wait for that
// callback to return. It locks by itself instead of using guarded(), since the wait needs a lock
// it can release.
DWORD WINAPI cancelChange(HANDLE handle) {
  if (auto code = rs().fault("CancelMibChangeNotify2")) return *code;
  std::unique_lock lock(rs().mu);
  auto& t = rs().registrationTable;
  auto it = std::find_if(t.begin(), t.end(), [&](const auto& r) { return r.handle == handle; });
  if (it == t.end()) return 87;  // ERROR_INVALID_PARAMETER
  // Removed before the wait, so no later notification can choose it while callbacks already chosen
  // finish. The wait gives up mu, which callBack() needs to count them down.
  t.erase(it);
  rs().callbacksDone.wait(lock, [&] { return rs().callbacksRunning[handle] == 0; });
  return 0;
}

BOOL WINAPI flush() {
  // A planned code is not passed on; the flush is counted and succeeds regardless.
  rs().fault("DnsFlushResolverCache");
  std::lock_guard lock(rs().mu);
  ++rs().flushCount;
  return TRUE;
}

std::string narrow(const wchar_t* text) {
  std::string out;
  // Null gives an empty string, and a character outside ASCII becomes a question mark.
  for (; text && *text; ++text) out.push_back(*text < 128 ? static_cast<char>(*text) : '?');
  return out;
}

DWORD WINAPI engineOpen(const wchar_t*, std::uint32_t authn, void*, const wfpSession* session, HANDLE* engine) {
  return guarded("FwpmEngineOpen0", [&]() -> DWORD {
    // The session record outlives the engine: engineClose() removes the handle from engines but
    // leaves sessionTable alone, so tests can still see how a closed session was opened.
    rs().sessionTable.push_back({narrow(session->Display.Name), session->Flags, authn});
    *engine = reinterpret_cast<HANDLE>(rs().nextEngine++);
    rs().engines.push_back(*engine);
    return 0;
  });
}

constexpr DWORD kSubLayerNotFound = 0x80320007;  // FWP_E_SUBLAYER_NOT_FOUND
constexpr DWORD kWfpAlreadyExists = 0x80320009;  // FWP_E_ALREADY_EXISTS
constexpr DWORD kInvalidWeight = 0x80320025;     // FWP_E_INVALID_WEIGHT

bool knownEngine(HANDLE engine) {
  return std::find(rs().engines.begin(), rs().engines.end(), engine) != rs().engines.end();
}

DWORD WINAPI subLayerAdd(HANDLE engine, const wfpSubLayer* subLayer, void*) {
  return guarded("FwpmSubLayerAdd0", [&]() -> DWORD {
    if (!knownEngine(engine)) return 6;  // invalid handle
    auto& t = rs().subLayerTable;
    if (std::any_of(t.begin(), t.end(), [&](const auto& l) { return IsEqualGUID(l.key, subLayer->Key); })) {
      return kWfpAlreadyExists;
    }
    // The engine is stored as the owner, by which engineClose() finds what to remove.
    t.push_back({subLayer->Key, narrow(subLayer->Display.Name), subLayer->Flags, subLayer->Weight, engine});
    return 0;
  });
}

// The condition as the test reads it; see RecordedFilter::terms.
std::string term(const wfpCondition& c) {
  // A condition becomes field, match sign and value, such as "remote-port=443". A key not listed
  // here gives "unknown", and a match type not handled below gives "?".
  static const std::pair<std::string_view, const char*> kFields[] = {
      {kConditionRemotePort, "remote-port"},         {kConditionLocalPort, "local-port"},
      {kConditionLocalInterface, "local-interface"}, {kConditionRemoteAddress, "remote-address"},
      {kConditionProtocol, "protocol"},              {kConditionAppId, "app-id"},
      {kConditionFlags, "flags"}};
  std::string field = "unknown";
  for (const auto& [key, name] : kFields) {
    if (IsEqualGUID(c.Key, guid(key))) field = name;
  }
  const char* match = c.Match == kMatchEqual ? "=" : c.Match == kMatchNotEqual ? "!=" : c.Match == kMatchFlagsAllSet ? "&" : "?";
  namespace ip = boost::asio::ip;
  // Value holds either the number itself or the address of the data, depending on the type, so p
  // may be followed only in the cases for types stored by pointer.
  const auto* p = reinterpret_cast<const std::uint8_t*>(c.Value.Value);
  std::string value;
  switch (c.Value.Type) {
    case kTypeUint8:
    case kTypeUint16:
      value = std::to_string(c.Value.Value);
      break;
    case kTypeUint32:
      // The address is a number in host order: 0x0A000001 reads as 10.0.0.1.
      value = field == "remote-address" ? ip::address_v4(static_cast<std::uint32_t>(c.Value.Value)).to_string()
                                        : std::to_string(c.Value.Value);
      break;
    case kTypeUint64:
      value = std::to_string(*reinterpret_cast<const std::uint64_t*>(p));
      break;
    case kTypeByteArray16: {
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), p, 16);
      value = ip::address_v6(b).to_string();
      break;
    }
    case kTypeV4Mask: {
      const auto* m = reinterpret_cast<const wfpV4Mask*>(p);
      // The prefix length is the number of set bits, so a mask of 0xffffff00 prints as /24. This
      // holds for masks whose ones are contiguous.
      value = ip::address_v4(m->Address).to_string() + "/" + std::to_string(std::popcount(m->Mask));
      break;
    }
    case kTypeV6Mask: {
      const auto* m = reinterpret_cast<const wfpV6Mask*>(p);
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), m->Address, 16);
      value = ip::address_v6(b).to_string() + "/" + std::to_string(m->PrefixLength);
      break;
    }
    case kTypeByteBlob: {
      const auto* blob = reinterpret_cast<const wfpBlob*>(p);
      // The blob is read as UTF-16, low byte first: 0x41 0x00 gives "A". Zero characters, such as
      // the terminator, are dropped, and an odd last byte is ignored.
      for (std::uint32_t i = 0; i + 1 < blob->Size; i += 2) {
        const wchar_t ch = static_cast<wchar_t>(blob->Data[i] | (blob->Data[i + 1] << 8));
        if (ch) value.push_back(ch < 128 ? static_cast<char>(ch) : '?');
      }
      break;
    }
    default:
      value = "type " + std::to_string(c.Value.Type);
  }
  return field + match + value;
}

DWORD WINAPI filterAdd(HANDLE engine, const wfpFilter* filter, void*, std::uint64_t* id) {
  return guarded("FwpmFilterAdd0", [&]() -> DWORD {
    if (!knownEngine(engine)) return 6;  // invalid handle
    // A zero key is the default sublayer, which is always there.
    const auto& layers = rs().subLayerTable;
    if (!IsEqualGUID(filter->SubLayer, GUID{}) &&
        std::none_of(layers.begin(), layers.end(), [&](const auto& l) { return IsEqualGUID(l.key, filter->SubLayer); })) {
      return kSubLayerNotFound;
    }
    // An 8-bit weight is held in the value and must be 0 to 15; a 64-bit one is read through a
    // pointer. An empty weight is recorded as 0, and the weight type stored with it tells it apart
    // from an explicit 0.
    std::uint64_t weight = 0;
    if (filter->Weight.Type == kTypeUint8) {
      weight = filter->Weight.Value & 0xff;
      if (weight > 15) return kInvalidWeight;
    } else if (filter->Weight.Type == kTypeUint64) {
      weight = *reinterpret_cast<const std::uint64_t*>(filter->Weight.Value);
    } else if (filter->Weight.Type != kTypeEmpty) {
      return kInvalidWeight;
    }
    RecordedFilter f{narrow(filter->Display.Name), filter->Layer, filter->Weight.Type, filter->Action.Type,
                     filter->SubLayer, weight, filter->Flags, {}, {}, engine, rs().nextFilterId++, {}};
    for (std::uint32_t i = 0; i < filter->Count; ++i) {
      f.conditions.push_back(filter->Conditions[i]);
      if (filter->Conditions[i].Value.Type == kTypeUint64) {
        // Values behind pointers are read during the call, here and in term(), so luids and terms
        // stay usable once the caller's data is gone.
        f.luids.push_back(*reinterpret_cast<const std::uint64_t*>(filter->Conditions[i].Value.Value));
      }
      f.terms.push_back(term(filter->Conditions[i]));
    }
    *id = f.id;
    rs().filterTable.push_back(std::move(f));
    return 0;
  });
}

DWORD WINAPI engineClose(HANDLE engine) {
  return guarded("FwpmEngineClose0", [&]() -> DWORD {
    auto& e = rs().engines;
    auto it = std::find(e.begin(), e.end(), engine);
    if (it == e.end()) return 6;
    e.erase(it);
    // The session is dynamic: its filters and sublayers go with it.
    std::erase_if(rs().filterTable, [&](const auto& f) { return f.engine == engine; });
    std::erase_if(rs().subLayerTable, [&](const auto& l) { return l.engine == engine; });
    return 0;
  });
}

constexpr DWORD kFilterNotFound = 0x80320003;  // FWP_E_FILTER_NOT_FOUND

DWORD WINAPI filterDelete(HANDLE engine, std::uint64_t id) {
  return guarded("FwpmFilterDeleteById0", [&]() -> DWORD {
    if (!knownEngine(engine)) return 6;
    auto& t = rs().filterTable;
    // The engine must be open, but need not be the one that added the filter.
    auto it = std::find_if(t.begin(), t.end(), [&](const auto& f) { return f.id == id; });
    if (it == t.end()) return kFilterNotFound;
    t.erase(it);
    return 0;
  });
}

DWORD WINAPI appIdFromFileName(const wchar_t* fileName, wfpBlob** appId) {
  return guarded("FwpmGetAppIdFromFileName0", [&]() -> DWORD {
    std::wstring path = fileName;
    // Any drive letter maps to the same volume: C:\App\a.exe ends up as
    // \device\harddiskvolume1\app\a.exe once lowered below.
    if (path.size() >= 2 && path[1] == L':') path = L"\\device\\harddiskvolume1" + path.substr(2);
    for (auto& ch : path) ch = static_cast<wchar_t>(std::towlower(ch));
    const std::size_t bytes = (path.size() + 1) * sizeof(wchar_t);  // with its terminator, as the system's
    // Header and text share one block, with Data pointing just past the header, so a single free
    // in freeMemory() releases both.
    auto* blob = static_cast<wfpBlob*>(std::malloc(sizeof(wfpBlob) + bytes));
    blob->Size = static_cast<std::uint32_t>(bytes);
    blob->Data = reinterpret_cast<std::uint8_t*>(blob + 1);
    std::memcpy(blob->Data, path.c_str(), bytes);
    *appId = blob;
    ++rs().appIdsOut;
    return 0;
  });
}

void WINAPI freeMemory(void** p) {
  rs().fault("FwpmFreeMemory0");
  std::lock_guard lock(rs().mu);
  // A null pointer is not counted. Since the pointer is cleared after a free, freeing through it
  // twice lowers appIdsOut only once.
  if (!*p) return;
  std::free(*p);
  *p = nullptr;
  --rs().appIdsOut;
}

}  // namespace

RecordingSystem& RecordingSystem::get() {
  static RecordingSystem instance;
  return instance;
}

System RecordingSystem::system(const std::filesystem::path& netshFolder) {
  System s{};
  // The tables are filled by position, so the order here has to follow the members of each struct.
  // Swapping two functions of the same signature, such as createRoute and setRoute, would compile
  // unnoticed.
  s.ip = {initializeRoute, createRoute, setRoute,     deleteRoute,  bestRoute,
          initializeAddress, createAddress, getInterface, setInterface, luidToIndex,
          forwardTable,      freeTable,     notifyRoute,  notifyInterface, cancelChange, getRoute};
  s.dns = {flush};
  s.wfp = {engineOpen, filterAdd, engineClose, subLayerAdd, filterDelete, appIdFromFileName, freeMemory};
  s.systemDirectory = [netshFolder]() -> Result<std::wstring> { return netshFolder.wstring(); };
  return s;
}

// The counters for engine and notification handles run on, so a handle left from an earlier test
// does not match a new one.
void RecordingSystem::reset() {
  std::lock_guard lock(mu);
  routeTable.clear();
  addressTable.clear();
  interfaces.clear();
  interfaceRows.clear();
  filterTable.clear();
  subLayerTable.clear();
  sessionTable.clear();
  engines.clear();
  nextFilterId = 1;
  appIdsOut = 0;
  now = 0;
  ipv6 = true;
  writesRestartLifetimes = true;
  flushCount = 0;
  callCounts.clear();
  faults.clear();
  callLog.clear();
  registrationTable.clear();
  callbacksRunning.clear();
  tablesOut = 0;
}

void RecordingSystem::switchOffIPv6() {
  std::lock_guard lock(mu);
  // The flag makes interfaces added later lack an IPv6 row too; the line below handles those
  // already present.
  ipv6 = false;
  std::erase_if(interfaceRows, [](const auto& r) { return r.first.second == kFamilyV6; });
}

void RecordingSystem::expire() {
  // Takes no lock, so callers must hold mu.
  std::erase_if(routeTable, [&](const Route& r) { return r.expiresAt != kNever && r.expiresAt <= now; });
}

void RecordingSystem::addRoute(const RouteRow& row) {
  std::lock_guard lock(mu);
  // Puts the route in directly: nothing is logged, and neither duplicates nor the interface are
  // checked.
  routeTable.push_back({row, row.ValidLifetime == kInfinite ? kNever : now + row.ValidLifetime});
}

std::vector<RouteRow> RecordingSystem::routes() {
  std::lock_guard lock(mu);
  expire();
  std::vector<RouteRow> out;
  // Lifetimes are given as last written, not as the time left, which only getRoute() works out.
  for (const auto& r : routeTable) out.push_back(r.row);
  return out;
}

void RecordingSystem::advance(std::uint32_t seconds) {
  std::lock_guard lock(mu);
  now += seconds;
  expire();
}

void RecordingSystem::addInterface(std::uint64_t luid, std::uint32_t index) {
  std::lock_guard lock(mu);
  interfaces[luid] = index;
  for (const std::uint16_t family : {kFamilyV4, kFamilyV6}) {
    if (family == kFamilyV6 && !ipv6) continue;
    InterfaceRow row{};
    row.Family = family;
    row.InterfaceLuid = luid;
    row.InterfaceIndex = index;
    row.NlMtu = 65535;
    row.UseAutomaticMetric = 1;
    row.Metric = 5;
    // Detection starts switched on, so addresses are created tentative until the program sets this
    // to 0 through setInterface().
    row.DadTransmits = 1;
    row.SitePrefixLength = 64;
    row.ForwardingEnabled = 1;
    row.RouterDiscoveryBehavior = 2;
    row.Connected = 1;
    interfaceRows[{luid, family}] = row;
  }
}

std::vector<UnicastAddressRow> RecordingSystem::addresses() {
  std::lock_guard lock(mu);
  return addressTable;
}

std::optional<InterfaceRow> RecordingSystem::interfaceRow(std::uint64_t luid, std::uint16_t family) {
  std::lock_guard lock(mu);
  auto it = interfaceRows.find({luid, family});
  if (it == interfaceRows.end()) return std::nullopt;
  return it->second;
}

std::vector<RecordedFilter> RecordingSystem::filters() {
  std::lock_guard lock(mu);
  return filterTable;
}

std::vector<RecordedSubLayer> RecordingSystem::subLayers() {
  std::lock_guard lock(mu);
  return subLayerTable;
}

std::vector<RecordedSession> RecordingSystem::sessions() {
  std::lock_guard lock(mu);
  return sessionTable;
}

int RecordingSystem::openEngines() {
  std::lock_guard lock(mu);
  return static_cast<int>(engines.size());
}

int RecordingSystem::openAppIds() {
  std::lock_guard lock(mu);
  return appIdsOut;
}

int RecordingSystem::flushes() {
  std::lock_guard lock(mu);
  return flushCount;
}

std::vector<RecordingSystem::Registration> RecordingSystem::registrations() {
  std::lock_guard lock(mu);
  return registrationTable;
}

namespace {

// Calls each registration `pick` chooses with `call`, outside the lock, as
// running callbacks that a cancel waits for.
template <class Pick, class Call>
int callBack(Pick pick, Call call) {
  std::vector<RecordingSystem::Registration> chosen;
  {
    std::lock_guard lock(rs().mu);
    for (const auto& r : rs().registrationTable) {
      if (!pick(r)) continue;
      chosen.push_back(r);
      // Counted under the same lock that chooses it, so a cancel arriving before the callback
      // starts already sees it as running and waits.
      ++rs().callbacksRunning[r.handle];
    }
  }
  for (const auto& r : chosen) {
    // Made without mu, because a callback may itself use the calls above, which lock it.
    call(r);
    {
      std::lock_guard lock(rs().mu);
      --rs().callbacksRunning[r.handle];
    }
    rs().callbacksDone.notify_all();
  }
  return static_cast<int>(chosen.size());
}

}  // namespace

int RecordingSystem::fireRouteChange(const RouteRow& row) {
  return callBack(
      [&](const Registration& r) {
        return r.route && (r.family == kFamilyAny || r.family == row.DestinationPrefix.prefix.family);
      },
      [&](const Registration& r) {
        // Each callback gets its own copy, so changes one makes do not reach the next. The route
        // table is not touched; a test that wants the route there adds it separately.
        RouteRow copy = row;
        r.onRoute(r.context, &copy, 0);  // MibParameterNotification
      });
}

int RecordingSystem::fireInterfaceChange(std::uint64_t luid) {
  // Interface registrations are called whatever family they asked for, with a row that names IPv4.
  return callBack([](const Registration& r) { return !r.route; },
                  [&](const Registration& r) {
                    InterfaceRow row{};
                    row.Family = kFamilyV4;
                    row.InterfaceLuid = luid;
                    r.onInterface(r.context, &row, 0);
                  });
}

int RecordingSystem::openTables() {
  std::lock_guard lock(mu);
  return tablesOut;
}

void RecordingSystem::failCall(const std::string& function, int nth, DWORD code) {
  std::lock_guard lock(mu);
  // nth counts from now: with two calls already made, nth 1 fails the third. Only that call fails,
  // and several can be planned for one function.
  faults[function][callCounts[function] + nth] = code;
}

std::vector<std::string> RecordingSystem::calls() {
  std::lock_guard lock(mu);
  return callLog;
}

void RecordingSystem::note(const std::string& entry) {
  std::lock_guard lock(mu);
  // Shares the log with the system calls, so a test can check its own events in order with them,
  // but does not affect the counts failCall() uses.
  callLog.push_back(entry);
}

void RecordingSystem::removeInterface(std::uint64_t luid) {
  std::lock_guard lock(mu);
  interfaces.erase(luid);
  std::erase_if(addressTable, [&](const auto& a) { return a.InterfaceLuid == luid; });
  std::erase_if(interfaceRows, [&](const auto& r) { return r.first.first == luid; });
}

std::optional<DWORD> RecordingSystem::fault(const std::string& function) {
  std::lock_guard lock(mu);
  callLog.push_back(function);
  // A call that is made to fail counts as well, so plans for later calls keep their numbers.
  const int n = ++callCounts[function];
  auto f = faults.find(function);
  if (f == faults.end()) return std::nullopt;
  auto it = f->second.find(n);
  if (it == f->second.end()) return std::nullopt;
  return it->second;
}

FakeNetsh FakeNetsh::install(const std::filesystem::path& root, std::filesystem::path fake) {
  namespace fs = std::filesystem;
  FakeNetsh f{root / "system32"};
  fs::create_directories(f.folder);
  if (fake.empty()) {
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    fake = fs::path(std::wstring(self, n)).parent_path() / "fake_netsh" / "netsh.exe";
  }
  fs::copy_file(fake, f.folder / "netsh.exe", fs::copy_options::overwrite_existing);
  for (const char* file : {"netsh.log", "netsh.probe", "netsh.inherited"}) fs::remove(f.folder / file);
  f.mode("ok");
  return f;
}

void FakeNetsh::mode(const std::string& m) const { std::ofstream(folder / "netsh.mode", std::ios::trunc) << m << "\n"; }

void FakeNetsh::probe(HANDLE handle) const {
  std::ofstream(folder / "netsh.probe", std::ios::trunc) << reinterpret_cast<std::uintptr_t>(handle) << "\n";
}

std::vector<std::string> FakeNetsh::inherited() const {
  std::vector<std::string> out;
  // Holds one "yes" or "no" for each run that found a probe file; with no such run the list is
  // empty.
  std::ifstream in(folder / "netsh.inherited");
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> FakeNetsh::runs() const {
  std::vector<std::string> out;
  std::ifstream log(folder / "netsh.log");
  // Each run is one line with its arguments joined by single spaces, so an argument containing a
  // space cannot be told from two.
  for (std::string line; std::getline(log, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

}  // namespace vardel::tunnel::testing
