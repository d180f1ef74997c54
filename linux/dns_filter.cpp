#include "linux/dns_filter.h"

#include <nftables/libnftables.h>

#include <cstring>
#include <memory>

namespace vardel::linuxhost {

namespace {

struct NftFree {
  void operator()(nft_ctx* c) const { nft_ctx_free(c); }
};

// Runs one batch of nft commands (one transaction); the error text is
// nftables' own message.
Result<std::string> runNft(const std::string& commands) {
  std::unique_ptr<nft_ctx, NftFree> ctx(nft_ctx_new(NFT_CTX_DEFAULT));
  if (!ctx) return fail("nftables: nft_ctx_new failed");
  nft_ctx_buffer_output(ctx.get());
  nft_ctx_buffer_error(ctx.get());
  if (nft_run_cmd_from_buffer(ctx.get(), commands.c_str()) != 0) {
    std::string text = nft_ctx_get_error_buffer(ctx.get());
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return fail(errorf("nftables: %s", text.empty() ? std::string("command failed") : text));
  }
  return std::string(nft_ctx_get_output_buffer(ctx.get()));
}

// Puts `chain` with the drop rule for every interface but `exempt` in place
// of any table of ours, in one transaction: "add" then "delete" also empties
// a table left over by a killed run, and a block that was in place stays
// until the new one holds.
Status replaceDnsFilter(const char* chain, const std::string& exempt) {
  const std::string table = std::string("inet ") + kFilterTable;
  const std::string commands =
      "add table " + table + "\n" +
      "delete table " + table + "\n" +
      "add table " + table + "\n" +
      "add chain " + table + " " + chain + " { type filter hook output priority 0; policy accept; }\n" +
      "add rule " + table + " " + chain + " oifname != { " + exempt +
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

Result<bool> removeConnectingDnsFilter() {
  auto listed = runNft(std::string("list chains inet"));
  if (!listed) return fail(listed.error());
  const std::string ours = std::string("table inet ") + kFilterTable + " {\n\tchain " + kConnectingChain + " {";
  if (listed->find(ours) == std::string::npos) return false;
  // The flush fails when the chain is gone meanwhile, which aborts the
  // whole transaction: a block that replaced it stays.
  auto ok = runNft(std::string("flush chain inet ") + kFilterTable + " " + kConnectingChain + "\n" +
                   "delete table inet " + kFilterTable + "\n");
  if (!ok) return fail(ok.error());
  return true;
}

Result<bool> removeDnsFilter() {
  auto listed = runNft(std::string("list tables inet"));
  if (!listed) return fail(listed.error());
  const std::string line = std::string("table inet ") + kFilterTable + "\n";
  if (listed->find(line) == std::string::npos) return false;
  auto ok = runNft(std::string("delete table inet ") + kFilterTable);
  if (!ok) return fail(ok.error());
  return true;
}

}  // namespace vardel::linuxhost
