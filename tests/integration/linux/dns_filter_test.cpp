// The nftables DNS block and the block outside the tunnel in a private
// network namespace: what each step leaves in the table, which removal takes
// which block away, and what then goes out, sent through veth links and
// seen by a capture on their far ends. Needs root.
#include "linux/dns_filter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include "linux/outside_filter.h"
#include "tests/support/netns.h"

namespace vardel::linuxhost {
namespace {

using vardel::testing::sh;

// `nft list ruleset` as text.
std::string ruleset() {
  std::string out;
  FILE* p = ::popen("nft list ruleset 2>&1", "r");
  if (!p) return "<popen failed>";
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

// The namespace's chains of our table, by name.
std::string chains() {
  const std::string text = ruleset();
  std::string out;
  for (const char* chain : {kConnectingChain, kTunnelChain, kOutsideChain, kOutsideInChain}) {
    if (text.find(std::string("\tchain ") + chain + " {") != std::string::npos) out += (out.empty() ? "" : " ") + std::string(chain);
  }
  return out.empty() ? "none" : out;
}

// Opens a socket of `type` to `address` port `port` and sends one UDP
// datagram, or starts a TCP connection (its SYN).
void send(const char* address, int type, int port) {
  const bool v6 = std::strchr(address, ':') != nullptr;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_storage to{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&to);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, address, &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&to);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &a->sin_addr);
    len = sizeof *a;
  }
  if (type == SOCK_DGRAM) {
    (void)::sendto(fd, "q", 1, 0, reinterpret_cast<sockaddr*>(&to), len);
  } else {
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&to), len);
  }
  ::close(fd);
}

// A capture on one link: the destination ports and protocols of the IPv4
// and IPv6 packets seen there, as "udp/53", "tcp/53".
class Capture {
 public:
  explicit Capture(const char* link) {
    fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = static_cast<int>(::if_nametoindex(link));
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Capture() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Reads what arrived, waiting up to `wait` for more, or until `last`
  // (sent last on that link, so the packets before it are in).
  std::set<std::string> seen(std::chrono::milliseconds wait, const std::string& last = "") {
    std::set<std::string> out;
    const auto until = std::chrono::steady_clock::now() + wait;
    for (int i = 0; i < 10'000; ++i) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      std::uint8_t frame[2048];
      const ssize_t n = ::recv(fd_, frame, sizeof frame, 0);
      if (n < 14) continue;
      const int ethertype = (frame[12] << 8) | frame[13];
      const std::uint8_t* ip = frame + 14;
      std::size_t header;
      int protocol;
      if (ethertype == ETH_P_IP && n >= 14 + 20) {
        header = (ip[0] & 0x0f) * 4u;
        protocol = ip[9];
      } else if (ethertype == ETH_P_IPV6 && n >= 14 + 40) {
        header = 40;
        protocol = ip[6];
      } else {
        continue;
      }
      if (static_cast<std::size_t>(n) < 14 + header + 4) continue;
      const int port = (ip[header + 2] << 8) | ip[header + 3];
      if (protocol == IPPROTO_UDP) out.insert("udp/" + std::to_string(port));
      if (protocol == IPPROTO_TCP) out.insert("tcp/" + std::to_string(port));
      if (!last.empty() && out.contains(last)) break;
    }
    return out;
  }

 private:
  int fd_ = -1;
};

class DnsFilter : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ready_ = vardel::testing::enterPrivateNetns() && sh("ip link add phys0 type veth peer name phys0p") &&
             sh("ip link add vardel0 type veth peer name vardel0p") && sh("ip addr add 192.0.2.2/24 dev phys0") &&
             sh("ip addr add 2001:db8::2/64 dev phys0 nodad") && sh("ip addr add 198.51.100.2/24 dev vardel0") &&
             sh("ip link set phys0 up") && sh("ip link set phys0p up") &&
             sh("ip link set vardel0 up") && sh("ip link set vardel0p up") &&
             // known neighbours: packets go out at once, with no one answering
             sh("ip neigh add 192.0.2.53 lladdr 02:00:00:00:00:53 dev phys0 nud permanent") &&
             sh("ip neigh add 2001:db8::53 lladdr 02:00:00:00:00:53 dev phys0 nud permanent") &&
             sh("ip neigh add 198.51.100.53 lladdr 02:00:00:00:00:53 dev vardel0 nud permanent") &&
             // a local network beside the physical link's own
             sh("ip addr add 10.1.2.2/24 dev phys0") &&
             sh("ip neigh add 10.1.2.53 lladdr 02:00:00:00:00:53 dev phys0 nud permanent") &&
             sh("ip addr add fd00:1::2/64 dev phys0 nodad") &&
             sh("ip neigh add fd00:1::53 lladdr 02:00:00:00:00:53 dev phys0 nud permanent") &&
             sh("nft list ruleset >/dev/null");
  }
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "needs root, network namespaces and nftables";
    ASSERT_TRUE(removeDnsFilter());
  }
  void TearDown() override { (void)removeDnsFilter(); }

  // Where queries to port 53 (UDP and TCP) go out: the physical link in
  // either family, loopback, the tunnel; "none" when nowhere. A datagram to
  // port 54 always goes.
  std::string whatLeaves() {
    struct Probe {
      const char* name;
      const char* address;
      const char* link;  // where its packets show
    };
    const Probe probes[] = {{"phys4", "192.0.2.53", "phys0p"},
                            {"phys6", "2001:db8::53", "phys0p"},
                            {"lo", "127.0.0.1", "lo"},
                            {"tun", "198.51.100.53", "vardel0p"}};
    std::string out;
    for (const auto& p : probes) {
      Capture capture(p.link);
      if (!capture.ok()) return "no capture";
      send(p.address, SOCK_DGRAM, 53);
      send(p.address, SOCK_STREAM, 53);
      send(p.address, SOCK_DGRAM, 54);
      const auto seen = capture.seen(std::chrono::seconds(2), "udp/54");
      if (!seen.contains("udp/54")) return std::string(p.name) + ": the port 54 datagram did not go";
      if (seen.contains("udp/53") != seen.contains("tcp/53")) return std::string(p.name) + ": UDP and TCP differ";
      if (seen.contains("udp/53")) out += (out.empty() ? "" : " ") + std::string(p.name);
    }
    return out.empty() ? "none" : out;
  }

  static inline bool ready_ = false;
};

TEST_F(DnsFilter, EachStepLeavesItsBlock) {
  EXPECT_EQ(whatLeaves(), "phys4 phys6 lo tun");

  ASSERT_TRUE(installConnectingDnsFilter());
  EXPECT_EQ(chains(), kConnectingChain);
  EXPECT_EQ(whatLeaves(), "lo") << "the tunnel is not ours yet";

  ASSERT_TRUE(installDnsFilter("vardel0"));
  EXPECT_EQ(chains(), kTunnelChain) << "replaced, not added to";
  EXPECT_EQ(whatLeaves(), "lo tun");

  // The connecting block's undo after the tunnel's took its place.
  auto removed = removeConnectingDnsFilter();
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(*removed);
  EXPECT_EQ(whatLeaves(), "lo tun");

  auto all = removeDnsFilter();
  ASSERT_TRUE(all);
  EXPECT_TRUE(*all);
  EXPECT_EQ(chains(), "none");
  EXPECT_EQ(whatLeaves(), "phys4 phys6 lo tun");
}

// Every way the connecting block ends: its own undo (a run that failed
// before the tunnel), or the guardian's removal after a killed run.
TEST_F(DnsFilter, TheConnectingBlockGoesEitherWay) {
  struct Case {
    const char* name;
    std::function<Result<bool>()> remove;
  } cases[] = {{"undo", removeConnectingDnsFilter}, {"guardian", removeDnsFilter}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(installConnectingDnsFilter());
    auto removed = c.remove();
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_TRUE(*removed);
    EXPECT_EQ(chains(), "none");
    EXPECT_EQ(whatLeaves(), "phys4 phys6 lo tun");
    removed = c.remove();
    ASSERT_TRUE(removed);
    EXPECT_FALSE(*removed) << "nothing left to remove";
  }
}

TEST_F(DnsFilter, ALeftoverTableIsReplaced) {
  ASSERT_TRUE(installDnsFilter("vardel0"));
  ASSERT_TRUE(installConnectingDnsFilter());
  EXPECT_EQ(chains(), kConnectingChain);
  EXPECT_EQ(whatLeaves(), "lo");
}

// From the connecting block to the tunnel's, a sender on the physical link
// never gets a query out.
TEST_F(DnsFilter, NoMomentWithoutABlock) {
  Capture capture("phys0p");
  ASSERT_TRUE(capture.ok());
  ASSERT_TRUE(installConnectingDnsFilter());
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread sender([&] {
    for (int i = 0; i < 100'000 && !stop; ++i) {
      send("192.0.2.53", SOCK_DGRAM, 53);
      ++sent;
    }
  });
  for (int i = 0; i < 10'000'000 && sent < 50; ++i) std::this_thread::yield();
  const bool replaced = static_cast<bool>(installDnsFilter("vardel0"));
  const int before = sent;
  for (int i = 0; i < 10'000'000 && sent < before + 50; ++i) std::this_thread::yield();
  stop = true;
  sender.join();
  EXPECT_TRUE(replaced);
  EXPECT_GT(before, 0);
  EXPECT_FALSE(capture.seen(std::chrono::milliseconds(200)).contains("udp/53")) << "of " << sent << " sends";
}

// The block outside the tunnel, by what goes out: the node's peers by
// address, port and transport only, the local network when allowed but never
// its DNS, the tunnel once permitted (DNS too), loopback always.
TEST_F(DnsFilter, TheBlockOutsideLetsThroughOnlyWhatItPermits) {
  const auto a = [](const char* text) { return boost::asio::ip::make_address(text); };
  run::OutsidePermits permits;
  permits.peers = {{a("192.0.2.53"), 7001, false}, {a("2001:db8::53"), 7003, true}};
  struct Probe {
    const char* name;
    const char* address;
    int type;
    int port;
    const char* link;
    bool lan;        // passes with the local network allowed
    bool noLan;      // passes without
    bool permitted;  // passes once the tunnel is permitted (with the local network allowed)
  } probes[] = {
      {"peer tcp", "192.0.2.53", SOCK_STREAM, 7001, "phys0p", true, true, true},
      {"peer's port, udp", "192.0.2.53", SOCK_DGRAM, 7001, "phys0p", false, false, false},
      {"peer's address, other port", "192.0.2.53", SOCK_STREAM, 7002, "phys0p", false, false, false},
      {"peer quic v6", "2001:db8::53", SOCK_DGRAM, 7003, "phys0p", true, true, true},
      {"v6 https", "2001:db8::53", SOCK_STREAM, 443, "phys0p", false, false, false},
      {"v4 quic", "192.0.2.53", SOCK_DGRAM, 443, "phys0p", false, false, false},
      {"lan udp", "10.1.2.53", SOCK_DGRAM, 5000, "phys0p", true, false, true},
      {"lan v6 tcp", "fd00:1::53", SOCK_STREAM, 8080, "phys0p", true, false, true},
      {"lan dns", "10.1.2.53", SOCK_DGRAM, 53, "phys0p", false, false, false},
      {"lan dns over tls", "10.1.2.53", SOCK_STREAM, 853, "phys0p", false, false, false},
      {"tunnel udp", "198.51.100.53", SOCK_DGRAM, 443, "vardel0p", false, false, true},
      {"tunnel dns", "198.51.100.53", SOCK_DGRAM, 53, "vardel0p", false, false, true},
      {"loopback", "127.0.0.1", SOCK_DGRAM, 5000, "lo", true, true, true},
  };
  const auto passes = [](const Probe& p) {
    Capture capture(p.link);
    if (!capture.ok()) return false;
    send(p.address, p.type, p.port);
    const std::string what = std::string(p.type == SOCK_DGRAM ? "udp/" : "tcp/") + std::to_string(p.port);
    return capture.seen(std::chrono::milliseconds(500), what).contains(what);
  };
  enum Stage { Lan, NoLan, Permitted };
  for (const Stage stage : {Lan, NoLan, Permitted}) {
    permits.allowLan = stage != NoLan;
    ASSERT_TRUE(installOutsideFilter(permits));
    if (stage == Permitted) {
      ASSERT_TRUE(permitInterface("vardel0"));
    }
    for (const auto& p : probes) {
      const bool expected = stage == Lan ? p.lan : stage == NoLan ? p.noLan : p.permitted;
      EXPECT_EQ(passes(p), expected) << p.name << (stage == Lan ? ", LAN allowed" : stage == NoLan ? ", no LAN" : ", tunnel permitted");
    }
  }
  ASSERT_TRUE(unpermitInterface("vardel0"));
  EXPECT_FALSE(passes(probes[10])) << "the tunnel taken back";
}

// The DNS chains come and go beside the block outside, which only its own
// removal (or the whole table's) takes away; the table goes with the last
// chain.
TEST_F(DnsFilter, TheBlockOutsideOutlivesTheDnsChains) {
  run::OutsidePermits permits;
  ASSERT_TRUE(installOutsideFilter(permits));
  ASSERT_TRUE(installConnectingDnsFilter());
  EXPECT_EQ(chains(), "dns_connecting outside outside_in");
  ASSERT_TRUE(installDnsFilter("vardel0"));
  EXPECT_EQ(chains(), "dns outside outside_in");
  auto removed = removeConnectingDnsFilter();
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
  removed = removeTunnelDnsFilter();
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_EQ(chains(), "outside outside_in");
  ASSERT_TRUE(installOutsideFilter(permits)) << "in place of the earlier one";
  removed = removeOutsideFilter();
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_EQ(ruleset().find("table inet vardel"), std::string::npos) << "the empty table stays";
  removed = removeOutsideFilter();
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);

  // What a killed run leaves: the guardian's removal takes all of it.
  ASSERT_TRUE(installOutsideFilter(permits));
  ASSERT_TRUE(installDnsFilter("vardel0"));
  auto all = removeDnsFilter();
  ASSERT_TRUE(all);
  EXPECT_TRUE(*all);
  EXPECT_EQ(chains(), "none");
}

}  // namespace
}  // namespace vardel::linuxhost
