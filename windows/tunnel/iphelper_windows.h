// The IP Helper and DNS client calls of the tunnel, through one table of
// entry points per library so that tests can put fakes in their place.
// The rows are our own declarations of the system's layouts (checked
// below); the functions Wine lacks are looked up by name, since a single
// missing import would keep the whole program from loading there.
#pragma once

#ifndef _WIN32
#error "iphelper_windows.h is for Windows builds"
#endif

#include <windows.h>

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/system_error.h"

namespace vardel::tunnel {

inline constexpr std::uint16_t kFamilyV4 = 2;   // AF_INET
inline constexpr std::uint16_t kFamilyV6 = 23;  // AF_INET6
inline constexpr std::uint32_t kRouteProtocolNetMgmt = 3;  // MIB_IPPROTO_NETMGMT: a static route
inline constexpr DWORD kObjectAlreadyExists = 5010;      // ERROR_OBJECT_ALREADY_EXISTS
inline constexpr DWORD kNotFound = 1168;                 // ERROR_NOT_FOUND

// SOCKADDR_INET: the 28-byte union of an IPv4 and an IPv6 socket address.
struct alignas(4) SocketAddress {  // aligned as its IPv6 member (ULONG fields)
  std::uint16_t family;
  std::uint16_t port;     // network order
  std::uint8_t rest[24];  // union bytes 4..27: IPv4 address at 4..7; IPv6 flow 4..7, address 8..23, scope 24..27
};
static_assert(sizeof(SocketAddress) == 28 && alignof(SocketAddress) == 4);

// IP_ADDRESS_PREFIX
struct AddressPrefix {
  SocketAddress prefix;
  std::uint8_t length;
};
static_assert(sizeof(AddressPrefix) == 32);

// MIB_IPFORWARD_ROW2
struct RouteRow {
  std::uint64_t InterfaceLuid;
  std::uint32_t InterfaceIndex;
  AddressPrefix DestinationPrefix;
  SocketAddress NextHop;
  std::uint8_t SitePrefixLength;
  std::uint32_t ValidLifetime;
  std::uint32_t PreferredLifetime;
  std::uint32_t Metric;
  std::uint32_t Protocol;
  std::uint8_t Loopback;
  std::uint8_t AutoconfigureAddress;
  std::uint8_t Publish;
  std::uint8_t Immortal;
  std::uint32_t Age;
  std::uint32_t Origin;
};
static_assert(sizeof(RouteRow) == 104);
static_assert(offsetof(RouteRow, DestinationPrefix) == 12 && offsetof(RouteRow, NextHop) == 44 &&
              offsetof(RouteRow, SitePrefixLength) == 72 && offsetof(RouteRow, ValidLifetime) == 76 &&
              offsetof(RouteRow, Metric) == 84 && offsetof(RouteRow, Protocol) == 88 &&
              offsetof(RouteRow, Loopback) == 92 && offsetof(RouteRow, Immortal) == 95 &&
              offsetof(RouteRow, Age) == 96 && offsetof(RouteRow, Origin) == 100);

// MIB_UNICASTIPADDRESS_ROW
struct UnicastAddressRow {
  SocketAddress Address;
  std::uint64_t InterfaceLuid;
  std::uint32_t InterfaceIndex;
  std::uint32_t PrefixOrigin;
  std::uint32_t SuffixOrigin;
  std::uint32_t ValidLifetime;
  std::uint32_t PreferredLifetime;
  std::uint8_t OnLinkPrefixLength;
  std::uint8_t SkipAsSource;
  std::uint32_t DadState;
  std::uint32_t ScopeId;
  std::int64_t CreationTimeStamp;
};
static_assert(sizeof(UnicastAddressRow) == 80);
static_assert(offsetof(UnicastAddressRow, InterfaceLuid) == 32 && offsetof(UnicastAddressRow, PrefixOrigin) == 44 &&
              offsetof(UnicastAddressRow, OnLinkPrefixLength) == 60 && offsetof(UnicastAddressRow, DadState) == 64 &&
              offsetof(UnicastAddressRow, CreationTimeStamp) == 72);
inline constexpr std::uint32_t kOriginManual = 1;    // IpPrefixOriginManual, IpSuffixOriginManual
inline constexpr std::uint32_t kDadTentative = 1;    // IpDadStateTentative
inline constexpr std::uint32_t kDadPreferred = 4;    // IpDadStatePreferred

// MIB_IPINTERFACE_ROW
struct InterfaceRow {
  std::uint16_t Family;
  std::uint64_t InterfaceLuid;
  std::uint32_t InterfaceIndex;
  std::uint32_t MaxReassemblySize;
  std::uint64_t InterfaceIdentifier;
  std::uint32_t MinRouterAdvertisementInterval;
  std::uint32_t MaxRouterAdvertisementInterval;
  std::uint8_t AdvertisingEnabled;
  std::uint8_t ForwardingEnabled;
  std::uint8_t WeakHostSend;
  std::uint8_t WeakHostReceive;
  std::uint8_t UseAutomaticMetric;
  std::uint8_t UseNeighborUnreachabilityDetection;
  std::uint8_t ManagedAddressConfigurationSupported;
  std::uint8_t OtherStatefulConfigurationSupported;
  std::uint8_t AdvertiseDefaultRoute;
  std::uint32_t RouterDiscoveryBehavior;
  std::uint32_t DadTransmits;
  std::uint32_t BaseReachableTime;
  std::uint32_t RetransmitTime;
  std::uint32_t PathMtuDiscoveryTimeout;
  std::uint32_t LinkLocalAddressBehavior;
  std::uint32_t LinkLocalAddressTimeout;
  std::uint32_t ZoneIndices[16];
  std::uint32_t SitePrefixLength;
  std::uint32_t Metric;
  std::uint32_t NlMtu;
  std::uint8_t Connected;
  std::uint8_t SupportsWakeUpPatterns;
  std::uint8_t SupportsNeighborDiscovery;
  std::uint8_t SupportsRouterDiscovery;
  std::uint32_t ReachableTime;
  std::uint8_t TransmitOffload;
  std::uint8_t ReceiveOffload;
  std::uint8_t DisableDefaultRoutes;
};
static_assert(sizeof(InterfaceRow) == 168);
static_assert(offsetof(InterfaceRow, InterfaceLuid) == 8 && offsetof(InterfaceRow, UseAutomaticMetric) == 44 &&
              offsetof(InterfaceRow, RouterDiscoveryBehavior) == 52 && offsetof(InterfaceRow, DadTransmits) == 56 &&
              offsetof(InterfaceRow, ZoneIndices) == 80 && offsetof(InterfaceRow, SitePrefixLength) == 144 &&
              offsetof(InterfaceRow, Metric) == 148 && offsetof(InterfaceRow, NlMtu) == 152 &&
              offsetof(InterfaceRow, ReachableTime) == 160 && offsetof(InterfaceRow, DisableDefaultRoutes) == 166);

// MIB_IPFORWARD_TABLE2: the count, then the rows at their own alignment.
struct RouteTable {
  ULONG NumEntries;
  RouteRow Table[1];  // NumEntries of them
};
static_assert(offsetof(RouteTable, Table) == 8);

// The change callbacks of NotifyRouteChange2 and NotifyIpInterfaceChange;
// the last argument is the MIB_NOTIFICATION_TYPE.
using RouteChangeCallback = void(WINAPI*)(void* context, RouteRow* row, ULONG type);
using InterfaceChangeCallback = void(WINAPI*)(void* context, InterfaceRow* row, ULONG type);
inline constexpr std::uint16_t kFamilyAny = 0;  // AF_UNSPEC

// The entry points of "iphlpapi.dll".
struct IpHelper {
  void(WINAPI* InitializeIpForwardEntry)(RouteRow*);
  DWORD(WINAPI* CreateIpForwardEntry2)(const RouteRow*);
  DWORD(WINAPI* SetIpForwardEntry2)(const RouteRow*);
  DWORD(WINAPI* DeleteIpForwardEntry2)(const RouteRow*);
  DWORD(WINAPI* GetBestRoute2)(std::uint64_t* luid, std::uint32_t index, const SocketAddress* source,
                               const SocketAddress* destination, ULONG sortOptions, RouteRow* best,
                               SocketAddress* bestSource);
  void(WINAPI* InitializeUnicastIpAddressEntry)(UnicastAddressRow*);
  DWORD(WINAPI* CreateUnicastIpAddressEntry)(const UnicastAddressRow*);
  DWORD(WINAPI* GetIpInterfaceEntry)(InterfaceRow*);
  DWORD(WINAPI* SetIpInterfaceEntry)(InterfaceRow*);
  DWORD(WINAPI* ConvertInterfaceLuidToIndex)(const std::uint64_t* luid, std::uint32_t* index);
  DWORD(WINAPI* GetIpForwardTable2)(std::uint16_t family, RouteTable** table);
  void(WINAPI* FreeMibTable)(void* table);
  DWORD(WINAPI* NotifyRouteChange2)(std::uint16_t family, RouteChangeCallback callback, void* context,
                                    BOOLEAN initialNotification, HANDLE* handle);
  DWORD(WINAPI* NotifyIpInterfaceChange)(std::uint16_t family, InterfaceChangeCallback callback, void* context,
                                         BOOLEAN initialNotification, HANDLE* handle);
  // Waits for a callback of `handle` in progress: never call it from one.
  DWORD(WINAPI* CancelMibChangeNotify2)(HANDLE handle);
  // The route with the key of `row`, its lifetimes as they stand now.
  DWORD(WINAPI* GetIpForwardEntry2)(RouteRow* row);
};

// The entry point of "dnsapi.dll".
struct DnsClient {
  BOOL(WINAPI* DnsFlushResolverCache)();
};

// The system's tables; an entry the system lacks calls a stand-in that
// answers ERROR_PROC_NOT_FOUND (and does nothing for the void ones).
const IpHelper& systemIpHelper();
const DnsClient& systemDnsClient();

// The result code of the IP Helper function `name`: no error for 0, else
// "<name>: <system message>" wrapping the number.
Status api(std::string_view name, DWORD code);

// True when `error` or an error it wraps is the Windows error `code`.
bool errorCode(const Error& error, DWORD code);
bool errorCode(const Status& status, DWORD code);

// The socket address of `bytes` (4 bytes, or 16 of which an IPv4-mapped
// form counts as IPv4), port 0; any other length gives an all-zero IPv6
// address.
SocketAddress socketIP(std::string_view bytes);
SocketAddress socketIP(const boost::asio::ip::address& address);

// A static route row: InitializeIpForwardEntry's defaults with metric 0,
// protocol NETMGMT and no flags. Callers set destination, interface and
// next hop.
RouteRow initializeRoute(const IpHelper& ip);

// Loads `name` from the system directory only.
HMODULE loadSystemLibrary(const wchar_t* name);

// The entry `name` of `module`, or `fallback` when either is missing.
template <class F>
F entryOr(HMODULE module, const char* name, F fallback) {
  auto* found = module ? GetProcAddress(module, name) : nullptr;
  return found ? reinterpret_cast<F>(reinterpret_cast<void*>(found)) : fallback;
}

}  // namespace vardel::tunnel
