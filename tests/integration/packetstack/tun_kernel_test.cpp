// The adapter stack on a real Linux TUN device: the kernel's own TCP
// connects to documentation-range addresses routed into the TUN and reaches
// the stream handler with the destination it asked for.
#include <arpa/inet.h>
#include <cerrno>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/base/network_thread.h"
#include "core/packetstack/stack.h"
#include "linux/tun_device.h"
#include "tests/support/netns.h"
#include "tests/support/sockaddr.h"

namespace vardel::packetstack {
namespace {

using testing::sh;

// What the client sends until it half-closes.
asio::awaitable<std::string> readToEnd(Stream& conn) {
  // End of stream and a real failure both arrive as ec, since as_tuple returns the error instead
  // of throwing. The n bytes are appended before ec is looked at, so data delivered together with
  // the error still counts.
  std::string request;
  std::vector<char> buf(65536);
  for (;;) {
    auto [ec, n] = co_await conn.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    request.append(buf.data(), n);
    if (ec) break;
  }
  co_return request;
}

// Answers each connection with "<destination>|<request>" once the client
// half-closed.
asio::awaitable<void> answer(StreamPtr conn, std::string dest) {
  // The coroutine takes the stream pointer by value, so the connection stays referenced until the
  // reply is written and Close has run. A failed write is not reported here; the client notices it
  // as a short reply.
  const std::string reply = dest + "|" + co_await readToEnd(*conn);
  co_await asio::async_write(*conn, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  conn->Close();
}

// std::hash is only required to agree within one run of a program, which is enough because the
// test and the handler share a process. A 4 MiB request gives "4194304/<hash>".
std::string digest(const std::string& data) { return std::to_string(data.size()) + "/" + std::to_string(std::hash<std::string>{}(data)); }

// Answers "<destination>|<size>/<hash of the request>": a short answer, so
// that the stack's own count of packets in is the upload's.
asio::awaitable<void> answerDigest(StreamPtr conn, std::string dest) {
  const std::string reply = dest + "|" + digest(co_await readToEnd(*conn));
  co_await asio::async_write(*conn, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  conn->Close();
}

// Plays the client with blocking calls on the test's thread, while the stack's handler answers
// from networkContext(). A failed connect or an incomplete send yields an empty string, which no
// expected reply matches. The half-close after the send is what lets readToEnd finish; without it
// both sides would wait until the receive timeout.
std::string kernelRoundTrip(const std::string& host, int port, const std::string& request) {
  const auto address = testing::socketAddress(host, port);
  const int fd = ::socket(address.family, SOCK_STREAM, 0);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // On Linux the send timeout also bounds connect, so an unanswered SYN costs 10 s at most.
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string reply;
  if (::connect(fd, address.get(), address.length) == 0 &&
      ::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    // Ends on 0, when the stack closes its side, or on -1 for an error or timeout; what came
    // before is kept.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

// One TUN device and one stack serve all tests of this fixture. ok_ stays false when any setup
// step fails, and SetUp then skips each test.
class TunKernel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::enterPrivateNetns()) return;
    auto tun = linuxhost::TunDevice::Open("vdltun0");
    if (!tun) return;
    // The device has to be open before these commands can name it. nodad makes the IPv6 address
    // usable at once, without waiting for duplicate address detection.
    ok_ = sh("ip link set vdltun0 mtu 1400 up") && sh("ip addr add 198.51.100.1/32 dev vdltun0") &&
          sh("ip route add 192.0.2.0/24 dev vdltun0") && sh("ip -6 addr add 2001:db8:1::1/128 dev vdltun0 nodad") &&
          sh("ip -6 route add 2001:db8:2::/64 dev vdltun0");
    auto stack = Stack::New(std::move(*tun), {}, StackKind::Adapter);
    if (!stack) {
      ok_ = false;
      return;
    }
    stack_ = *stack;
    stack_->Forward(
        [](StreamPtr conn, Endpoint dest) {
          asio::co_spawn(networkContext(), answer(std::move(conn), dest.text()), asio::detached);
        },
        [](std::vector<std::uint8_t>) -> asio::awaitable<Result<std::vector<std::uint8_t>>> {
          co_return fail("no DNS here");
        });
  }
  static void TearDownTestSuite() {
    // stack_ is null when setup gave up early.
    if (stack_) stack_->Close();
    stack_.reset();
  }
  void SetUp() override {
    if (!ok_) GTEST_SKIP() << "needs root and /dev/net/tun";
  }
  static inline bool ok_ = false;
  static inline std::shared_ptr<Stack> stack_;
};

TEST_F(TunKernel, KernelTcpReachesHandlerWithDestination) {
  struct Case {
    std::string host;
    int port;
    std::string dest;
  } cases[] = {
      {"192.0.2.10", 8080, "192.0.2.10:8080"},
      {"192.0.2.200", 443, "192.0.2.200:443"},
      {"2001:db8:2::5", 443, "[2001:db8:2::5]:443"},
  };
  for (const auto& c : cases) {
    // The handler echoes the request, so the 200,000 bytes cross the stack in both directions, at
    // MTU 1400 in roughly 150 segments each way.
    const std::string request(200000, 'k');  // several segments and windows
    EXPECT_EQ(kernelRoundTrip(c.host, c.port, request), c.dest + "|" + request) << c.dest;
  }
  EXPECT_GT(stack_->received(), 0u);
  EXPECT_GT(stack_->sent(), 0u);
  EXPECT_TRUE(stack_->Diagnostics().ends_with("error=; write errors=0")) << stack_->Diagnostics();
}

// What a connected UDP socket reads after one datagram: the errno of the
// ICMP unreachable the stack sent back, or 0 when nothing came within 5 s.
int kernelUdpRefusal(const std::string& host, int port) {
  const auto address = testing::socketAddress(host, port);
  const int fd = ::socket(address.family, SOCK_DGRAM, 0);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int result = -1;
  // The socket is connected because Linux then reports an ICMP unreachable as an error on a later
  // recv. A failed connect or send leaves -1, which is distinct from any errno.
  if (::connect(fd, address.get(), address.length) == 0 && ::send(fd, "quic", 4, 0) == 4) {
    char buf[64];
    // EAGAIN is the receive timeout and becomes 0, as does a datagram that really arrives.
    result = ::recv(fd, buf, sizeof buf, 0) < 0 && errno != EAGAIN ? errno : 0;
  }
  ::close(fd);
  return result;
}

TEST_F(TunKernel, UdpToOtherPortsRefusedAtOnce) {
  for (const auto& [host, port] : {std::pair{"192.0.2.10", 443}, {"192.0.2.11", 123}, {"2001:db8:2::5", 443}}) {
    EXPECT_EQ(kernelUdpRefusal(host, port), ECONNREFUSED) << host << ":" << port;
  }
}

TEST(TunOffload, MergedSegmentsFromTheKernelArriveWholeAndAnswersGoBack) {
  // The device vardel-linux opens: the kernel merges an upload's segments
  // into packets of up to 64 KiB, and the stack takes them as they come.
  if (!testing::enterPrivateNetns()) GTEST_SKIP() << "needs root";
  auto tun = linuxhost::TunDevice::Open("vdltun2", linuxhost::TunDevice::Offload::Segments);
  ASSERT_TRUE(tun.has_value()) << tun.error().message();
  ASSERT_TRUE(sh("ip link set vdltun2 mtu 1400 up") && sh("ip addr add 198.51.100.2/32 dev vdltun2") &&
              sh("ip route add 203.0.113.0/24 dev vdltun2") && sh("ip -6 addr add 2001:db8:3::1/128 dev vdltun2 nodad") &&
              sh("ip -6 route add 2001:db8:4::/64 dev vdltun2"));
  auto stack = Stack::New(std::move(*tun), {}, StackKind::Adapter).value();
  stack->Forward(
      [](StreamPtr conn, Endpoint dest) {
        asio::co_spawn(networkContext(), answerDigest(std::move(conn), dest.text()), asio::detached);
      },
      [](std::vector<std::uint8_t>) -> asio::awaitable<Result<std::vector<std::uint8_t>>> { co_return fail("none"); });
  std::string request(4 * 1024 * 1024, 'u');
  // Marks every 4099 bytes with a changing letter: 'a' at 0, 'r' at 4099, 'i' at 8198. In a
  // uniform request, swapped pieces would leave the digest unchanged.
  for (std::size_t i = 0; i < request.size(); i += 4099) request[i] = static_cast<char>('a' + i % 26);
  for (const auto& [host, dest] : {std::pair<std::string, std::string>{"203.0.113.9", "203.0.113.9:80"},
                                   {"2001:db8:4::9", "[2001:db8:4::9]:80"}}) {
    // received() keeps counting across both rounds, so each takes its own starting value. Staying
    // under 1500 packets for 4,194,304 bytes means over 2,796 bytes per packet on average, more
    // than one segment at MTU 1400 can carry.
    const auto before = stack->received();
    EXPECT_EQ(kernelRoundTrip(host, 80, request), dest + "|" + digest(request)) << dest;
    // Unmerged, 4 MiB at this MTU would be some 3,000 packets.
    EXPECT_LT(stack->received() - before, 1500u) << dest;
  }
  EXPECT_TRUE(stack->Diagnostics().ends_with("error=; write errors=0")) << stack->Diagnostics();
  stack->Close();
}

}  // namespace
}  // namespace vardel::packetstack

namespace vardel::linuxhost {
namespace {

TEST(TunDevice, CloseUnblocksReadAndIsIdempotent) {
  if (!testing::enterPrivateNetns()) GTEST_SKIP() << "needs root";
  auto tun = TunDevice::Open("vdltun1");
  ASSERT_TRUE(tun.has_value()) << tun.error().message();
  auto& dev = **tun;
  std::promise<Result<std::size_t>> got;
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(65535);
    got.set_value(dev.Read(buf));
  });
  auto fut = got.get_future();
  // The timeout shows that Read is still waiting, so the later result comes from Close and not
  // from an early failure.
  EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  dev.Close();
  dev.Close();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(fut.get().has_value());
  reader.join();
  // 0x45 is IPv4 with a header of 5 words, 20 bytes, matching the array's size.
  const std::uint8_t pkt[20] = {0x45};
  EXPECT_FALSE(dev.Write(pkt).has_value());
}

}  // namespace
}  // namespace vardel::linuxhost
