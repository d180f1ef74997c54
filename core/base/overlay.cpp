#include "core/base/overlay.h"

#include <boost/url/parse.hpp>

#include "core/base/ascii.h"

namespace vardel {

PeerUriFault checkPeerUri(std::string_view text) {
  if (text.size() > kMaxPeerUriBytes) return PeerUriFault::Malformed;
  auto parsed = boost::urls::parse_uri(boost::urls::string_view(text.data(), text.size()));
  if (!parsed) return PeerUriFault::Malformed;
  const auto& uri = *parsed;
  const auto scheme = uri.scheme();
  const std::string_view schemeText(scheme.data(), scheme.size());
  if (!equalFoldAscii(schemeText, "tcp") && !equalFoldAscii(schemeText, "tls") &&
      !equalFoldAscii(schemeText, "quic")) {
    return PeerUriFault::Malformed;
  }
  // Without "//" there is no authority, hence no host.
  if (!uri.has_authority() || uri.encoded_host_address().empty()) return PeerUriFault::Malformed;
  if (uri.has_userinfo() || uri.has_fragment()) return PeerUriFault::Malformed;
  // After an authority only an empty path or one starting with "/" is
  // RFC 3986. Boost.URL 1.81 lets "tcp://host:abc" through as port "" and
  // path "abc".
  const auto path = uri.encoded_path();
  if (!path.empty() && path.front() != '/') return PeerUriFault::PortNotNumber;

  const auto port = uri.port();  // *DIGIT by the grammar
  std::uint32_t value = 0;
  for (const char c : port) {
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return PeerUriFault::PortOutOfRange;
  }
  if (!uri.has_port() || port.empty() || value == 0) return PeerUriFault::PortOutOfRange;
  return PeerUriFault::None;
}

}  // namespace vardel
