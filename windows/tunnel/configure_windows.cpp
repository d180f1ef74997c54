#include "windows/tunnel/configure_windows.h"

#include <boost/asio/ip/address.hpp>
#include <utility>
#include <vector>

#include "windows/tunnel/netsh_windows.h"

namespace vardel::tunnel {

namespace ip = boost::asio::ip;

namespace {

Result<std::wstring> windowsSystemDirectory() {
  wchar_t path[MAX_PATH + 1];
  const UINT n = GetSystemDirectoryW(path, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return fail(systemError(n == 0 ? GetLastError() : ERROR_BUFFER_OVERFLOW));
  return std::wstring(path, n);
}

Status addAddress(const System& system, std::uint64_t luid, const char* text) {
  const auto address = ip::make_address(text);
  UnicastAddressRow row{};
  system.ip.InitializeUnicastIpAddressEntry(&row);
  row.Address = socketIP(address);
  row.InterfaceLuid = luid;
  row.PrefixOrigin = kOriginManual;
  row.SuffixOrigin = kOriginManual;
  row.OnLinkPrefixLength = address.is_v4() ? 32 : 128;
  row.DadState = kDadPreferred;
  return api("CreateUnicastIpAddressEntry", system.ip.CreateUnicastIpAddressEntry(&row));
}

// The adapter's interface row of `family` with our settings written back;
// false, with nothing written, when the adapter has no row of that family.
Result<bool> setInterface(const System& system, std::uint64_t luid, std::uint16_t family) {
  InterfaceRow row{};
  row.Family = family;
  row.InterfaceLuid = luid;
  if (const DWORD code = system.ip.GetIpInterfaceEntry(&row); code != 0) {
    // With IPv6 switched off (DisabledComponents) the adapter has no IPv6
    // row, or the machine no IPv6 stack at all.
    if (family == kFamilyV6 && (code == kNotFound || code == ERROR_NOT_SUPPORTED)) return false;
    return fail(systemError(code));
  }
  row.NlMtu = kAdapterMtu;
  row.UseAutomaticMetric = 0;
  row.Metric = kAdapterMetric;
  // Written before the addresses come, so that they are usable at once
  // instead of waiting out duplicate address detection.
  row.DadTransmits = 0;
  row.SitePrefixLength = 0;
  if (auto ok = api("SetIpInterfaceEntry", system.ip.SetIpInterfaceEntry(&row)); !ok) return fail(ok.error());
  return true;
}

}  // namespace

const System& realSystem() {
  static const System system{systemIpHelper(), systemDnsClient(), systemWfp(), windowsSystemDirectory};
  return system;
}

Result<Configured> configureDevice(const ContextPtr& ctx, const System& system, std::uint64_t luid) {
  Configured out;
  for (const std::uint16_t family : {kFamilyV4, kFamilyV6}) {
    auto present = setInterface(system, luid, family);
    if (!present) return fail(present.error());
    if (family == kFamilyV6) out.ipv6 = *present;
  }
  std::vector<const char*> addresses{kAdapterAddress4};
  if (out.ipv6) addresses.push_back(kAdapterAddress6);
  for (const char* address : addresses) {
    if (auto ok = addAddress(system, luid, address); !ok) return fail(ok.error());
  }
  std::uint32_t index = 0;
  if (auto ok = api("ConvertInterfaceLuidToIndex", system.ip.ConvertInterfaceLuidToIndex(&luid, &index)); !ok) {
    return fail(ok.error());
  }
  auto folder = system.systemDirectory();
  if (!folder) return fail(folder.error());
  const std::wstring netsh = *folder + L"\\netsh.exe";
  const std::string name = "name=" + std::to_string(index);
  std::vector<std::pair<const char*, const char*>> servers{{"ipv4", kAdapterDns4}};
  if (out.ipv6) servers.emplace_back("ipv6", kAdapterDns6);
  for (const auto& [family, server] : servers) {
    // register=none: the adapter's address is not registered in any DNS.
    auto run = runHidden(ctx, netsh,
                         {"interface", family, "set", "dnsservers", name, "source=static",
                          std::string("address=") + server, "register=none", "validate=no"});
    if (!run.result) return fail(errorf("настройка DNS: %w (%s)", run.result.error(), run.output));
  }
  return out;
}

void flushDNS(const System& system) { (void)system.dns.DnsFlushResolverCache(); }

}  // namespace vardel::tunnel
