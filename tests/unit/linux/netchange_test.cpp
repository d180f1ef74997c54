// The Linux reaction to network changes in a network namespace of the
// test's own (unshared, so nothing is named): the netlink watch sees other
// interfaces and routes change but not the TUN's nor our own routes, and the
// bypass routes move to the new next hop, survive a moment with no route at
// all, and come back when the link does, their undo records with them.
// Root only.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <net/if.h>

#include "linux/netwatch.h"
#include "linux/platform.h"
#include "linux/rtnl.h"

namespace vardel::linuxhost {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

class NetChangeTest : public ::testing::Test {
 protected:
  std::shared_ptr<Netlink> nl;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // Each test in a fresh namespace; threads started after this inherit it.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
    // Links are veth pairs with both ends here (up, with carrier).
    sh("ip link set lo up && ip link add wired type veth peer name wired-p && "
       "ip link add wifi type veth peer name wifi-p && ip link set wired-p up && ip link set wifi-p up && "
       "ip addr add 198.51.100.2/24 dev wired && ip addr add 203.0.113.2/24 dev wifi && "
       "ip link set wired up && ip link set wifi up && ip route add default via 198.51.100.1");
    auto opened = Netlink::Open();
    ASSERT_TRUE(opened) << opened.error().message();
    nl = std::move(*opened);
  }

  // Our routes to `address`, as "via GATEWAY dev NAME".
  std::vector<std::string> oursTo(const std::string& address) {
    std::vector<std::string> out;
    auto routes = nl->ourRoutes();
    EXPECT_TRUE(routes);
    if (!routes) return out;
    for (const auto& r : *routes) {
      if (r.destination.to_string() != address || r.prefix != 32) continue;
      char name[IF_NAMESIZE] = {};
      ::if_indextoname(static_cast<unsigned>(r.ifindex), name);
      out.push_back("via " + (r.gateway ? r.gateway->to_string() : "-") + " dev " + name);
    }
    return out;
  }
};

class Calls {
 public:
  void add() {
    {
      std::lock_guard lock(mu_);
      ++n_;
    }
    cv_.notify_all();
  }
  bool waitFor(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return n_ >= n; });
  }
  int count() {
    std::lock_guard lock(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

TEST_F(NetChangeTest, WatchSeesOtherChangesButNotOurs) {
  Calls calls;
  auto watch = NetworkWatch::Start([&] { calls.add(); }, kTunName);
  ASSERT_TRUE(watch) << watch.error().message();
  // Ours: a route with our protocol, and the TUN's own link, address and routes.
  sh(std::string("ip route add 192.0.2.9 via 198.51.100.1 proto 86 && ip tuntap add ") + kTunName +
     " mode tun && ip addr add 172.30.255.1/32 dev " + kTunName + " && ip link set " + kTunName +
     " up && ip route add 128.0.0.0/1 dev " + kTunName + " && ip link del " + kTunName);
  EXPECT_FALSE(calls.waitFor(1, 500ms)) << "a change of our own was reported";
  for (const char* change : {"ip link set wifi down", "ip addr add 203.0.113.7/24 dev wired",
                             "ip route replace default via 203.0.113.1"}) {
    const int before = calls.count();
    sh(change);
    EXPECT_TRUE(calls.waitFor(before + 1, 5s)) << "not reported: " << change;
  }
  watch->reset();  // stops and joins
  const int after = calls.count();
  sh("ip link set wifi up");
  EXPECT_EQ(calls.count(), after);
}

// The undo record of a bypass route through `via` on `dev`.
std::string bypassRecord(const char* via, const char* dev) {
  return "route inet 192.0.2.1/32 dev " + std::to_string(::if_nametoindex(dev)) + " via " + via +
         " table 254 proto 86";
}

TEST_F(NetChangeTest, BypassesFollowTheNetwork) {
  PlatformOptions options;
  auto journal = options.journal;
  LinuxPlatform platform(nl, options);
  auto bypasses = platform.newBypasses();
  ASSERT_TRUE(bypasses->add(ip::make_address("192.0.2.1")));
  EXPECT_TRUE(journal->lines().empty()) << "nothing made, nothing recorded";
  ASSERT_TRUE(bypasses->refresh());
  EXPECT_EQ(oursTo("192.0.2.1"), (std::vector<std::string>{"via 198.51.100.1 dev wired"}));
  EXPECT_EQ(journal->lines(), std::vector<std::string>{bypassRecord("198.51.100.1", "wired")});
  // The tunnel's half-space routes (ours) cover the peer from now on.
  sh("ip link add tun type veth peer name tun-p && ip link set tun-p up && ip link set tun up && ip route add 0.0.0.0/1 dev tun proto 86 && "
     "ip route add 128.0.0.0/1 dev tun proto 86");

  // A new gateway on the other link: the route moves there.
  sh("ip route replace default via 203.0.113.1 dev wifi");
  auto moved = bypasses->reroute();
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(oursTo("192.0.2.1"), (std::vector<std::string>{"via 203.0.113.1 dev wifi"}));
  EXPECT_EQ(journal->lines(), std::vector<std::string>{bypassRecord("203.0.113.1", "wifi")})
      << "the record follows the route";

  // That link goes down with its routes: no route at all for a moment is
  // not an error, at a change or at a tick.
  sh("ip link set wifi down");
  EXPECT_TRUE(bypasses->reroute());
  EXPECT_TRUE(bypasses->refresh());
  EXPECT_TRUE(oursTo("192.0.2.1").empty());

  // The wired link's gateway comes back: the next tick finds it.
  sh("ip route add default via 198.51.100.1 dev wired");
  ASSERT_TRUE(bypasses->refresh());
  EXPECT_EQ(oursTo("192.0.2.1"), (std::vector<std::string>{"via 198.51.100.1 dev wired"}));
  EXPECT_EQ(journal->lines(), std::vector<std::string>{bypassRecord("198.51.100.1", "wired")});

  // Somebody else's route for the address is left alone, and stays.
  sh("ip link set wifi up && ip route add 192.0.2.1 via 203.0.113.1 dev wifi metric 5");
  ASSERT_TRUE(bypasses->reroute());
  bypasses->remove();
  EXPECT_TRUE(oursTo("192.0.2.1").empty());
  EXPECT_TRUE(journal->lines().empty());
  sh("ip route show 192.0.2.1 | grep -q 'via 203.0.113.1 dev wifi'");
}

}  // namespace
}  // namespace vardel::linuxhost
