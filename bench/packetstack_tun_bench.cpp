// Bulk throughput of the kernel's TCP through a TUN into the adapter stack
// (with a handler that discards), as a ratio to the same transfer between
// two network namespaces over a veth pair, measured in one run.
//
// Run as root: build/linux/bench/packetstack_tun_bench [MiB]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "core/base/network_thread.h"
#include "core/packetstack/stack.h"
#include "linux/tun_device.h"

using namespace vardel;
using Clock = std::chrono::steady_clock;

namespace {

std::atomic<std::uint64_t> discarded{0};

bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

asio::awaitable<void> discard(StreamPtr conn) {
  std::vector<char> buf(256 * 1024);
  for (;;) {
    auto [ec, n] = co_await conn->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    discarded += n;
    if (ec) break;
  }
  conn->Close();
}

// Sends `bytes` to addr:port; returns seconds until `done()` holds.
template <class Done>
double send(const char* addr, int port, std::uint64_t bytes, Done done) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, addr, &sa.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  std::vector<char> chunk(256 * 1024, 'b');
  const auto start = Clock::now();
  for (std::uint64_t left = bytes; left > 0;) {
    const auto n = ::send(fd, chunk.data(), std::min<std::uint64_t>(left, chunk.size()), 0);
    if (n <= 0) {
      std::perror("send");
      std::exit(1);
    }
    left -= static_cast<std::uint64_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  const auto limit = start + std::chrono::seconds(120);
  while (!done() && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::microseconds(200));
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  return secs;
}

double viaTun(std::uint64_t bytes) {
  auto tun = linuxhost::TunDevice::Open("vdlbench0");
  if (!tun || !sh("ip link set vdlbench0 mtu 1400 up") || !sh("ip addr add 198.51.100.1/32 dev vdlbench0") ||
      !sh("ip route add 192.0.2.0/24 dev vdlbench0")) {
    std::fprintf(stderr, "TUN set-up failed\n");
    std::exit(1);
  }
  auto stack = packetstack::Stack::New(std::move(*tun), {}, packetstack::StackKind::Adapter).value();
  stack->Forward([](StreamPtr c, std::string) { asio::co_spawn(networkContext(), discard(std::move(c)), asio::detached); },
                 [](std::vector<std::uint8_t>) -> asio::awaitable<Result<std::vector<std::uint8_t>>> {
                   co_return fail("none");
                 });
  discarded = 0;
  const double s = send("192.0.2.10", 9000, bytes, [&] { return discarded.load() >= bytes; });
  stack->Close();
  return s;
}

double viaVeth(std::uint64_t bytes) {
  const std::string ns = "vdl-bench-" + std::to_string(::getpid());
  if (!sh("ip netns add " + ns) || !sh("ip link add vdlveth0 type veth peer name vdlveth1") ||
      !sh("ip link set vdlveth1 netns " + ns) || !sh("ip addr add 203.0.113.1/24 dev vdlveth0") ||
      !sh("ip link set vdlveth0 up") || !sh("ip -n " + ns + " addr add 203.0.113.2/24 dev vdlveth1") ||
      !sh("ip -n " + ns + " link set vdlveth1 up") || !sh("ip -n " + ns + " link set lo up")) {
    std::fprintf(stderr, "veth set-up failed\n");
    sh("ip netns del " + ns + " 2>/dev/null");
    std::exit(1);
  }
  std::atomic<std::uint64_t> got{0};
  std::atomic<bool> listening{false};
  std::thread server([&] {
    const int nsfd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY);
    ::setns(nsfd, CLONE_NEWNET);
    ::close(nsfd);
    const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(9000);
    inet_pton(AF_INET, "203.0.113.2", &sa.sin_addr);
    ::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(lfd, 1);
    listening = true;
    const int c = ::accept(lfd, nullptr, nullptr);
    std::vector<char> buf(256 * 1024);
    for (ssize_t n; (n = ::recv(c, buf.data(), buf.size(), 0)) > 0;) got += static_cast<std::uint64_t>(n);
    ::close(c);
    ::close(lfd);
  });
  while (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double s = send("203.0.113.2", 9000, bytes, [&] { return got.load() >= bytes; });
  server.join();
  sh("ip netns del " + ns);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 512;
  const std::uint64_t bytes = mib << 20;
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0 || !sh("ip link set lo up")) {
    std::fprintf(stderr, "run as root\n");
    return 1;
  }
  const double tun = viaTun(bytes);
  const double veth = viaVeth(bytes);
  const double tunRate = static_cast<double>(mib) / tun, vethRate = static_cast<double>(mib) / veth;
  std::printf("bulk upload %llu MiB, one stream\n", static_cast<unsigned long long>(mib));
  std::printf("  kernel TCP -> TUN -> adapter stack : %8.1f MiB/s\n", tunRate);
  std::printf("  kernel TCP -> veth -> kernel TCP   : %8.1f MiB/s\n", vethRate);
  std::printf("  ratio (stack / veth)               : %8.3f\n", tunRate / vethRate);
  return 0;
}
