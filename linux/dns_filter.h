// The DNS leak block: an nftables table of our own ("inet vardel") whose
// output chain drops TCP and UDP to port 53 that would leave through any
// interface but the tunnel (loopback stays open: a local stub resolver
// forwards through the tunnel). While the run connects, before the tunnel
// exists, the same table holds another chain that exempts loopback only.
// One table for both, so removing it (the guardian after a killed run)
// clears whichever is in place. Made and removed through libnftables.
#pragma once

#include <string>

#include "core/base/error.h"

namespace vardel::linuxhost {

inline constexpr const char* kFilterTable = "vardel";
inline constexpr const char* kConnectingChain = "dns_connecting";  // no exemption but loopback
inline constexpr const char* kTunnelChain = "dns";                  // the tunnel and loopback exempt

// Installs the connecting block in one transaction, replacing any table of
// that name.
Status installConnectingDnsFilter();
// Installs the tunnel's block in one transaction, replacing any table of
// that name (the connecting block among them, with no moment unblocked).
Status installDnsFilter(const std::string& tunnelInterface);
// Removes the table while it holds the connecting block; the tunnel's
// block, once in its place, stays. True when there was one to remove.
Result<bool> removeConnectingDnsFilter();
// Removes the table if it exists, whichever block it holds. True when there
// was one.
Result<bool> removeDnsFilter();

}  // namespace vardel::linuxhost
