// Peer preparation: which addresses are usable, how a peer URI is rewritten
// to name its address, and the list and bypass records built from a profile.
#include "core/run/peers.h"

#include <gtest/gtest.h>

#include "tests/unit/run/fake_platform.h"

namespace vardel::run::testing {
namespace {

// The overlay range 200::/7 spans 200:: to 3ff:ffff:…, so 3ff:ffff::1 is refused while 400::1,
// just past its end, is accepted. fe80::1 appears twice because only the scope decides: it passes
// with none and fails with scope 2.
TEST(UsablePeerAddress, Cases) {
  struct Case {
    std::string address;
    unsigned scope = 0;
    bool usable;
  } cases[] = {
      {"192.0.2.1", 0, true},    {"2001:db8::1", 0, true}, {"fe80::1", 0, true},    {"400::1", 0, true},
      {"0.0.0.0", 0, false},     {"::", 0, false},         {"127.0.0.1", 0, false}, {"::1", 0, false},
      {"224.0.0.1", 0, false},   {"ff02::1", 0, false},    {"fe80::1", 2, false},   {"200::1", 0, false},
      {"3ff:ffff::1", 0, false},
  };
  for (const auto& c : cases) {
    auto a = ip::make_address(c.address);
    // The scope is set on a copy, since to_v6() returns by value, and then assigned back. to_v6()
    // throws for an IPv4 address, so a row with a nonzero scope must hold an IPv6 one.
    if (c.scope) {
      auto v6 = a.to_v6();
      v6.scope_id(c.scope);
      a = v6;
    }
    EXPECT_EQ(usablePeerAddress(a), c.usable) << c.address << "%" << c.scope;
  }
}

// Only the tls rows gain an sni, taken from the host name as written; the scheme is matched in any
// case, and its spelling and the port's leading zero survive. An IPv4-mapped address comes out as
// plain IPv4. When the first sni is empty, as in "sni=&sni=b", all sni values give way to the host
// name.
TEST(RewritePeer, Cases) {
  struct Case {
    std::string uri, address, want;
  } cases[] = {
      {"tcp://peer.test:7001", "192.0.2.1", "tcp://192.0.2.1:7001"},
      {"tcp://peer.test:7001", "2001:db8::7", "tcp://[2001:db8::7]:7001"},
      {"tcp://[2001:0db8:0000::0007]:7001", "2001:db8::7", "tcp://[2001:db8::7]:7001"},
      {"tcp://peer.test:7001", "::ffff:192.0.2.1", "tcp://192.0.2.1:7001"},
      {"quic://peer.test:7003?key=abc&b=1", "192.0.2.1", "quic://192.0.2.1:7003?key=abc&b=1"},
      {"tls://peer.test:7002", "192.0.2.1", "tls://192.0.2.1:7002?sni=peer.test"},
      {"TLS://Peer.Test:07002", "192.0.2.1", "TLS://192.0.2.1:07002?sni=Peer.Test"},
      {"tls://peer.test:7002/path?x=1", "192.0.2.1", "tls://192.0.2.1:7002/path?sni=peer.test&x=1"},
      // A given sni stays, but the query is re-encoded with sorted keys.
      {"tls://peer.test:7002?sni=other.test&b=2&a=1", "192.0.2.1", "tls://192.0.2.1:7002?a=1&b=2&sni=other.test"},
      {"tls://peer.test:7002?sni=a&sni=b", "192.0.2.1", "tls://192.0.2.1:7002?sni=a&sni=b"},
      {"tls://peer.test:7002?sni=&sni=b", "192.0.2.1", "tls://192.0.2.1:7002?sni=peer.test"},
      {"tls://peer.test:7002?x=a+b%20c%2F", "192.0.2.1", "tls://192.0.2.1:7002?sni=peer.test&x=a+b+c%2F"},
      // Pairs that form decoding refuses are dropped.
      {"tls://peer.test:7002?sni=a;b&k=v", "192.0.2.1", "tls://192.0.2.1:7002?k=v&sni=peer.test"},
      // An address literal gets no sni and keeps its query as it is.
      {"tls://192.0.2.1:7002", "192.0.2.1", "tls://192.0.2.1:7002"},
      {"tls://[2001:db8::7]:7002?z=1&a", "2001:db8::7", "tls://[2001:db8::7]:7002?z=1&a"},
  };
  for (const auto& c : cases) {
    auto got = rewritePeer(c.uri, ip::make_address(c.address));
    // Stops the test at a refused URI, because the next line dereferences the result.
    ASSERT_TRUE(got) << c.uri << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.uri;
  }
}

class PreparePeersTest : public ::testing::Test {
 protected:
  FakePlatform platform;
  ContextPtr ctx = Context::make();

  // The bypass object dies on return, but its calls stay in the platform's journal, where
  // bypassAdds() reads them afterwards.
  Result<std::vector<std::string>> prepare(const std::vector<std::string>& uris) {
    auto bypasses = platform.newBypasses();
    return preparePeers(ctx, uris, platform, *bypasses);
  }
  std::vector<std::string> bypassAdds() {
    std::vector<std::string> out;
    for (const auto& e : platform.journal.entries()) {
      // 11 is the length of "bypass.add ", which leaves the bare address.
      if (e.starts_with("bypass.add ")) out.push_back(e.substr(11));
    }
    return out;
  }
};

// A name that does not resolve is skipped without failing the call. Of peer.test's four addresses,
// one has no route and two are unusable, leaving 192.0.2.1. same.test repeats it, which adds a
// second URI but no second bypass.
TEST_F(PreparePeersTest, OneEntryPerAddressOneBypassPerDistinctAddress) {
  platform.names["peer.test"] = {"192.0.2.1", "2001:db8::7", "127.0.0.1", "200::9"};
  platform.names["same.test"] = {"192.0.2.1"};
  platform.unroutable = {"2001:db8::7"};  // no IPv6 route on this machine
  auto peers = prepare({"tcp://missing.test:1", "tcp://peer.test:7001", "quic://same.test:7003"});
  ASSERT_TRUE(peers) << peers.error().message();
  EXPECT_EQ(*peers, (std::vector<std::string>{"tcp://192.0.2.1:7001", "quic://192.0.2.1:7003"}));
  EXPECT_EQ(bypassAdds(), (std::vector<std::string>{"192.0.2.1"}));
}

// The limit covers the whole list, not each URI: the first name alone offers 20 addresses, so
// entries stop at .16 and the second URI adds nothing. No bypass is made for an address beyond the
// limit.
TEST_F(PreparePeersTest, AtMostSixteen) {
  std::vector<std::string> many;
  for (int i = 1; i <= 20; ++i) many.push_back("198.51.100." + std::to_string(i));
  platform.names["many.test"] = many;
  auto peers = prepare({"tcp://many.test:1", "tcp://192.0.2.1:2"});
  ASSERT_TRUE(peers);
  // Must be an ASSERT, since back() on an empty vector is undefined.
  ASSERT_EQ(peers->size(), 16u);
  EXPECT_EQ(peers->back(), "tcp://198.51.100.16:1");
  EXPECT_EQ(bypassAdds().size(), 16u);
}

// Each URI drops out for a different reason: only loopback addresses, an unknown name, and a
// usable literal without a route.
TEST_F(PreparePeersTest, NothingUsableIsAnError) {
  platform.names["peer.test"] = {"127.0.0.1", "::1"};
  platform.unroutable = {"192.0.2.1"};
  auto peers = prepare({"tcp://peer.test:1", "tcp://missing.test:2", "tcp://192.0.2.1:3"});
  ASSERT_FALSE(peers);
  EXPECT_EQ(peers.error().message(), kNoUsablePeer);
  EXPECT_TRUE(bypassAdds().empty());
}

// The platform's own resolver: literals give themselves, names go to the
// system (here /etc/hosts' localhost), a cancelled context fails.
TEST(PlatformResolve, LiteralsNamesAndCancellation) {
  struct Real final : FakePlatform {
    Result<std::vector<ip::address>> resolve(const ContextPtr& ctx, const std::string& host) override {
      // The qualified call skips virtual dispatch, so the base class answers instead of the fake's
      // name table.
      return Platform::resolve(ctx, host);
    }
  } platform;
  auto ctx = Context::make();
  auto literal = platform.resolve(ctx, "2001:db8::1");
  ASSERT_TRUE(literal);
  EXPECT_EQ(*literal, (std::vector<ip::address>{ip::make_address("2001:db8::1")}));
  auto local = platform.resolve(ctx, "localhost");
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_FALSE(local->empty());
  for (const auto& a : *local) EXPECT_TRUE(a.is_loopback()) << a.to_string();
  ctx->cancel();
  // The same name resolved a moment ago, so the failure can be put down to the cancel.
  EXPECT_FALSE(platform.resolve(ctx, "localhost"));
}

}  // namespace
}  // namespace vardel::run::testing
