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

}  // namespace

Status installDnsFilter(const std::string& tunnelInterface) {
  const std::string table = std::string("inet ") + kFilterTable;
  // "add" then "delete" empties a table left over by a killed run, in the
  // same transaction as the new one.
  const std::string commands =
      "add table " + table + "\n" +
      "delete table " + table + "\n" +
      "add table " + table + "\n" +
      "add chain " + table + " dns { type filter hook output priority 0; policy accept; }\n" +
      "add rule " + table + " dns oifname != { \"" + tunnelInterface +
      "\", \"lo\" } meta l4proto { tcp, udp } th dport 53 counter drop\n";
  auto ok = runNft(commands);
  if (!ok) return fail(errorf("фильтр DNS: %w", ok.error()));
  return {};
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
