#include "windows/tunnel/iphelper_windows.h"

#include <array>
#include <cstring>

namespace vardel::tunnel {

namespace {

void WINAPI missingInit(RouteRow*) {}
void WINAPI missingInitAddress(UnicastAddressRow*) {}
DWORD WINAPI missingRoute(const RouteRow*) { return ERROR_PROC_NOT_FOUND; }
DWORD WINAPI missingBest(std::uint64_t*, std::uint32_t, const SocketAddress*, const SocketAddress*, ULONG, RouteRow*,
                         SocketAddress*) {
  return ERROR_PROC_NOT_FOUND;
}
DWORD WINAPI missingAddress(const UnicastAddressRow*) { return ERROR_PROC_NOT_FOUND; }
DWORD WINAPI missingInterface(InterfaceRow*) { return ERROR_PROC_NOT_FOUND; }
DWORD WINAPI missingGetRoute(RouteRow*) { return ERROR_PROC_NOT_FOUND; }
DWORD WINAPI missingIndex(const std::uint64_t*, std::uint32_t*) { return ERROR_PROC_NOT_FOUND; }
DWORD WINAPI missingTable(std::uint16_t, RouteTable**) { return ERROR_PROC_NOT_FOUND; }
void WINAPI missingFree(void*) {}
// The output handle is not written, so it keeps the value the caller gave it.
DWORD WINAPI missingRouteNotify(std::uint16_t, RouteChangeCallback, void*, BOOLEAN, HANDLE*) {
  return ERROR_PROC_NOT_FOUND;
}
DWORD WINAPI missingInterfaceNotify(std::uint16_t, InterfaceChangeCallback, void*, BOOLEAN, HANDLE*) {
  return ERROR_PROC_NOT_FOUND;
}
DWORD WINAPI missingCancel(HANDLE) { return ERROR_PROC_NOT_FOUND; }
// FALSE means failure here, while for the DWORD functions above 0 means success.
BOOL WINAPI missingFlush() { return FALSE; }

}  // namespace

// A failed load gives null, which entryOr turns into the fallback. The module is not freed, so
// entry points taken from it stay valid.
HMODULE loadSystemLibrary(const wchar_t* name) { return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32); }

const IpHelper& systemIpHelper() {
  // A function-local static is initialised once even when several threads make the first call
  // together.
  static const IpHelper table = [] {
    HMODULE m = loadSystemLibrary(L"iphlpapi.dll");
    IpHelper t{};
    t.InitializeIpForwardEntry = entryOr(m, "InitializeIpForwardEntry", &missingInit);
    t.CreateIpForwardEntry2 = entryOr(m, "CreateIpForwardEntry2", &missingRoute);
    t.SetIpForwardEntry2 = entryOr(m, "SetIpForwardEntry2", &missingRoute);
    t.DeleteIpForwardEntry2 = entryOr(m, "DeleteIpForwardEntry2", &missingRoute);
    t.GetBestRoute2 = entryOr(m, "GetBestRoute2", &missingBest);
    t.InitializeUnicastIpAddressEntry = entryOr(m, "InitializeUnicastIpAddressEntry", &missingInitAddress);
    t.CreateUnicastIpAddressEntry = entryOr(m, "CreateUnicastIpAddressEntry", &missingAddress);
    t.GetIpInterfaceEntry = entryOr(m, "GetIpInterfaceEntry", &missingInterface);
    t.SetIpInterfaceEntry = entryOr(m, "SetIpInterfaceEntry", &missingInterface);
    t.ConvertInterfaceLuidToIndex = entryOr(m, "ConvertInterfaceLuidToIndex", &missingIndex);
    t.GetIpForwardTable2 = entryOr(m, "GetIpForwardTable2", &missingTable);
    t.FreeMibTable = entryOr(m, "FreeMibTable", &missingFree);
    t.NotifyRouteChange2 = entryOr(m, "NotifyRouteChange2", &missingRouteNotify);
    t.NotifyIpInterfaceChange = entryOr(m, "NotifyIpInterfaceChange", &missingInterfaceNotify);
    t.CancelMibChangeNotify2 = entryOr(m, "CancelMibChangeNotify2", &missingCancel);
    t.GetIpForwardEntry2 = entryOr(m, "GetIpForwardEntry2", &missingGetRoute);
    return t;
  }();
  return table;
}

const DnsClient& systemDnsClient() {
  static const DnsClient table = [] {
    DnsClient t{};
    t.DnsFlushResolverCache = entryOr(loadSystemLibrary(L"dnsapi.dll"), "DnsFlushResolverCache", &missingFlush);
    return t;
  }();
  return table;
}

Status api(std::string_view name, DWORD code) {
  if (code == 0) return {};
  // The code is wrapped with %w rather than only printed, so a caller can still test for it: after
  // api(name, 5010), errorCode(status, kObjectAlreadyExists) is true.
  return fail(errorf("%s: %w", name, systemError(code)));
}

bool errorCode(const Error& error, DWORD code) {
  return error.has(ErrorCode{ErrorKind::System, static_cast<std::int64_t>(code)});
}

// A status without an error matches no code, not even 0; error() is read only after that test.
bool errorCode(const Status& status, DWORD code) { return !status && errorCode(status.error(), code); }

SocketAddress socketIP(std::string_view bytes) {
  SocketAddress out{};
  static constexpr std::array<std::uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (bytes.size() == 16 && std::memcmp(bytes.data(), kMapped.data(), kMapped.size()) == 0) bytes.remove_prefix(12);
  if (bytes.size() == 4) {
    out.family = kFamilyV4;
    std::memcpy(out.rest, bytes.data(), 4);  // union bytes 4..7
    return out;
  }
  out.family = kFamilyV6;
  if (bytes.size() == 16) std::memcpy(out.rest + 4, bytes.data(), 16);  // union bytes 8..23
  return out;
}

SocketAddress socketIP(const boost::asio::ip::address& address) {
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    return socketIP(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  // A mapped address held as IPv6 still comes out as IPv4, since the byte form decides the family.
  const auto b = address.to_v6().to_bytes();
  return socketIP(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

RouteRow initializeRoute(const IpHelper& ip) {
  RouteRow row{};
  // This must come before the assignments, because it writes the system's defaults over the row;
  // the lifetimes it sets are kept.
  ip.InitializeIpForwardEntry(&row);
  row.Loopback = 0;
  row.AutoconfigureAddress = 0;
  row.Publish = 0;
  row.Immortal = 0;
  row.SitePrefixLength = 0;
  row.Metric = 0;
  row.Protocol = kRouteProtocolNetMgmt;
  return row;
}

}  // namespace vardel::tunnel
