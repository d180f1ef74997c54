/*
 * Builds the whole block as text and hands it to runNft as one transaction, so there is no moment
 * with half of the rules in place. Both chains have policy drop and consist of accept rules tried
 * from top to bottom, which makes the order of the lines part of the meaning. Tunnel interfaces
 * are not written into the rules: the rules refer to a set, and permitInterface and
 * unpermitInterface change that set later without touching the chains. An accept ends only its own
 * chain, so another chain on the same hook can still drop the packet.
 */
#include "linux/outside_filter.h"

namespace vardel::linuxhost {

namespace {

constexpr const char* kOutputDrop = "type filter hook output priority 0; policy drop;";
constexpr const char* kInputDrop = "type filter hook input priority 0; policy drop;";
constexpr const char* kLan4 = "10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16";
constexpr const char* kLan6 = "fe80::/10, fc00::/7";
// Multicast that stays on the link: the local control block and SSDP; in
// IPv6 the link-local scope.
constexpr const char* kLinkMulticast4 = "224.0.0.0/24, 239.255.255.250, 255.255.255.255";
constexpr const char* kLinkMulticast6 = "ff02::/16";

std::string quoted(const std::string& interface) { return "\"" + interface + "\""; }

}  // namespace

std::string outsideFilterCommands(const run::OutsidePermits& permits) {
  const std::string table = filterTable();
  const std::string out = "add rule " + table + " " + kOutsideChain + " ";
  const std::string in = "add rule " + table + " " + kOutsideInChain + " ";
  // The chains go before the set because their rules refer to it, and nftables does not delete a
  // set in use. Adding, deleting and adding the set again leaves it empty whether or not it
  // existed. The chains are then made anew, before the rules that need them.
  std::string c = "add table " + table + "\n" + dropChainCommands(kOutsideChain, kOutputDrop) +
                  dropChainCommands(kOutsideInChain, kInputDrop) + "add set " + table + " " + kTunnelSet +
                  " { type ifname; }\n" + "delete set " + table + " " + kTunnelSet + "\n" + "add set " + table +
                  " " + kTunnelSet + " { type ifname; }\n" + "add chain " + table + " " + kOutsideChain + " { " +
                  kOutputDrop + " }\n" + "add chain " + table + " " + kOutsideInChain + " { " + kInputDrop + " }\n";

  c += out + "oifname \"lo\" accept\n";
  c += in + "iifname \"lo\" accept\n";
  c += out + "oifname @" + kTunnelSet + " accept\n";
  c += in + "iifname @" + kTunnelSet + " accept\n";
  // Each peer gets a mirrored pair without connection tracking: a UDP peer on port 443 gives "udp
  // dport 443" on output and "udp sport 443" on input. These rules stand above the DNS drop, so a
  // peer that listens on 53 or 853 stays reachable.
  for (const auto& peer : permits.peers) {
    const std::string family = peer.address.is_v4() ? "ip" : "ip6";
    const std::string proto = peer.udp ? "udp" : "tcp";
    const std::string port = std::to_string(peer.port);
    c += out + family + " daddr " + peer.address.to_string() + " " + proto + " dport " + port + " accept\n";
    c += in + family + " saddr " + peer.address.to_string() + " " + proto + " sport " + port + " accept\n";
  }
  // What keeps the physical link up: addresses from DHCP, neighbours and
  // routers in IPv6, and the errors about the flows let through (path MTU).
  c += out + "udp sport 68 udp dport 67 accept\n";
  c += in + "udp sport 67 udp dport 68 accept\n";
  c += out + "udp sport 546 udp dport 547 accept\n";
  c += in + "udp sport 547 udp dport 546 accept\n";
  c += out +
       "icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert, mld-listener-report, "
       "mld2-listener-report } accept\n";
  c += in +
       "icmpv6 type { nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, nd-redirect, mld-listener-query } "
       "accept\n";
  // Only errors that conntrack ties to a known flow pass; an unsolicited echo request is not
  // "related" and falls through to the drop.
  c += in + "meta l4proto { icmp, ipv6-icmp } ct state related accept\n";
  // This has to stay above the local network rules: a query to a resolver in a private range would
  // otherwise match their accept first.
  c += out + "meta l4proto { tcp, udp } th dport { 53, 853 } counter drop\n";
  if (permits.allowLan) {
    c += out + "ip daddr { " + kLan4 + ", " + kLinkMulticast4 + " } accept\n";
    c += out + "ip6 daddr { " + kLan6 + ", " + kLinkMulticast6 + " } accept\n";
    // The multicast ranges are missing on input because these rules match the source, and a
    // multicast address is never a source.
    c += in + "ip saddr { " + kLan4 + " } accept\n";
    c += in + "ip6 saddr { " + kLan6 + " } accept\n";
  }
  // The policy would drop these packets anyway; the explicit rule adds a counter of what was
  // blocked.
  c += out + "counter drop\n";
  c += in + "counter drop\n";
  return c;
}

Status installOutsideFilter(const run::OutsidePermits& permits) {
  auto ok = runNft(outsideFilterCommands(permits));
  if (!ok) return fail(errorf("блокировка вне туннеля: %w", ok.error()));
  return {};
}

Result<bool> removeOutsideFilter() {
  // The set's deletion is passed as the extra command, which runs after the chains are deleted and
  // nothing refers to the set any longer. Left behind, it would not keep the table alive, since
  // only chains are looked for there.
  return removeChains({kOutsideChain, kOutsideInChain}, "delete set " + filterTable() + " " + kTunnelSet + "\n");
}

Status permitInterface(const std::string& interface) {
  // Fails when the block is not installed, because the set exists only along with it. Reinstalling
  // the block empties the set, so the interface has to be permitted again afterwards.
  auto ok = runNft("add element " + filterTable() + " " + kTunnelSet + " { " + quoted(interface) + " }\n");
  if (!ok) return fail(errorf("блокировка вне туннеля: %w", ok.error()));
  return {};
}

Status unpermitInterface(const std::string& interface) {
  auto ok = runNft("delete element " + filterTable() + " " + kTunnelSet + " { " + quoted(interface) + " }\n");
  if (!ok) return fail(ok.error());
  return {};
}

}  // namespace vardel::linuxhost
