#include "overlay/node.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "core/base/overlay.h"

namespace vardel::overlay {
namespace {

using namespace std::chrono_literals;

std::array<std::uint8_t, 32> seedOf(std::uint8_t fill) {
  std::array<std::uint8_t, 32> s;
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(fill + i);
  return s;
}

std::string startAndAddress(std::uint8_t fill) {
  auto node = Node::Start(seedOf(fill), {});
  EXPECT_TRUE(node.has_value()) << node.error().message();
  return node ? (*node)->Address() : "";
}

TEST(OverlayNode, AddressIsInOverlayRangeAndFollowsTheSeed) {
  const std::string a1 = startAndAddress(1);
  const std::string a2 = startAndAddress(1);
  const std::string b = startAndAddress(2);
  EXPECT_EQ(a1, a2);
  EXPECT_NE(a1, b);
  for (const auto& text : {a1, b}) {
    auto addr = boost::asio::ip::make_address_v6(text);
    EXPECT_TRUE(inOverlayRange(addr.to_bytes())) << text;
  }
}

TEST(OverlayNode, CloseUnblocksReadAndIsIdempotent) {
  auto started = Node::Start(seedOf(4), {});
  ASSERT_TRUE(started.has_value());
  auto& node = **started;
  std::promise<Result<std::size_t>> got;
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(65535);
    got.set_value(node.Read(buf));
  });
  auto fut = got.get_future();
  EXPECT_EQ(fut.wait_for(200ms), std::future_status::timeout);  // really blocked
  node.Close();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(fut.get().has_value());
  reader.join();
  node.Close();
  std::vector<std::uint8_t> buf(1500);
  EXPECT_FALSE(node.Read(buf).has_value());  // a closed node reads nothing
}

TEST(OverlayNode, BadPeerUriIsReported) {
  auto node = Node::Start(seedOf(5), {"tcp://[::1"});
  ASSERT_FALSE(node.has_value());
  EXPECT_FALSE(node.error().message().empty());
}

// A loopback listener that takes every connection and drops it at once, so
// the node's peering fails each time and backs off (2 s, 4 s, 8 s...).
class DroppingPeer {
 public:
  DroppingPeer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~DroppingPeer() {
    io_.stop();
    thread_.join();
  }
  std::string uri() const { return "tcp://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  // Waits up to `limit` for the `n`th connection; its time, or nothing.
  std::optional<std::chrono::steady_clock::time_point> waitFor(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return static_cast<int>(times_.size()) >= n; })) return std::nullopt;
    return times_[n - 1];
  }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
      if (ec) return;
      s.close();
      {
        std::lock_guard lock(mu_);
        times_.push_back(std::chrono::steady_clock::now());
      }
      cv_.notify_all();
      accept();
    });
  }
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

TEST(OverlayNode, RetryPeersDialsAtOnceInsteadOfBackingOff) {
  DroppingPeer peer;
  auto started = Node::Start(seedOf(6), {peer.uri()});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  auto& node = **started;
  // The second dial comes after a 2 s back-off, the third would after 4 s.
  ASSERT_TRUE(peer.waitFor(2, 10s)) << "the node never dialled its peer twice";
  const auto asked = std::chrono::steady_clock::now();
  node.RetryPeers();
  auto third = peer.waitFor(3, 10s);
  ASSERT_TRUE(third);
  EXPECT_LT(*third - asked, 1500ms) << "the retry waited for the back-off";
  node.Close();
  node.RetryPeers();  // closed: nothing happens
}

// Without a peer nothing is reported towards an address, and a warm-up
// that can never send a lookup ends with the node.
TEST(OverlayNode, RouteWithoutPeersIsEmptyAndWarmingEndsOnClose) {
  auto started = Node::Start(seedOf(6), {});
  ASSERT_TRUE(started.has_value());
  auto& node = **started;
  const std::array<std::uint8_t, 16> proxy{0x02, 0x01};
  for (const auto& target : {proxy, node.AddressBytes()}) {
    const auto r = node.Route(target);
    EXPECT_FALSE(r.peerUp || r.lookupReady || r.pathKnown || r.session);
  }
  EXPECT_TRUE(node.Milestones().empty());  // nothing warmed yet
  node.WarmRoute(proxy);
  node.Close();
  const auto r = node.Route(proxy);
  EXPECT_FALSE(r.peerUp || r.lookupReady || r.pathKnown || r.session);
  EXPECT_TRUE(node.Milestones().empty());
}

// What may be shown of a peer URI: never the user part, the query (keys,
// passwords, SNI) or a fragment; the path (a SOCKS peer's target) stays.
TEST(ShownPeerUri, Cases) {
  struct Case {
    std::string uri, shown;
  } cases[] = {
      {"tcp://192.0.2.7:7001", "tcp://192.0.2.7:7001"},
      {"tls://[2001:db8::7]:7002?key=00ff&sni=hidden.example", "tls://[2001:db8::7]:7002"},
      {"quic://peer.example:7003?password=secret#frag", "quic://peer.example:7003"},
      {"socks://user:pass@192.0.2.1:1080/198.51.100.4:7001", "socks://192.0.2.1:1080/198.51.100.4:7001"},
      {"tls://user@peer.example:443?", "tls://peer.example:443"},
      {"tcp://peer.example", "tcp://peer.example"},
      // Not a URI to RFC 3986 (a space, a bare '%'): cut by hand all the same.
      {"tcp://us er:pw@bad host:1?key=1", "tcp://bad host:1"},
      {"tls://a%zz@h:1#x?y", "tls://h:1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(shownPeerUri(c.uri), c.shown) << c.uri;
}

// The table lists every configured peer at once, a peer that cannot be
// reached down, without what the query held; sorted; empty once the node is
// closed.
TEST(OverlayNode, PeerTableListsConfiguredPeersWithoutSecrets) {
  DroppingPeer peer;
  auto started = Node::Start(seedOf(8), {peer.uri() + "?priority=3", "tls://127.0.0.1:9?sni=hidden.example"});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  auto& node = **started;
  const auto peers = node.Peers();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].uri, peer.uri());
  EXPECT_EQ(peers[1].uri, "tls://127.0.0.1:9");
  // Nothing listens on port 9: that peer stays down. The other one takes
  // the link (and drops it later), so it may already be up here.
  EXPECT_FALSE(peers[1].up);
  EXPECT_EQ(peers[1].rtt.count(), 0);
  EXPECT_EQ(peers[1].received + peers[1].sent, 0u);
  node.Close();
  EXPECT_TRUE(node.Peers().empty());
}

}  // namespace
}  // namespace vardel::overlay
