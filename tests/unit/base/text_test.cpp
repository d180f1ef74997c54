// ASCII case folding, hexadecimal digits, the overlay's address range and
// the shape of a peer URI.
#include <gtest/gtest.h>

#include <array>

#include "core/base/ascii.h"
#include "core/base/overlay.h"

namespace vardel {
namespace {

TEST(Ascii, FoldsOnlyAsciiLetters) {
  EXPECT_TRUE(equalFoldAscii("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(equalFoldAscii("host", "hos"));
  EXPECT_FALSE(equalFoldAscii("\xc3\x89", "\xc3\xa9"));  // É and é are not ASCII
  // "[" is 0x5b and "{" is 0x7b: they differ by 0x20, just as the two cases of a letter do. So do
  // the last bytes above, 0x89 and 0xa9. Folding by that bit without checking for a letter would
  // match both pairs.
  EXPECT_FALSE(equalFoldAscii("[", "{"));
}

TEST(Ascii, DecodeHex) {
  EXPECT_EQ(decodeHex("00ABff"), (std::vector<std::uint8_t>{0x00, 0xab, 0xff}));
  // Empty input succeeds with no bytes, unlike the nullopt for an odd number of digits or a
  // character that is not hexadecimal.
  EXPECT_EQ(decodeHex(""), std::vector<std::uint8_t>{});
  EXPECT_FALSE(decodeHex("0").has_value());
  EXPECT_FALSE(decodeHex("0g").has_value());
}

TEST(Overlay, AddressRangeIs200Slash7) {
  for (const std::uint8_t first : {0x02, 0x03}) {
    EXPECT_TRUE(inOverlayRange(std::array<std::uint8_t, 16>{first})) << int(first);
  }
  // A /7 fixes the top seven bits, which leaves only 0x02 and 0x03; 0x01 and 0x04 are the
  // neighbours on each side.
  for (const std::uint8_t first : {0x00, 0x01, 0x04, 0xfd, 0xfe}) {
    EXPECT_FALSE(inOverlayRange(std::array<std::uint8_t, 16>{first})) << int(first);
  }
}

// The scheme matches in either case and a port may have leading zeros. A missing or empty port
// counts as out of range, not as malformed; valid ports are 1 to 65535.
TEST(Overlay, PeerUriFaults) {
  const struct {
    std::string uri;
    PeerUriFault want;
  } cases[] = {
      {"tcp://192.0.2.1:7001", PeerUriFault::None},
      {"TLS://peer.test:7002/path?sni=x", PeerUriFault::None},
      {"quic://[2001:db8::1]:00443", PeerUriFault::None},
      {"udp://192.0.2.1:7001", PeerUriFault::Malformed},
      {"tcp:192.0.2.1:7001", PeerUriFault::Malformed},
      {"tcp://:7001", PeerUriFault::Malformed},
      {"tcp://user@192.0.2.1:7001", PeerUriFault::Malformed},
      {"tcp://192.0.2.1:7001#x", PeerUriFault::Malformed},
      {"tcp://[2001:db8::1:7001", PeerUriFault::Malformed},
      {"tcp://192.0.2.1:7001/" + std::string(kMaxPeerUriBytes, 'a'), PeerUriFault::Malformed},
      {"tcp://192.0.2.1:abc", PeerUriFault::PortNotNumber},
      {"tcp://192.0.2.1", PeerUriFault::PortOutOfRange},
      {"tcp://192.0.2.1:", PeerUriFault::PortOutOfRange},
      {"tls://192.0.2.1:0", PeerUriFault::PortOutOfRange},
      {"tcp://192.0.2.1:65536", PeerUriFault::PortOutOfRange},
  };
  for (const auto& c : cases) EXPECT_EQ(checkPeerUri(c.uri), c.want) << c.uri;
}

}  // namespace
}  // namespace vardel
