/*
 * Pins down which settings texts parseSettings accepts and the exact message it gives for the
 * others. A small builder writes the JSON, so a row of a table names only the values it tries. The
 * tables then walk the checks in their order: size first, then the JSON itself, then the host and
 * port ahead of the seed and peers. Single peers go straight to checkPeer, whose message
 * parseSettings passes on.
 */
#include "core/engine/settings.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace vardel::engine {
namespace {

// 64 hex digits, the length the accepted rows use; 62 and 66 are refused, and so is a "g" in the
// last place.
const std::string kSeed(64, 'a');

// Checks nothing itself, so bad values reach the parser. The port is a long long so that 65536 can
// be written as it is. The text ends in the object's closing brace, which the size test relies on
// when it inserts before it.
std::string settings(const std::string& host, long long port, const std::vector<std::string>& peers,
                     const std::string& seed = kSeed) {
  boost::json::object o;
  o["host"] = host;
  o["port"] = port;
  boost::json::array a;
  for (const auto& p : peers) a.emplace_back(p);
  o["peers"] = a;
  o["seed"] = seed;
  return boost::json::serialize(o);
}

// Hosts from 200:: up to 3ff:: pass, while 400:: and fd00:: do not; 1 to 16 peers pass, while 0
// and 17 share one message. Rows with a wrongly typed member leave out the seed and still get a
// "json: " message, so reading fails before the checks begin. Member names match in either case,
// and unknown ones such as "extra" are ignored.
TEST(Settings, ValidationInOrderWithItsMessages) {
  const std::vector<std::string> one{"tcp://192.0.2.1:7001"};
  struct Case {
    std::string text;
    std::string want;  // "" = accepted
  } cases[] = {
      {settings("200::1", 1080, one), ""},
      {settings("0200:0000::0001", 2080, one), ""},
      {settings("3ff:ffff::1", 65535, one), ""},
      {settings("192.0.2.1", 1080, one), "неверный Yggdrasil IP или порт"},
      {settings("::ffff:192.0.2.1", 1080, one), "неверный Yggdrasil IP или порт"},
      {settings("fd00::1", 1080, one), "неверный Yggdrasil IP или порт"},
      {settings("400::1", 1080, one), "неверный Yggdrasil IP или порт"},
      {settings("200::1%1", 1080, one), "неверный Yggdrasil IP или порт"},
      {settings("200::1", 0, one), "неверный Yggdrasil IP или порт"},
      {settings("200::1", 65536, one), "неверный Yggdrasil IP или порт"},
      {settings("200::1", 1080, one, std::string(62, 'a')), "неверный ключ узла"},
      {settings("200::1", 1080, one, std::string(66, 'a')), "неверный ключ узла"},
      {settings("200::1", 1080, one, std::string(63, 'a') + "g"), "неверный ключ узла"},
      {settings("200::1", 1080, one, std::string(32, 'A') + std::string(32, 'f')), ""},
      {settings("200::1", 1080, {}), "нужен хотя бы один пир Yggdrasil"},
      {settings("200::1", 1080, std::vector<std::string>(17, one[0])), "нужен хотя бы один пир Yggdrasil"},
      {settings("200::1", 1080, std::vector<std::string>(16, one[0])), ""},
      // An invalid host wins over an invalid seed: the checks run in order.
      {settings("192.0.2.1", 1080, {}, "x"), "неверный Yggdrasil IP или порт"},
      {R"({"HOST":"200::1","Port":1080,"PEERS":["tls://192.0.2.1:7002"],"seed":")" + kSeed + R"(","extra":[1,2]})",
       ""},
      {R"({"host":"200::1","port":"1080"})", "json: cannot read member \"port\": expected an integer"},
      {R"({"host":"200::1","port":1080.5})", "json: cannot read member \"port\": number is not an integer"},
      {R"({"host":"200::1","port":1e300})", "json: cannot read member \"port\": integer out of range"},
      {R"({"host":"200::1","peers":"tcp://x:1"})", "json: cannot read member \"peers\": expected an array of strings"},
  };
  for (const auto& c : cases) {
    auto r = parseSettings(c.text);
    if (c.want.empty()) {
      // The streamed part runs only when the expectation fails, that is, when there is an error to
      // read.
      EXPECT_TRUE(r.has_value()) << c.text << " -> " << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().message(), c.want) << c.text;
    }
  }
}

TEST(Settings, MalformedJsonGivesTheReadersMessage) {
  auto r = parseSettings("{\"host\":");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("json: ")) << r.error().message();
}

TEST(Settings, SizeLimitComesBeforeJson) {
  // Exactly 1 MiB passes the size check (and fails later on its content);
  // one byte more fails before any JSON is read.
  std::string text = settings("200::1", 1080, {"tcp://192.0.2.1:7001"});
  // Opens one more member before the closing brace; its string stays unclosed until the padding is
  // in.
  text.insert(text.size() - 1, ",\"pad\":\"");
  // The 1 is for the closing quote. With a limit of 1000 and 150 bytes so far, pad is 849, and 150
  // + 849 + 1 = 1000.
  const std::size_t pad = kMaxSettings - text.size() - 1;
  text.insert(text.size() - 1, std::string(pad, ' ') + "\"");
  ASSERT_EQ(text.size(), kMaxSettings);
  EXPECT_TRUE(parseSettings(text).has_value());
  // Two from the end is just inside the closing quote, so the text is still valid JSON and only
  // its size can refuse it.
  text.insert(text.size() - 2, " ");
  EXPECT_EQ(parseSettings(text).error().message(), "конфигурация слишком большая");
  // A run of open braces would give a "json: " message if it were read at all.
  EXPECT_EQ(parseSettings(std::string(kMaxSettings + 1, '{')).error().message(), "конфигурация слишком большая");
}

TEST(Settings, PeerUris) {
  struct Case {
    const char* uri;
    const char* want;
  } cases[] = {
      {"tcp://192.0.2.1:7001", ""},
      {"TCP://192.0.2.1:7001", ""},
      {"quic://[2001:db8::1]:7003", ""},
      {"tls://peer.example:443?key=abc&sni=peer.example", ""},
      {"udp://192.0.2.1:7001", "неверный пир Yggdrasil"},
      {"tcp://user@192.0.2.1:7001", "неверный пир Yggdrasil"},
      {"tcp://:7001", "неверный пир Yggdrasil"},
      {"tcp://192.0.2.1:7001#x", "неверный пир Yggdrasil"},  // as the profile rules say
      {"not a uri", "неверный пир Yggdrasil"},
      {"tcp://192.0.2.1", "неверный порт пира"},
      {"tls://192.0.2.1:0", "неверный порт пира"},
      {"tcp://192.0.2.1:65536", "неверный порт пира"},
      {"tcp://192.0.2.1:abc", "неверный порт пира"},
  };
  for (const auto& c : cases) EXPECT_EQ(checkPeer(c.uri), c.want) << c.uri;
  // 21 + 2030 = 2051 characters, with the host and port of the first accepted row.
  const std::string longUri = "tcp://192.0.2.1:7001/" + std::string(2030, 'p');
  EXPECT_EQ(checkPeer(longUri), "неверный пир Yggdrasil");
  // The first bad peer decides, whatever follows.
  auto r = parseSettings(settings("200::1", 1080, {"tcp://192.0.2.1", "udp://192.0.2.1:1"}));
  EXPECT_EQ(r.error().message(), "неверный порт пира");
}

}  // namespace
}  // namespace vardel::engine
