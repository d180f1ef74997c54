// Our nftables table ("inet vardel") through libnftables: one batch of
// commands is one transaction. The table holds one chain (or pair of
// chains) per block of a run, each made and removed on its own; the table
// goes with the last of them, so "no table" means "nothing blocked".
#pragma once

#include <initializer_list>
#include <string>

#include "core/base/error.h"

namespace vardel::linuxhost {

inline constexpr const char* kFilterTable = "vardel";

// "inet vardel".
std::string filterTable();
// Runs one batch of nft commands; the output, or nftables' own message.
Result<std::string> runNft(const std::string& commands);
// Commands that leave `chain` (a base chain of `definition`, such as "type
// filter hook output priority 0; policy accept;") absent whether it was
// there or not: within a batch, what follows makes it afresh.
std::string dropChainCommands(const std::string& chain, const std::string& definition);
// Removes the chains (their rules with them) in one transaction, then the
// table when no chain is left in it. False when the first chain was not
// there (nothing is removed then).
Result<bool> removeChains(std::initializer_list<const char*> chains, const std::string& extra = {});

}  // namespace vardel::linuxhost
