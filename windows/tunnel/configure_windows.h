// The system the Windows tunnel changes, as one set of tables (real by
// default, fakes in tests), and the one-time configuration of a fresh
// adapter: its two host addresses, MTU and metric for both families, and
// its DNS servers through netsh.
#pragma once

#ifndef _WIN32
#error "configure_windows.h is for Windows builds"
#endif

#include <functional>
#include <string>

#include "core/base/context.h"
#include "core/base/error.h"
#include "windows/tunnel/dns_windows.h"
#include "windows/tunnel/iphelper_windows.h"

namespace vardel::tunnel {

inline constexpr const char* kAdapterAddress4 = "172.30.255.1";
inline constexpr const char* kAdapterAddress6 = "fdfe:7661:7200::1";
inline constexpr const char* kAdapterDns4 = "1.1.1.1";
inline constexpr const char* kAdapterDns6 = "2606:4700:4700::1111";
inline constexpr std::uint32_t kAdapterMtu = 1400;
inline constexpr std::uint32_t kAdapterMetric = 1;

struct System {
  IpHelper ip;
  DnsClient dns;
  Wfp wfp;
  // The folder netsh.exe is run from: the Windows system directory.
  std::function<Result<std::wstring>()> systemDirectory;
};
const System& realSystem();

struct Configured {
  // False when the adapter has no IPv6 interface row (IPv6 switched off on
  // the machine): its IPv6 address, settings and DNS server were skipped.
  bool ipv6 = true;
};

// Interface settings (both families, before any address, so that duplicate
// address detection is off by then), addresses and DNS servers of the
// adapter `luid`; every IPv6 step is skipped when the adapter has no IPv6
// row. `ctx` bounds the netsh runs. Stops at the first failure and undoes
// nothing: all of it goes with the adapter.
Result<Configured> configureDevice(const ContextPtr& ctx, const System& system, std::uint64_t luid);

// DnsFlushResolverCache; its outcome is of no use to anyone.
void flushDNS(const System& system);

}  // namespace vardel::tunnel
