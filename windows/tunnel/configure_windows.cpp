#include "windows/tunnel/configure_windows.h"

#include <boost/asio/ip/address.hpp>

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

Status setInterface(const System& system, std::uint64_t luid, std::uint16_t family) {
  InterfaceRow row{};
  row.Family = family;
  row.InterfaceLuid = luid;
  if (const DWORD code = system.ip.GetIpInterfaceEntry(&row); code != 0) return fail(systemError(code));
  row.NlMtu = kAdapterMtu;
  row.UseAutomaticMetric = 0;
  row.Metric = kAdapterMetric;
  row.DadTransmits = 0;
  row.SitePrefixLength = 0;
  return api("SetIpInterfaceEntry", system.ip.SetIpInterfaceEntry(&row));
}

}  // namespace

const System& realSystem() {
  static const System system{systemIpHelper(), systemDnsClient(), systemWfp(), windowsSystemDirectory};
  return system;
}

Status configureDevice(const ContextPtr& ctx, const System& system, std::uint64_t luid) {
  for (const char* address : {kAdapterAddress4, kAdapterAddress6}) {
    if (auto ok = addAddress(system, luid, address); !ok) return ok;
  }
  for (const std::uint16_t family : {kFamilyV4, kFamilyV6}) {
    if (auto ok = setInterface(system, luid, family); !ok) return ok;
  }
  std::uint32_t index = 0;
  if (auto ok = api("ConvertInterfaceLuidToIndex", system.ip.ConvertInterfaceLuidToIndex(&luid, &index)); !ok) {
    return ok;
  }
  auto folder = system.systemDirectory();
  if (!folder) return fail(folder.error());
  const std::wstring netsh = *folder + L"\\netsh.exe";
  const std::string name = "name=" + std::to_string(index);
  for (const auto& [family, server] : {std::pair{"ipv4", kAdapterDns4}, std::pair{"ipv6", kAdapterDns6}}) {
    auto run = runHidden(ctx, netsh,
                         {"interface", family, "set", "dnsservers", name, "source=static",
                          std::string("address=") + server, "validate=no"});
    if (!run.result) return fail(errorf("настройка DNS: %w (%s)", run.result.error(), run.output));
  }
  return {};
}

void flushDNS(const System& system) { (void)system.dns.DnsFlushResolverCache(); }

}  // namespace vardel::tunnel
