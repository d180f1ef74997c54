// The block outside the tunnel: two chains in our nftables table, on the
// output and input hooks, that drop every packet but those of loopback, of
// the interfaces in the table's set "tunnels" (the adapter, once permitted),
// of the node's links to its peers (address, port and transport), DHCP v4
// and v6, IPv6 neighbour discovery, router solicitation and multicast
// listener reports, and, when allowed, the local network (private and
// link-local ranges, unique-local IPv6, link multicast). DNS (TCP and UDP
// to 53 and 853) outside the tunnel is dropped even towards the local
// network.
#pragma once

#include <string>

#include "core/base/error.h"
#include "core/run/platform.h"
#include "linux/nft.h"

namespace vardel::linuxhost {

inline constexpr const char* kOutsideChain = "outside";        // output
inline constexpr const char* kOutsideInChain = "outside_in";   // input
inline constexpr const char* kTunnelSet = "tunnels";           // interfaces let through

// The nft commands of the block (for its checks and for messages).
std::string outsideFilterCommands(const run::OutsidePermits& permits);
// Installs the block in one transaction, in place of an earlier one (the
// tunnels it let through are forgotten); the DNS chains stay.
Status installOutsideFilter(const run::OutsidePermits& permits);
// Removes the block; the table goes if nothing else is in it. True when it
// was there.
Result<bool> removeOutsideFilter();
// Lets everything through `interface` past the block, and takes it back.
Status permitInterface(const std::string& interface);
Status unpermitInterface(const std::string& interface);

}  // namespace vardel::linuxhost
