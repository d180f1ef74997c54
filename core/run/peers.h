// Peer preparation: every peer URI of the profile is resolved, unusable
// addresses are dropped, and each address that has a route outside the
// tunnel becomes a peer URI naming it literally, with a bypass route for it.
// The overlay node then dials only addresses whose routes the run keeps.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/run/platform.h"

namespace vardel::run {

inline constexpr std::size_t kMaxPreparedPeers = 16;
inline constexpr std::string_view kNoUsablePeer =
    "не удалось найти доступный адрес пиров; проверьте интернет и список пиров";

// False for addresses the node must not dial through a bypass route:
// unspecified, loopback, multicast, with a zone, or in the overlay's own
// 200::/7. Expects an IPv4-mapped address already unmapped.
bool usablePeerAddress(const boost::asio::ip::address& address);

// `uri` with its host replaced by `address` (IPv6 in brackets) and its port
// text kept. A tls URI whose host is a name gains "sni" = that name unless it
// has a non-empty one, and its query is re-encoded with sorted keys; any
// other URI keeps its query as it is.
Result<std::string> rewritePeer(std::string_view uri, const boost::asio::ip::address& address);

// Resolves each URI with the platform's resolver (bounded by `ctx`) and
// returns at most 16 rewritten URIs in order; each distinct address is
// recorded once in `bypasses`. Failed lookups and unusable or unroutable
// addresses are skipped silently; nothing at all gives kNoUsablePeer.
Result<std::vector<std::string>> preparePeers(const ContextPtr& ctx, const std::vector<std::string>& uris,
                                              Platform& platform, Bypasses& bypasses);

// What the kill switch lets through for the node: the address, port and
// transport (UDP for quic, else TCP) of each prepared URI, each once; a URI
// that does not name an address literally is left out (the node could not
// dial it through a bypass route either).
std::vector<PeerEndpoint> peerEndpoints(const std::vector<std::string>& prepared);

}  // namespace vardel::run
