#include "linux/dns_filter.h"

namespace vardel::linuxhost {

namespace {

constexpr const char* kOutputHook = "type filter hook output priority 0; policy accept;";

// Puts `chain` with the drop rule for every interface but `exempt` in place
// of either DNS chain, in one transaction: a block that was in place stays
// until the new one holds.
Status replaceDnsFilter(const char* chain, const std::string& exempt) {
  const std::string table = filterTable();
  const std::string commands =
      "add table " + table + "\n" + dropChainCommands(kConnectingChain, kOutputHook) +
      dropChainCommands(kTunnelChain, kOutputHook) + "add chain " + table + " " + chain + " { " + kOutputHook +
      " }\n" + "add rule " + table + " " + chain + " oifname != { " + exempt +
      " } meta l4proto { tcp, udp } th dport 53 counter drop\n";
  auto ok = runNft(commands);
  if (!ok) return fail(errorf("фильтр DNS: %w", ok.error()));
  return {};
}

}  // namespace

Status installConnectingDnsFilter() { return replaceDnsFilter(kConnectingChain, "\"lo\""); }

Status installDnsFilter(const std::string& tunnelInterface) {
  return replaceDnsFilter(kTunnelChain, "\"" + tunnelInterface + "\", \"lo\"");
}

Result<bool> removeConnectingDnsFilter() { return removeChains({kConnectingChain}); }

Result<bool> removeTunnelDnsFilter() { return removeChains({kTunnelChain}); }

Result<bool> removeDnsFilter() {
  auto listed = runNft(std::string("list tables inet"));
  if (!listed) return fail(listed.error());
  const std::string line = "table " + filterTable() + "\n";
  if (listed->find(line) == std::string::npos) return false;
  auto ok = runNft("delete table " + filterTable());
  if (!ok) return fail(ok.error());
  return true;
}

}  // namespace vardel::linuxhost
