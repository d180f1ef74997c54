// Profile and store rules as tables of cases: New, Profile::Validate,
// Store::Validate.
#include "core/profile/profile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vardel::profile {
namespace {

// Used when the port text cannot be read as a number at all. A number that was read but lies
// outside the limits gets kPortRange instead.
constexpr const char* kPortNotNumber = "порт должен быть числом";
// One message for every bad host, whether the text is no IPv6 address or the address lies outside
// the network.
constexpr const char* kHost = "нужен IPv6 Yggdrasil из сети 200::/7";
constexpr const char* kPortRange = "порт: от 1 до 65535";
// Also the answer for a name that holds a zero byte, however short it is.
constexpr const char* kName = "слишком длинное имя профиля";
constexpr const char* kPeerCount = "укажите от 1 до 16 пиров Yggdrasil";
constexpr const char* kSeed = "повреждён ключ встроенного узла";
constexpr const char* kTooMany = "слишком много профилей";

const std::string kPeer = "tcp://198.51.100.1:9001";
const std::string kSeedHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Two overloads, because Validate returns a Status and New returns a Result that carries the
// profile.
std::string messageOf(const Status& s) { return s ? std::string("<ok>") : s.error().message(); }
template <class T>
std::string messageOf(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error().message();
}

// A profile that passes Validate. It is a new copy each time, so a test can spoil one field
// without touching another case.
Profile valid() { return Profile{"Дом", "200::1", 3128, {kPeer}}; }

// Needed for letters longer than one byte, which the std::string(count, char) constructor cannot
// repeat.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The text is trimmed of Unicode white space, then read as a signed decimal 64-bit number. That
// splits the failures: 9223372036854775807 still fits and fails the range rule, while
// 9223372036854775808 does not fit and counts as no number. "-0" reads as 0 and so is out of
// range.
TEST(ProfileNew, PortTexts) {
  struct Case {
    std::string port;
    std::string want;  // "<ok>" or the message
    // Compared only when New succeeds, so rows that expect a message leave it out.
    std::int64_t value = 0;
  } cases[] = {
      {" 8080 ", "<ok>", 8080},
      {"\t8080\n", "<ok>", 8080},
      {"\u00a0\u30008080\u2003\u0085", "<ok>", 8080},  // NBSP, ideographic, em space, NEL
      {"+8080", "<ok>", 8080},
      {"08080", "<ok>", 8080},
      {"65535", "<ok>", 65535},
      {"1", "<ok>", 1},
      {"8080a", kPortNotNumber},
      {"", kPortNotNumber},
      {"   ", kPortNotNumber},
      {"99999999999999999999", kPortNotNumber},
      {"9223372036854775808", kPortNotNumber},
      {"-9223372036854775809", kPortNotNumber},
      {"+", kPortNotNumber},
      {"-", kPortNotNumber},
      {"+-5", kPortNotNumber},
      {"8 080", kPortNotNumber},
      {"0x50", kPortNotNumber},
      {"8080.0", kPortNotNumber},
      {"\u200b8080", kPortNotNumber},  // zero-width space is not white space
      {"\u0668\u0660", kPortNotNumber},  // Arabic-Indic digits
      {"0", kPortRange},
      {"-5", kPortRange},
      {"65536", kPortRange},
      {"-0", kPortRange},
      {"9223372036854775807", kPortRange},
      {"-9223372036854775808", kPortRange},
  };
  for (const auto& c : cases) {
    auto p = New("", "200::1", c.port, kPeer);
    EXPECT_EQ(messageOf(p), c.want) << "port text [" << c.port << "]";
    if (p) {
      EXPECT_EQ(p->Port, c.value) << c.port;
    }
  }
}

// The name is 200 bytes long, the host is IPv4 and there are no peers, yet only the port is
// reported. This holds for port text that cannot be read; in Validate the range of the number is
// checked after the host.
TEST(ProfileNew, PortIsReadBeforeAnythingElse) {
  // Every other field is wrong too; the port text decides.
  EXPECT_EQ(messageOf(New(std::string(200, 'x'), "192.0.2.1", "x", "")), kPortNotNumber);
}

TEST(ProfileNew, Hosts) {
  struct Case {
    std::string host;
    std::string want;  // the stored host, or the message
  } cases[] = {
      {"[0200:0000::0001]", "200::1"},
      {"200::1", "200::1"},
      {"  [[200::1]]  ", "200::1"},
      {"]200::1[", "200::1"},
      {"0200:0:0:0:0:0:0:0001", "200::1"},
      {"3ff::1", "3ff::1"},
      {"3FF:FFFF::ABCD", "3ff:ffff::abcd"},
      {"2AB:0:0:1:0:0:0:1", "2ab:0:0:1::1"},       // the longest run
      {"200:0:0:1:0:0:1:1", "200::1:0:0:1:1"},     // the first of equal runs
      {"200:1:0:1:1:1:1:1", "200:1:0:1:1:1:1:1"},  // one zero group stays
      {"300::", "300::"},
      {"201:1:2:3:4:5:6:7", "201:1:2:3:4:5:6:7"},
      {"200::1.2.3.4", "200::102:304"},
      {"400::1", kHost},
      {"1ff::1", kHost},
      {"fd00::1", kHost},
      {"::1", kHost},
      {"::", kHost},
      {"192.0.2.1", kHost},
      {"[192.0.2.1]", kHost},
      {"::ffff:192.0.2.1", kHost},
      {"::ffff:200:1", kHost},
      {"200::1%eth0", kHost},
      {"200::1%25eth0", kHost},
      {"fe80::1%1", kHost},
      {"200::1::2", kHost},
      {"200:::1", kHost},
      {"example.org", kHost},
      {"", kHost},
      {"[]", kHost},
      {"200::1 x", kHost},
  };
  for (const auto& c : cases) {
    auto p = New("n", c.host, "3128", kPeer);
    // Both outcomes are compared with the same field, so a host accepted or refused by mistake
    // shows what came back instead.
    if (p) {
      EXPECT_EQ(p->Host, c.want) << "host [" << c.host << "]";
    } else {
      EXPECT_EQ(p.error().message(), c.want) << "host [" << c.host << "]";
    }
  }
}

// The limit is 160 bytes, not letters. "ж" takes two bytes, so 80 of them fit and 81 make 162.
// Trimming comes before measuring: the padded case is 165 bytes as typed and 160 once trimmed. A
// name that is empty after trimming is replaced by host and port.
TEST(ProfileNew, Names) {
  struct Case {
    std::string name;
    std::string want;  // the stored name, or the message
  } cases[] = {
      {repeat("ж", 80), repeat("ж", 80)},  // 160 bytes
      {repeat("ж", 81), kName},
      {repeat("a", 160), repeat("a", 160)},
      {repeat("a", 161), kName},
      {"  " + repeat("ж", 80) + "\u3000", repeat("ж", 80)},  // trimmed first
      {std::string("a\0b", 3), kName},
      {std::string("\0", 1), kName},
      {"  Дом  ", "Дом"},
      {"", "[200::1]:3128"},
      {" \t\n", "[200::1]:3128"},
  };
  for (const auto& c : cases) {
    // Host and port are given in an untidy form on purpose, so the built name shows whether it
    // uses the cleaned values.
    auto p = New(c.name, "[0200::0001]", " 3128 ", kPeer);
    if (p) {
      EXPECT_EQ(p->Name, c.want);
    } else {
      // The size is printed rather than the name, which may be very long or hold a zero byte.
      EXPECT_EQ(p.error().message(), c.want) << c.name.size() << " bytes";
    }
  }
}

// The name must be built after the host is shortened and the port read as a number, or it would
// carry the extra zeros and the plus sign.
TEST(ProfileNew, EmptyNameUsesCanonicalHostAndPort) {
  auto p = New("", "[0200:0000::0001]", "+3128", kPeer);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Name, "[200::1]:3128");
  EXPECT_EQ(p->Host, "200::1");
  EXPECT_EQ(p->Port, 3128);
}

// Any run of white space is one separator, including a no-break space and U+2028, so blank lines
// and outer padding make no empty peers. Unlike the host, a peer keeps its upper-case letters.
TEST(ProfileNew, PeersAreSplitAtWhiteSpaceAndKeptAsTyped) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"tcp://a:1\n\ntls://b:2     quic://c:3", {"tcp://a:1", "tls://b:2", "quic://c:3"}},
      {"tcp://a:1\ttls://b:2", {"tcp://a:1", "tls://b:2"}},
      {"\r\n  tcp://a:1\r\n\r\n\ttls://b:2\t \n", {"tcp://a:1", "tls://b:2"}},
      {"tcp://a:1\u00a0tls://b:2\u2028quic://c:3", {"tcp://a:1", "tls://b:2", "quic://c:3"}},
      {"TCP://Host:1/Path?Q=1", {"TCP://Host:1/Path?Q=1"}},
  };
  for (const auto& c : cases) {
    auto p = New("n", "200::1", "1", c.text);
    // Stops the test here on failure, since the next line reads the profile.
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->Peers, c.want);
  }
}

TEST(ProfileNew, PeerCount) {
  std::string sixteen, seventeen;
  for (int i = 1; i <= 17; ++i) {
    // Each peer ends in a space, so both lists also end in one, which must not count as another
    // peer.
    const std::string peer = "tcp://198.51.100." + std::to_string(i) + ":9001 ";
    if (i <= 16) sixteen += peer;
    seventeen += peer;
  }
  EXPECT_EQ(messageOf(New("n", "200::1", "1", sixteen)), "<ok>");
  EXPECT_EQ(messageOf(New("n", "200::1", "1", seventeen)), kPeerCount);
  EXPECT_EQ(messageOf(New("n", "200::1", "1", "")), kPeerCount);
  EXPECT_EQ(messageOf(New("n", "200::1", "1", " \n\t ")), kPeerCount);
}

// Two rules apply in turn, first the address and then the port. A port with letters or a minus
// sign makes the address invalid; a port that is missing, zero or above 65535 gives the other
// message. The long run of nines must end there too, without overflowing into a valid number.
TEST(ProfileValidate, PeerRules) {
  const std::string invalid = "неверный адрес пира: ";
  const std::string noPort = "у пира должен быть порт: ";
  // 13 bytes long, so the boundary cases add 2035 and 2036 letters to reach 2048 and 2049 bytes.
  const std::string longPath = "tcp://host:1/";
  struct Case {
    std::string peer;
    std::string want;  // "<ok>", or the message prefix (the peer text follows)
  } cases[] = {
      {"tcp://host:1", "<ok>"},
      {"TCP://host:1", "<ok>"},
      {"Tls://host:443", "<ok>"},
      {"quic://host:65535", "<ok>"},
      {"tls://[200::1]:443?key=00ff&sni=example.org", "<ok>"},
      {"tcp://198.51.100.7:9001/some/path", "<ok>"},
      {"tcp://host:00080", "<ok>"},
      {"tcp://%68ost:1", "<ok>"},
      {"tcp:host:1", invalid},
      {"tcp:/host:1", invalid},
      {"tcp:///path", invalid},
      {"tcp://:1", invalid},
      {"tcp://user@host:1", invalid},
      {"tcp://user:pw@host:1", invalid},
      {"tcp://@host:1", invalid},
      {"tcp://host:1#frag", invalid},
      {"tcp://host:1#", invalid},
      {"udp://host:1", invalid},
      {"http://host:1", invalid},
      {"tcpx://host:1", invalid},
      {"host:1", invalid},
      {"//host:1", invalid},
      {"tcp://host:abc", invalid},
      {"tcp://host:1a", invalid},
      {"tcp://host:-1", invalid},
      {"tcp://[200::1:1", invalid},
      {"tcp://[]:1", invalid},
      {"tcp://[200::1%eth0]:1", invalid},
      {"tcp://ho st:1", invalid},
      {"tcp://host:1/a|b", invalid},
      {"", invalid},
      {"tcp://host", noPort},
      {"tcp://host:", noPort},
      {"tcp://host:0", noPort},
      {"tcp://host:000", noPort},
      {"tcp://host:65536", noPort},
      {"tcp://host:99999999999999999999999", noPort},
      {"tcp://[200::1]", noPort},
      {"tcp://host/path", noPort},
      {"udp://host", invalid},       // the address rules come first
      {"tcp://u@host", invalid},
      {longPath + std::string(2048 - longPath.size(), 'a'), "<ok>"},  // 2048 bytes
      {longPath + std::string(2049 - longPath.size(), 'a'), invalid},
      {"tcp://host:1#%w%s", invalid},  // the text goes in as it is
  };
  for (const auto& c : cases) {
    Profile p = valid();
    p.Peers = {c.peer};
    // The whole message is compared, with the peer text at its end. A peer holding %w or %s would
    // come out changed if it were used as a format string.
    const std::string want = c.want == "<ok>" ? c.want : c.want + c.peer;
    EXPECT_EQ(messageOf(p.Validate()), want) << "peer [" << c.peer << "]";
  }
}

// Peers are checked in list order, and each one passes both rules before the next is looked at.
// Swapping the last two therefore changes the message.
TEST(ProfileValidate, FirstFailingPeerDecides) {
  Profile p = valid();
  p.Peers = {"tcp://a:1", "tcp://b", "udp://c:1"};
  EXPECT_EQ(messageOf(p.Validate()), "у пира должен быть порт: tcp://b");
  p.Peers = {"tcp://a:1", "udp://c:1", "tcp://b"};
  EXPECT_EQ(messageOf(p.Validate()), "неверный адрес пира: udp://c:1");
}

// Everything is wrong at the start, and each repair uncovers the next rule: host, port range,
// name, peer count, then the peers themselves.
TEST(ProfileValidate, RulesInOrder) {
  Profile p{std::string(161, 'x'), "400::1", 0, {}};
  EXPECT_EQ(messageOf(p.Validate()), kHost);
  p.Host = "200::1";
  EXPECT_EQ(messageOf(p.Validate()), kPortRange);
  p.Port = 65535;
  EXPECT_EQ(messageOf(p.Validate()), kName);
  // An empty name passes. Validate does not fill in a default as New does.
  p.Name = "";
  EXPECT_EQ(messageOf(p.Validate()), kPeerCount);
  p.Peers = {"tcp://host"};
  EXPECT_EQ(messageOf(p.Validate()), "у пира должен быть порт: tcp://host");
  p.Peers = {kPeer};
  EXPECT_EQ(messageOf(p.Validate()), "<ok>");
}

TEST(ProfileValidate, HostIsCheckedAsStored) {
  Profile p = valid();
  // Validate does none of New's tidying, so brackets or a leading space that New would strip make
  // a stored host invalid.
  for (const char* host : {"[200::1]", " 200::1", "200::1%eth0", "192.0.2.1"}) {
    p.Host = host;
    EXPECT_EQ(messageOf(p.Validate()), kHost) << host;
  }
  p.Host = "0200:0000::0001";  // any IPv6 text form is fine
  EXPECT_EQ(messageOf(p.Validate()), "<ok>");
  // These values catch a check made after narrowing: cut to 16 unsigned bits, -1 and INT64_MAX
  // would both become 65535 and pass.
  for (std::int64_t port : {std::int64_t{-1}, std::int64_t{65536}, INT64_MIN, INT64_MAX}) {
    p.Port = port;
    EXPECT_EQ(messageOf(p.Validate()), kPortRange) << port;
  }
}

// The host has leading zeros and the name is empty, both of which New would rewrite. Validate
// accepts them and must leave them alone.
TEST(ProfileValidate, DoesNotChangeTheRecord) {
  Profile p{"", "0200::0001", 3128, {"TCP://host:1"}};
  const Profile before = p;
  EXPECT_TRUE(p.Validate());
  EXPECT_EQ(p, before);
}

// A seed is exactly 64 hex digits in either case. The row with a leading space drops one digit to
// keep the length at 64, so the bad character alone has to be noticed.
TEST(StoreValidate, Seeds) {
  struct Case {
    std::string seed;
    std::string want;
  } cases[] = {
      {kSeedHex, "<ok>"},
      {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F", "<ok>"},
      {kSeedHex.substr(0, 63), kSeed},
      {kSeedHex.substr(0, 62), kSeed},  // 31 bytes
      {kSeedHex + "20", kSeed},         // 33 bytes
      {kSeedHex + "2", kSeed},
      {kSeedHex.substr(0, 63) + "g", kSeed},
      {" " + kSeedHex.substr(1), kSeed},
      {"", kSeed},
  };
  for (const auto& c : cases) {
    // An empty profile list is valid, which leaves the seed as the only thing that can fail here.
    Store s{c.seed, 0, {}};
    EXPECT_EQ(messageOf(s.Validate()), c.want) << c.seed;
  }
}

// The order is seed, number of profiles, then the profiles. The limit is 100, so adding one to the
// full list is enough to fail.
TEST(StoreValidate, ProfileLimitComesBeforeProfiles) {
  Store s{kSeedHex, 0, std::vector<Profile>(100, valid())};
  EXPECT_EQ(messageOf(s.Validate()), "<ok>");
  s.Profiles.push_back(valid());
  EXPECT_EQ(messageOf(s.Validate()), kTooMany);
  // Invalid profiles are not even looked at.
  Store bad{kSeedHex, 0, std::vector<Profile>(101, Profile{})};
  EXPECT_EQ(messageOf(bad.Validate()), kTooMany);
  // The seed comes first of all.
  bad.Seed = "00";
  EXPECT_EQ(messageOf(bad.Validate()), kSeed);
}

// The profile's message is passed on without an index or prefix. A valid profile comes first, so
// the check has to go past it, and swapping the two bad ones shows that list order decides.
TEST(StoreValidate, FirstInvalidProfileErrorUnchanged) {
  Profile noPeers = valid();
  noPeers.Peers.clear();
  Profile badPort = valid();
  badPort.Port = 0;
  Store s{kSeedHex, 7, {valid(), noPeers, badPort}};
  EXPECT_EQ(messageOf(s.Validate()), kPeerCount);
  s.Profiles = {valid(), badPort, noPeers};
  EXPECT_EQ(messageOf(s.Validate()), kPortRange);
}

// A selection of -1, or of 5 with a single profile, passes. A validated store therefore does not
// promise that Selected is an index into Profiles.
TEST(StoreValidate, SelectedIsNotExamined) {
  for (std::int64_t selected : {std::int64_t{-1}, std::int64_t{5}, INT64_MAX}) {
    Store s{kSeedHex, selected, {valid()}};
    EXPECT_EQ(messageOf(s.Validate()), "<ok>") << selected;
  }
}

}  // namespace
}  // namespace vardel::profile
