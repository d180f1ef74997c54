/*
 * Each batch runs in a libnftables context of its own, so no state passes from one call to the
 * next. Text goes in, and either the listing or the error text comes back as a string.
 * removeChains builds on this: it lists the table, runs one transaction of flushes and deletes,
 * then lists again to decide whether the table itself can go.
 */
#include "linux/nft.h"

#include <nftables/libnftables.h>

#include <memory>

namespace vardel::linuxhost {

namespace {

struct NftFree {
  void operator()(nft_ctx* c) const { nft_ctx_free(c); }
};

// True when the table is there and holds no chain.
Result<bool> tableEmpty() {
  auto listed = runNft("list table " + filterTable());
  if (!listed) return false;  // gone already
  return listed->find("\tchain ") == std::string::npos;
}

}  // namespace

std::string filterTable() { return std::string("inet ") + kFilterTable; }

Result<std::string> runNft(const std::string& commands) {
  std::unique_ptr<nft_ctx, NftFree> ctx(nft_ctx_new(NFT_CTX_DEFAULT));
  if (!ctx) return fail("nftables: nft_ctx_new failed");
  // Both buffers must be on before the command runs, otherwise libnftables prints to stdout and
  // stderr and the strings read below stay empty.
  nft_ctx_buffer_output(ctx.get());
  nft_ctx_buffer_error(ctx.get());
  if (nft_run_cmd_from_buffer(ctx.get(), commands.c_str()) != 0) {
    std::string text = nft_ctx_get_error_buffer(ctx.get());
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return fail(errorf("nftables: %s", text.empty() ? std::string("command failed") : text));
  }
  return std::string(nft_ctx_get_output_buffer(ctx.get()));
}

// The add gives the flush and delete a target even when the chain was missing. The flush comes
// before the delete because nft refuses to delete a chain that still has rules.
std::string dropChainCommands(const std::string& chain, const std::string& definition) {
  const std::string name = filterTable() + " " + chain;
  return "add chain " + name + " { " + definition + " }\n" + "flush chain " + name + "\n" + "delete chain " + name +
         "\n";
}

Result<bool> removeChains(std::initializer_list<const char*> chains, const std::string& extra) {
  // The flush fails when the first chain is gone, which aborts the whole
  // transaction: a block that replaced it stays.
  std::string commands;
  for (const char* chain : chains) commands += "flush chain " + filterTable() + " " + chain + "\n";
  for (const char* chain : chains) commands += "delete chain " + filterTable() + " " + chain + "\n";
  commands += extra;
  auto listed = runNft("list table " + filterTable());
  if (!listed) return false;  // no table, no chain
  // The trailing " {" makes the name match whole: looking for "outside" does not hit "chain
  // outside_in {". The list must not be empty, since its first name is read here.
  if (listed->find(std::string("\tchain ") + *chains.begin() + " {") == std::string::npos) return false;
  if (auto ok = runNft(commands); !ok) return fail(ok.error());
  if (auto empty = tableEmpty(); empty && *empty) (void)runNft("delete table " + filterTable());
  return true;
}

}  // namespace vardel::linuxhost
