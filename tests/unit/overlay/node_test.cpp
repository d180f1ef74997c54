#include "overlay/node.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address_v6.hpp>
#include <chrono>
#include <future>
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
  node.WarmRoute(proxy);
  node.Close();
  const auto r = node.Route(proxy);
  EXPECT_FALSE(r.peerUp || r.lookupReady || r.pathKnown || r.session);
}

}  // namespace
}  // namespace vardel::overlay
