// What the Yggdrasil overlay's addresses and peer URIs look like, shared by
// the profile rules, the session settings and peer preparation.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace vardel {

inline constexpr std::size_t kMaxPeerUriBytes = 2048;

// True when the address lies in the overlay's 200::/7 (first byte 0x02 or
// 0x03).
inline bool inOverlayRange(std::span<const std::uint8_t, 16> address) { return (address[0] & 0xfe) == 0x02; }

enum class PeerUriFault {
  None,
  // Longer than kMaxPeerUriBytes, not an RFC 3986 URI, a scheme other than
  // tcp, tls or quic (any case), no host, user information or a fragment.
  Malformed,
  // Port text that is not all digits.
  PortNotNumber,
  // No port, an empty one, 0 or above 65535.
  PortOutOfRange,
};

// The first fault of a peer URI, in the order above. A path and a query
// are allowed.
PeerUriFault checkPeerUri(std::string_view uri);

}  // namespace vardel
