// Bulk throughput through a TUN, measured side by side in one run:
//   - the kernel's TCP into the adapter stack (with a handler that
//     discards), against the same transfer between two network namespaces
//     over a veth pair;
//   - the adapter stack with a relay (CONNECT to a local HTTP proxy on
//     loopback, then a copy each way as the engine's relay does), against
//     tun2socks on a TUN pointed at the same proxy; both directions.
// The proxy sends every CONNECT to a sink (port 9000) or a source (port
// 9001) on loopback, so the intercepted addresses need not exist.
//
// Run as root: build/linux/bench/packetstack_tun_bench [MiB] [ROUNDS]
// tun2socks comes from VARDEL_TUN2SOCKS, or bench/tun2socks.sh's cache path;
// without it that part is skipped.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fmt/format.h>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/network_thread.h"
#include "core/packetstack/stack.h"
#include "core/protocol/connect.h"
#include "core/protocol/tcp_stream.h"
#include "linux/tun_device.h"

using namespace vardel;

// Times bulk TCP transfers that the kernel sends into a TUN and compares them with two references,
// working in a network namespace of its own. The first part is upload only: the sender blocks on
// the main thread and polls an atomic counter that the receiving side raises, so the time ends
// when the bytes have arrived, not when they were queued. The second part starts loopback servers
// once, then runs a relay and an external process in turn against them. Both claim the same route,
// so one must be torn down before the other is set up. Seconds become MiB/s only after failed
// transfers are sorted out.
extern char** environ;

namespace {

// Raised by the discard coroutines and polled by the sending thread, hence atomic. viaTun zeroes
// it before its transfer, since the "all arrived" test compares the total with the bytes sent.
std::atomic<std::uint64_t> discarded{0};

// system() returns the shell's wait status, which is zero only if the command ran and exited with
// 0, so a missing tool counts as failure too.
bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Owns the connection until it ends. as_tuple hands the end of the stream over as an error code
// instead of an exception, so the normal end and a failure both leave through the same break.
asio::awaitable<void> discard(StreamPtr conn) {
  std::vector<char> buf(256 * 1024);
  for (;;) {
    auto [ec, n] = co_await conn->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Counted before the error is looked at, so bytes delivered together with an error are not
    // lost from the total.
    discarded += n;
    if (ec) break;
  }
  conn->Close();
}

// The path under test, for failure messages.
const char* path = "";

// A transfer that fails returns this instead of seconds.
constexpr double kFailed = -1;

// Sends `bytes` to addr:port; returns seconds until `done()` holds, or
// kFailed.
template <class Done>
double send(const char* addr, int port, std::uint64_t bytes, Done done) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, addr, &sa.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // On Linux the send timeout also bounds connect(), so a path that swallows packets fails after
  // 30 s instead of hanging the run.
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::fprintf(stderr, "upload through %s: connect: %s\n", path, std::strerror(errno));
    ::close(fd);
    return kFailed;
  }
  std::vector<char> chunk(256 * 1024, 'b');
  // The clock starts after connect(), so the handshake is not part of an upload's time. download()
  // does count it.
  const auto start = Clock::now();
  for (std::uint64_t left = bytes; left > 0;) {
    // The kernel may take less than asked, so only n is subtracted. The last round is cut to what
    // is left, so exactly `bytes` go out.
    const auto n = ::send(fd, chunk.data(), std::min<std::uint64_t>(left, chunk.size()), 0);
    if (n <= 0) {
      std::fprintf(stderr, "upload through %s: send: %s\n", path, std::strerror(errno));
      ::close(fd);
      return kFailed;
    }
    left -= static_cast<std::uint64_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // Measured from the start of sending, so the 120 s cover both the sending and the wait for the
  // rest to arrive. The poll sleeps 200 µs or a little more per step, which is the error it can
  // add to the result.
  const auto limit = start + std::chrono::seconds(120);
  while (!done() && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::microseconds(200));
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  // Asked again because the loop also ends on the time limit; bytes that arrived at the last
  // moment still count as success.
  if (!done()) {
    std::fprintf(stderr, "upload through %s: not all of it arrived within 120 s\n", path);
    return kFailed;
  }
  return secs;
}

// The adapter stack on a TUN that takes 192.0.2.0/24, with `streams` as its
// TCP handler, around fn().
template <class Fn>
double withAdapter(packetstack::StreamHandler streams, Fn fn) {
  auto tun = linuxhost::TunDevice::Open("vdlbench0", linuxhost::TunDevice::Offload::Segments);
  if (!tun || !sh("ip link set vdlbench0 mtu 1400 up") || !sh("ip addr add 198.51.100.1/32 dev vdlbench0") ||
      !sh("ip route add 192.0.2.0/24 dev vdlbench0")) {
    std::fprintf(stderr, "TUN set-up failed\n");
    std::exit(1);
  }
  auto stack = packetstack::Stack::New(std::move(*tun), {}, packetstack::StackKind::Adapter).value();
  // The second handler takes and returns a whole message. The bench opens TCP connections only, so
  // this one just fails.
  stack->Forward(std::move(streams), [](std::vector<std::uint8_t>) -> asio::awaitable<Result<std::vector<std::uint8_t>>> {
    co_return fail("none");
  });
  // fn() blocks this thread until its transfers are over, so the stack stays open for as long as
  // they need it.
  const double s = fn();
  stack->Close();
  return s;
}

double viaTun(std::uint64_t bytes) {
  path = "the adapter stack";
  discarded = 0;
  return withAdapter(
      [](StreamPtr c, Endpoint) { asio::co_spawn(networkContext(), discard(std::move(c)), asio::detached); },
      [&] { return send("192.0.2.10", 9000, bytes, [&] { return discarded.load() >= bytes; }); });
}

// The far end sits in a second namespace because Linux sends traffic between two addresses of one
// namespace over loopback, which would bypass the pair. The process id keeps the name apart from
// that of another run.
double viaVeth(std::uint64_t bytes) {
  path = "the veth pair";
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
    // setns() moves only the calling thread, so the main thread keeps its namespace. A socket
    // belongs to the namespace it was created in, so the listener has to be made after the move.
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
    // Set only after listen(), so the sender that waits for it is not refused.
    listening = true;
    const int c = ::accept(lfd, nullptr, nullptr);
    std::vector<char> buf(256 * 1024);
    for (ssize_t n; (n = ::recv(c, buf.data(), buf.size(), 0)) > 0;) got += static_cast<std::uint64_t>(n);
    ::close(c);
    ::close(lfd);
  });
  while (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double s = send("203.0.113.2", 9000, bytes, [&] { return got.load() >= bytes; });
  // The sender's half-close makes recv() return 0 and lets the thread finish. It must leave first:
  // a thread inside the namespace would keep it alive after its name is deleted.
  server.join();
  // The name under /run/netns outlives this process, so it is deleted here. The namespace takes
  // vdlveth1 with it, and a veth end never survives its peer, so vdlveth0 goes too.
  sh("ip netns del " + ns);
  return s;
}

// ---------------------------------------------------------------- loopback
// The sink, the source and the HTTP proxy live on 127.0.0.1 in the bench's
// namespace; their threads run until the process ends.
constexpr int kSinkPort = 9100, kSourcePort = 9101, kProxyPort = 3128;
// `sunk` adds up what the sink received and is reset per upload. `sourceBytes` is how much the
// source sends on a connection, read once when that connection is served.
std::atomic<std::uint64_t> sunk{0}, sourceBytes{0};

// Ends the process on failure, so callers may use the descriptor unchecked.
int listenOn(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  return fd;
}

// The capture calls listenOn() on the caller's thread, before the new thread starts, so the port
// already listens when serve() returns. Every connection gets a thread and a copy of `each`, which
// must close the descriptor it is given.
void serve(int port, std::function<void(int)> each) {
  std::thread([lfd = listenOn(port), each = std::move(each)] {
    for (int c; (c = ::accept(lfd, nullptr, nullptr)) >= 0;) std::thread([c, each] { each(c); }).detach();
  }).detach();
}

bool writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a vanished peer into an error return. Without it SIGPIPE would end the
    // whole bench, as the servers and the sender share one process.
    const auto m = ::send(fd, p, n, MSG_NOSIGNAL);
    if (m <= 0) return false;
    p += m;
    n -= static_cast<std::size_t>(m);
  }
  return true;
}

// Copies until the end of `from`, then half-closes `to`.
void pump(int from, int to) {
  std::vector<char> buf(128 * 1024);
  // Also ends on a read error or a failed write. The half-close passes the end of data on while
  // the opposite direction keeps flowing.
  for (ssize_t n; (n = ::recv(from, buf.data(), buf.size(), 0)) > 0;)
    if (!writeAll(to, buf.data(), static_cast<std::size_t>(n))) break;
  ::shutdown(to, SHUT_WR);
}

// A CONNECT to port 9000 reaches the sink, 9001 the source.
void proxyOne(int client) {
  // Read byte by byte so that nothing past the blank line is consumed: what follows belongs to the
  // tunnel and must be left for pump().
  std::string head;
  char ch;
  while (head.size() < 4096 && head.find("\r\n\r\n") == std::string::npos && ::recv(client, &ch, 1, 0) == 1) head += ch;
  const auto target = head.substr(0, head.find(" HTTP/"));
  const int port = std::atoi(target.substr(target.rfind(':') + 1).c_str());
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // 9000 becomes 9100 + 9000 - 9000 = 9100, the sink; 9001 becomes 9101, the source.
  sa.sin_port = htons(static_cast<std::uint16_t>(kSinkPort + port - 9000));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int up = ::socket(AF_INET, SOCK_STREAM, 0);
  const bool ok = head.starts_with("CONNECT ") && (port == 9000 || port == 9001) &&
                  ::connect(up, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  const std::string answer = ok ? "HTTP/1.1 200 Connection established\r\n\r\n" : "HTTP/1.1 502 Bad Gateway\r\n\r\n";
  if (ok && writeAll(client, answer.data(), answer.size())) {
    // Both directions must run at once. The join comes before the closes, since a closed
    // descriptor's number could be reused by another connection while the upload thread still
    // works on it.
    std::thread upload([=] { pump(client, up); });
    pump(up, client);
    upload.join();
  } else {
    writeAll(client, answer.data(), answer.size());
  }
  ::close(up);
  ::close(client);
}

// Call once per process: the ports are fixed, and a second bind would end the run.
void startLoopback() {
  serve(kSinkPort, [](int c) {
    std::vector<char> buf(256 * 1024);
    for (ssize_t n; (n = ::recv(c, buf.data(), buf.size(), 0)) > 0;) sunk += static_cast<std::uint64_t>(n);
    ::close(c);
  });
  serve(kSourcePort, [](int c) {
    std::vector<char> chunk(256 * 1024, 'd');
    // Closing after the last byte is what tells the downloader that the transfer is complete.
    for (std::uint64_t left = sourceBytes.load(); left > 0;) {
      const auto n = std::min<std::uint64_t>(left, chunk.size());
      if (!writeAll(c, chunk.data(), n)) break;
      left -= n;
    }
    ::close(c);
  });
  serve(kProxyPort, proxyOne);
}

// ---------------------------------------------------------------- transfers
double upload(std::uint64_t bytes) {
  sunk = 0;
  return send("192.0.2.10", 9000, bytes, [&] { return sunk.load() >= bytes; });
}

// Receives until the source closes; seconds, or kFailed.
double download(std::uint64_t bytes) {
  // Set before connecting, because the source reads it as soon as its connection is served.
  sourceBytes = bytes;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(9001);
  inet_pton(AF_INET, "192.0.2.10", &sa.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{30, 0};
  // A stalled download makes recv() fail after 30 s. That ends the loop like a normal close, so
  // only the byte count below tells the two apart.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Started before connect(), since the source may begin to send before this side gets to its
  // first recv().
  const auto start = Clock::now();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::fprintf(stderr, "download through %s: connect: %s\n", path, std::strerror(errno));
    ::close(fd);
    return kFailed;
  }
  std::vector<char> buf(256 * 1024);
  std::uint64_t got = 0;
  for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) got += static_cast<std::uint64_t>(n);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  if (got != bytes) {
    std::fprintf(stderr, "download through %s: %llu of %llu bytes\n", path, static_cast<unsigned long long>(got),
                 static_cast<unsigned long long>(bytes));
    return kFailed;
  }
  return secs;
}

// Either field may hold kFailed, which has to be ruled out before dividing by it.
struct Pair {
  double up = 0, down = 0;  // seconds
};

// ---------------------------------------------------------------- the relay
// The engine's relay over its tunnel: 32 KiB reads, each written whole.
asio::awaitable<void> copy(Stream& from, Stream& to) {
  std::vector<char> buf(32 * 1024);
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Data that came with an error is still written before the error ends the loop. The next read
    // waits for the write, so the buffer can be reused and a slow receiver slows the sender.
    if (n > 0) {
      auto [wec, m] = co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    if (rec) break;
  }
}

// Owns both streams in its coroutine frame. The intercepted destination goes into the CONNECT
// request, where proxyOne picks the sink or the source by its port.
asio::awaitable<void> relay(StreamPtr conn, Endpoint destination) {
  const Endpoint proxy{asio::ip::address_v4::loopback(), 3128};
  auto tunnel =
      co_await protocol::Connect(Context::make(), protocol::DialTcpEndpoint, proxy, Destination(destination));
  if (!tunnel) {
    std::fprintf(stderr, "relay: %s\n", tunnel.error().message().c_str());
    conn->Close();
    co_return;
  }
  StreamPtr up = std::move(*tunnel);
  // The upload half-closes the tunnel at its end; the download's end ends
  // both sides.
  auto uploadDone = std::make_shared<asio::steady_timer>(networkContext(), asio::steady_timer::time_point::max());
  // Cancelling a timer wakes only waits already begun. If the upload ends first, its cancel()
  // reaches nobody, and a wait on a timer set to the maximum would not return; the flag lets the
  // wait be skipped.
  auto finished = std::make_shared<bool>(false);
  asio::co_spawn(
      networkContext(),
      [from = conn.get(), to = up.get(), uploadDone, finished]() -> asio::awaitable<void> {
        co_await copy(*from, *to);
        to->CloseWrite();
        *finished = true;
        uploadDone->cancel();
      },
      asio::detached);
  co_await copy(*up, *conn);
  conn->Close();
  up->Close();
  // The upload coroutine holds plain pointers to both streams, so this frame must not end before
  // it does. The closes above end a read it may still be waiting in.
  if (!*finished) co_await uploadDone->async_wait(asio::as_tuple(asio::use_awaitable));
}

Pair viaRelay(std::uint64_t bytes) {
  path = "the adapter stack and relay";
  Pair p;
  withAdapter(
      [](StreamPtr c, Endpoint destination) {
        asio::co_spawn(networkContext(), relay(std::move(c), destination), asio::detached);
      },
      [&] {
        // The results leave through `p`; the 0.0 only satisfies withAdapter's return type. Both
        // transfers use the same stack.
        p.up = upload(bytes);
        p.down = download(bytes);
        return 0.0;
      });
  // A failure of the relay ends the bench, while viaTun2socks returns its failures for main to
  // count.
  if (p.up == kFailed || p.down == kFailed) std::exit(1);
  return p;
}

// ---------------------------------------------------------------- tun2socks
std::string tun2socksPath() {
  // With neither variable set the path is /var/cache/vardel/bench/tun2socks-v2.6.0/tun2socks.
  // Whether it can be run is checked in main.
  if (const char* p = std::getenv("VARDEL_TUN2SOCKS")) return p;
  const char* cache = std::getenv("VARDEL_CACHE");
  return std::string(cache ? cache : "/var/cache/vardel") + "/bench/tun2socks-v2.6.0/tun2socks";
}

// Allows 50 waits of 100 ms, about 5 s, before SIGKILL. Returns only once the child is reaped, so
// its TUN and route are gone before the next side adds the same route.
void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

Pair viaTun2socks(const std::string& bin, std::uint64_t bytes) {
  path = "tun2socks";
  const std::string proxy = "http://127.0.0.1:" + std::to_string(kProxyPort);
  // The MTU equals the one withAdapter sets, so both sides carry packets of the same size.
  std::vector<std::string> args = {bin, "-device", "tun://vdlt2s0", "-proxy", proxy, "-loglevel", "warn", "-mtu", "1400"};
  std::vector<char*> argv;
  // These pointers lead into the strings of `args`, which must stay unchanged until the spawn. The
  // list has to end in a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, bin.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", bin.c_str());
    std::exit(1);
  }
  bool up = false;
  // The child creates its device some time after it starts, so this polls for up to 100 steps of
  // 50 ms before giving up.
  for (int i = 0; i < 100 && !up; ++i) {
    up = sh("ip link show vdlt2s0 >/dev/null 2>&1");
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!up || !sh("ip link set vdlt2s0 up") || !sh("ip addr add 198.51.100.2/32 dev vdlt2s0") ||
      !sh("ip route add 192.0.2.0/24 dev vdlt2s0")) {
    std::fprintf(stderr, "tun2socks TUN set-up failed\n");
    stop(pid);
    std::exit(1);
  }
  Pair p;
  p.up = upload(bytes);
  p.down = download(bytes);
  stop(pid);
  return p;
}

// Needs at least one value. An even count takes the mean of the middle two: 4, 1, 3, 2 sorts to 1,
// 2, 3, 4 and gives 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 512;
  const int rounds = argc > 2 ? std::max(1, std::stoi(argv[2])) : 3;
  // A shift by 20 turns MiB into bytes: 512 becomes 536870912.
  const std::uint64_t bytes = mib << 20;
  // unshare() moves the calling thread, and threads and commands started from it later inherit the
  // new namespace, so this precedes all other work. Loopback starts out down there and must be
  // raised for the local servers.
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0 || !sh("ip link set lo up")) {
    std::fprintf(stderr, "run as root\n");
    return 1;
  }
  const double tun = viaTun(bytes);
  const double veth = viaVeth(bytes);
  // Checked before the division, as -1 would give a negative rate.
  if (tun == kFailed || veth == kFailed) return 1;
  const double tunRate = static_cast<double>(mib) / tun, vethRate = static_cast<double>(mib) / veth;
  std::printf("bulk upload %llu MiB, one stream\n", static_cast<unsigned long long>(mib));
  std::printf("  kernel TCP -> TUN -> adapter stack : %8.1f MiB/s\n", tunRate);
  std::printf("  kernel TCP -> veth -> kernel TCP   : %8.1f MiB/s\n", vethRate);
  std::printf("  ratio (stack / veth)               : %8.3f\n", tunRate / vethRate);
  std::fflush(stdout);

  const std::string t2s = tun2socksPath();
  // Not an error: the first comparison is already printed, so the exit code stays 0.
  if (::access(t2s.c_str(), X_OK) != 0) {
    std::printf("no tun2socks at %s (bash bench/tun2socks.sh builds it): relay comparison skipped\n", t2s.c_str());
    return 0;
  }
  startLoopback();
  std::vector<double> relayUp, relayDown, t2sUp, t2sDown;
  int t2sFailed = 0;
  const double size = static_cast<double>(mib);
  for (int r = 0; r < rounds; ++r) {
    // Alternate the order, so neither side always runs on a warmer machine.
    Pair a, b;
    if (r % 2 == 0) {
      a = viaRelay(bytes);
      b = viaTun2socks(t2s, bytes);
    } else {
      b = viaTun2socks(t2s, bytes);
      a = viaRelay(bytes);
    }
    relayUp.push_back(size / a.up);
    relayDown.push_back(size / a.down);
    // tun2socks v2.6.0 now and then loses the last few KiB of a download
    // at the source's close: such a transfer is left out and counted.
    if (b.up == kFailed) ++t2sFailed; else t2sUp.push_back(size / b.up);
    // Each direction is judged alone, so one round can lose its download and keep its upload.
    // These lists may therefore be shorter than `rounds`.
    if (b.down == kFailed) ++t2sFailed; else t2sDown.push_back(size / b.down);
  }
  // median() and the range below need at least one value. The relay lists have one per round, and
  // `rounds` is at least 1.
  if (t2sUp.empty() || t2sDown.empty()) {
    std::printf("tun2socks failed every transfer of one direction: no comparison\n");
    return 1;
  }
  const double ru = median(relayUp), rd = median(relayDown), tu = median(t2sUp), td = median(t2sDown);
  std::printf("through a local HTTP proxy on loopback, %llu MiB each way, median of %d round(s), MiB/s\n",
              static_cast<unsigned long long>(mib), rounds);
  std::printf("  %-10s %14s %12s %8s\n", "", "stack+relay", "tun2socks", "ratio");
  std::printf("  %-10s %14.1f %12.1f %8.2f\n", "upload", ru, tu, ru / tu);
  std::printf("  %-10s %14.1f %12.1f %8.2f\n", "download", rd, td, rd / td);
  std::printf("  (ratio = stack+relay / tun2socks, higher is better; goal >= 3)\n");
  // Rounds spread widely on a shared machine: the range says how far to trust the medians.
  auto range = [](const std::vector<double>& v) {
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return fmt::format("{:.1f}-{:.1f}", *lo, *hi);
  };
  std::printf("  rounds: stack+relay up %s down %s; tun2socks up %s down %s\n", range(relayUp).c_str(),
              range(relayDown).c_str(), range(t2sUp).c_str(), range(t2sDown).c_str());
  // Each round makes two transfers, so 3 rounds with one failure print "1 of 6".
  if (t2sFailed > 0) std::printf("  tun2socks: %d of %d transfers failed, left out\n", t2sFailed, 2 * rounds);
  return 0;
}
