// The DNS leak block: a chain in our nftables table ("inet vardel") that
// drops TCP and UDP to port 53 that would leave through any interface but
// the tunnel (loopback stays open: a local stub resolver forwards through
// the tunnel). While the run connects, before the tunnel exists, another
// chain takes its place that exempts loopback only. The block outside the
// tunnel (outside_filter.h) keeps chains of its own in the same table, so
// removing the table (the guardian after a killed run) clears everything.
#pragma once

#include <string>

#include "core/base/error.h"
#include "linux/nft.h"

namespace vardel::linuxhost {

inline constexpr const char* kConnectingChain = "dns_connecting";  // no exemption but loopback
inline constexpr const char* kTunnelChain = "dns";                  // the tunnel and loopback exempt

// Installs the connecting block in one transaction, in place of either DNS
// chain; the table's other chains stay.
Status installConnectingDnsFilter();
// Installs the tunnel's block in one transaction, in place of either DNS
// chain (the connecting block among them, with no moment unblocked).
Status installDnsFilter(const std::string& tunnelInterface);
// Removes the connecting block while it is in place; the tunnel's block,
// once in its place, stays. True when there was one to remove.
Result<bool> removeConnectingDnsFilter();
// Removes the tunnel's block. True when there was one to remove.
Result<bool> removeTunnelDnsFilter();
// Removes the whole table if it exists, whichever blocks it holds (what a
// killed run left). True when there was one.
Result<bool> removeDnsFilter();

}  // namespace vardel::linuxhost
