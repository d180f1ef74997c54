// The DNS leak block: an nftables table of our own ("inet vardel") whose
// output chain drops TCP and UDP to port 53 that would leave through any
// interface but the tunnel (loopback stays open: a local stub resolver
// forwards through the tunnel). Made and removed through libnftables.
#pragma once

#include <string>

#include "core/base/error.h"

namespace vardel::linuxhost {

inline constexpr const char* kFilterTable = "vardel";

// Installs the table in one transaction, replacing any table of that name.
Status installDnsFilter(const std::string& tunnelInterface);
// Removes the table if it exists. True when there was one.
Result<bool> removeDnsFilter();

}  // namespace vardel::linuxhost
