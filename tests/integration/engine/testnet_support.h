// What the engine's network tests share: the test network's variables (the
// env file of scripts/testnet.sh, exported by run_on_testnet.sh), session
// settings for it, blocking helpers over the session's streams, kernel
// sockets of the client namespace, and small servers run inside the
// network's other namespaces.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/sessions.h"
#include "core/base/context.h"
#include "core/base/network_thread.h"
#include "core/base/stream.h"
#include "core/engine/session.h"
#include "core/protocol/https_client.h"
#include "linux/tun_device.h"
#include "tests/support/endpoints.h"
#include "tests/support/session_internals.h"
#include "tests/support/sockaddr.h"

namespace vardel::testnet {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;
inline constexpr auto use = asio::as_tuple(asio::use_awaitable);

// A variable of the test network; empty when the test runs without one.
inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// True inside the client namespace of a running test network.
inline bool available() { return !env("VDL_NS_CLIENT").empty() && ::geteuid() == 0; }

// For GoogleTest bodies.
#define VDL_REQUIRE_TESTNET() \
  if (!::vardel::testnet::available()) GTEST_SKIP() << "no test network (run through run_on_testnet.sh)"

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fixed seed per number, so restarts keep the node's key and sessions that
// run at the same time never share one.
inline std::string seed(int n) {
  char buf[65];
  for (int i = 0; i < 32; ++i) std::snprintf(buf + 2 * i, 3, "%02x", (n * 37 + i * 11 + 5) & 0xff);
  return std::string(buf, 64);
}

inline std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Settings for the exit proxy on `port` over the peer URI `peer`, trusting
// the test CA unless `withCA` is false.
inline std::string settings(const std::string& peer, int port, const std::string& seedHex, bool withCA = true) {
  std::string s = "{\"host\":" + jsonString(env("VDL_PROXY_HOST")) + ",\"port\":" + std::to_string(port) +
                  ",\"peers\":[" + jsonString(peer) + "],\"seed\":\"" + seedHex + "\"";
  if (withCA) s += ",\"certificates\":" + jsonString(readFile(env("VDL_CA")));
  return s + "}";
}

inline engine::SessionOptions options(std::string probeHost = env("VDL_PROBE_HOST"),
                                      std::chrono::seconds relayLife = std::chrono::seconds(30 * 60)) {
  engine::SessionOptions o;
  o.resolver = env("VDL_DOH_URL");
  o.probeHost = std::move(probeHost);
  o.relayLife = relayLife;
  return o;
}

// ------------------------------------------------------------ the session

inline Result<StreamPtr> dial(engine::Session& s, const std::string& address, std::chrono::seconds limit = 30s) {
  return blockOn(s.dial(Context::withTimeout(engine::SessionInternals::context(s), limit), testing::destination(address)));
}

// Sends `request` over the stream and reads until it ends.
inline std::string sendAndReadAll(Stream& conn, const std::string& request) {
  return blockOn([](Stream& c, std::string req) -> asio::awaitable<std::string> {
    co_await asio::async_write(c, asio::buffer(req), use);
    std::string answer;
    char buf[16384];
    for (;;) {
      auto [ec, n] = co_await c.async_read_some(asio::buffer(buf), use);
      answer.append(buf, n);
      if (ec) break;
    }
    co_return answer;
  }(conn, request));
}

inline std::string httpGet(const std::string& host, const std::string& path = "/") {
  return "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
}

inline Result<protocol::HttpResponse> httpsGet(engine::Session& s, const std::string& url) {
  protocol::HttpRequest request;
  request.url = url;
  return blockOn(engine::SessionInternals::http(s)->Do(engine::SessionInternals::context(s), request));
}

// Dials web through the session until the node has a path to the proxy
// (a refusing proxy's answer counts too). Returns how long that took.
inline std::optional<Clock::duration> waitForPath(engine::Session& s, std::chrono::seconds limit = 90s) {
  const auto start = Clock::now();
  while (Clock::now() - start < limit) {
    auto conn = dial(s, env("VDL_WEB_IP4") + ":80", 10s);
    if (conn) {
      (*conn)->Close();
      return Clock::now() - start;
    }
    if (conn.error().message().starts_with("proxy: ")) return Clock::now() - start;
    std::this_thread::sleep_for(200ms);
  }
  return std::nullopt;
}

// Polls `cond` every 50 ms until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& cond, Clock::duration limit = 20s) {
  const auto end = Clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// ------------------------------------------------------------ kernel sockets

// A socket of the client namespace's own TCP/IP stack, bounded in time.
class KernelSocket {
 public:
  KernelSocket() = default;
  explicit KernelSocket(int fd) : fd_(fd) {}
  KernelSocket(KernelSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  KernelSocket& operator=(KernelSocket&& o) noexcept {
    close();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~KernelSocket() { close(); }

  // The timeout bounds each read and write; it is long because a tunnel
  // made while others are busy can take a few of the overlay's SYN
  // retransmissions.
  static KernelSocket connect(const std::string& host, int port, int type = SOCK_STREAM,
                              std::chrono::seconds timeout = 30s) {
    const auto address = testing::socketAddress(host, port);
    KernelSocket s(::socket(address.family, type, 0));
    s.setTimeout(timeout);
    if (::connect(s.fd_, address.get(), address.length) != 0) s.close();
    return s;
  }

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void setTimeout(std::chrono::milliseconds t) {
    timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>(t.count() % 1000 * 1000)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  bool send(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // One read: > 0 bytes, 0 at the end, < 0 on an error (or the timeout).
  ssize_t recvSome(std::string& out, std::size_t max = 65536) {
    std::string buf(max, '\0');
    const ssize_t n = ::recv(fd_, buf.data(), max, 0);
    if (n > 0) out.append(buf.data(), static_cast<std::size_t>(n));
    return n;
  }
  // The other side ended the connection (an end or a reset) before the
  // timeout, with nothing more to read.
  bool endedByPeer() {
    std::string got;
    const ssize_t n = recvSome(got);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  // Reads until the end, an error or `limit` bytes.
  std::string recvAll(std::size_t limit = SIZE_MAX) {
    std::string out;
    while (out.size() < limit && recvSome(out, std::min<std::size_t>(65536, limit - out.size())) > 0) {
    }
    return out;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Runs a shell command; its standard output.
inline std::string run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int rc = ::pclose(p);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// ------------------------------------------------------------ other namespaces

// An io_context whose one thread lives in another namespace of the test
// network: every socket made on it belongs to that namespace.
class NetnsIo {
 public:
  explicit NetnsIo(const std::string& ns) : work_(io_.get_executor()) {
    std::promise<bool> entered;
    auto ready = entered.get_future();
    thread_ = std::thread([this, path = "/run/netns/" + ns, entered = std::move(entered)]() mutable {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      const bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) ::close(fd);
      entered.set_value(ok);
      if (ok) io_.run();
    });
    ok_ = ready.get();
  }
  ~NetnsIo() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  bool ok() const { return ok_; }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  bool ok_ = false;
};

namespace detail {
// Copies until the source ends, then ends the sending side of the target.
inline asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
  char buf[32768];
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), use);
    if (n > 0) {
      auto [wec, m] = co_await asio::async_write(to, asio::buffer(buf, n), use);
      if (wec) break;
    }
    if (ec) break;
  }
  error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
}
}  // namespace detail

// A CONNECT proxy that keeps half-closes: when one side ends its sending,
// the other side's sending is ended and the opposite direction goes on.
// Numeric destinations only. Runs on a NetnsIo (the exit's namespace).
class HalfCloseProxy {
 public:
  HalfCloseProxy(NetnsIo& ns, const std::string& address, unsigned short port) : ns_(ns) {
    listening_ = asio::co_spawn(ns_.io(), [this, address, port]() -> asio::awaitable<bool> {
                   error_code ec;
                   acceptor_.emplace(ns_.io());
                   tcp::endpoint ep(asio::ip::make_address(address, ec), port);
                   if (ec) co_return false;
                   acceptor_->open(ep.protocol(), ec);
                   acceptor_->set_option(tcp::acceptor::reuse_address(true), ec);
                   acceptor_->bind(ep, ec);
                   if (ec) co_return false;
                   acceptor_->listen(128, ec);
                   if (ec) co_return false;
                   asio::co_spawn(ns_.io(), acceptLoop(), asio::detached);
                   co_return true;
                 }, asio::use_future)
                     .get();
  }
  ~HalfCloseProxy() {
    asio::co_spawn(ns_.io(), [this]() -> asio::awaitable<void> {
      if (acceptor_) acceptor_->close();
      co_return;
    }, asio::use_future).get();
  }
  bool listening() const { return listening_; }
  int tunnels() const { return tunnels_.load(); }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_->async_accept(use);
      if (ec) co_return;
      asio::co_spawn(ns_.io(), serve(std::move(sock)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket client) {
    using namespace asio::experimental::awaitable_operators;
    asio::streambuf head;
    auto [ec, n] = co_await asio::async_read_until(client, head, "\r\n\r\n", use);
    if (ec) co_return;
    std::string text(asio::buffers_begin(head.data()), asio::buffers_begin(head.data()) + n);
    head.consume(n);
    std::istringstream line(text);
    std::string method, target;
    line >> method >> target;
    const auto colon = target.rfind(':');
    std::string host = target.substr(0, colon);
    if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
    error_code aec;
    const auto addr = asio::ip::make_address(host, aec);
    tcp::socket server(ns_.io());
    if (!aec && method == "CONNECT") {
      std::tie(aec) = co_await server.async_connect(tcp::endpoint(addr, std::stoi(target.substr(colon + 1))), use);
    }
    if (aec || method != "CONNECT") {
      co_await asio::async_write(client, asio::buffer(std::string("HTTP/1.1 502 Bad Gateway\r\n\r\n")), use);
      co_return;
    }
    ++tunnels_;
    co_await asio::async_write(client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")),
                               use);
    if (head.size() > 0) co_await asio::async_write(server, head.data(), use);
    co_await (detail::pump(client, server) && detail::pump(server, client));
  }

  NetnsIo& ns_;
  std::optional<tcp::acceptor> acceptor_;
  bool listening_ = false;
  std::atomic<int> tunnels_{0};
};

// A TCP server that answers only once its client has ended its sending:
// `size` bytes of a pattern that starts with what the client sent. Runs on
// a NetnsIo (web's namespace).
class AfterEndServer {
 public:
  AfterEndServer(NetnsIo& ns, const std::string& address, unsigned short port, std::size_t size)
      : ns_(ns), size_(size) {
    listening_ = asio::co_spawn(ns_.io(), [this, address, port]() -> asio::awaitable<bool> {
                   error_code ec;
                   acceptor_.emplace(ns_.io());
                   tcp::endpoint ep(asio::ip::make_address(address, ec), port);
                   if (ec) co_return false;
                   acceptor_->open(ep.protocol(), ec);
                   acceptor_->set_option(tcp::acceptor::reuse_address(true), ec);
                   acceptor_->bind(ep, ec);
                   if (ec) co_return false;
                   acceptor_->listen(16, ec);
                   if (ec) co_return false;
                   asio::co_spawn(ns_.io(), acceptLoop(), asio::detached);
                   co_return true;
                 }, asio::use_future)
                     .get();
  }
  ~AfterEndServer() {
    asio::co_spawn(ns_.io(), [this]() -> asio::awaitable<void> {
      if (acceptor_) acceptor_->close();
      co_return;
    }, asio::use_future).get();
  }
  bool listening() const { return listening_; }

  // What a client that sent `request` gets.
  static std::string answerTo(const std::string& request, std::size_t size) {
    std::string out = request;
    while (out.size() < size) out += static_cast<char>('a' + out.size() % 26);
    out.resize(size);
    return out;
  }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_->async_accept(use);
      if (ec) co_return;
      asio::co_spawn(ns_.io(), serve(std::move(sock)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket sock) {
    std::string request;
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), use);
      request.append(buf, n);
      if (ec == asio::error::eof) break;
      if (ec) co_return;
    }
    const std::string answer = answerTo(request, size_);
    co_await asio::async_write(sock, asio::buffer(answer), use);
  }

  NetnsIo& ns_;
  std::size_t size_;
  std::optional<tcp::acceptor> acceptor_;
  bool listening_ = false;
};

// An HTTPS server that answers every request with one fixed JSON body and
// closes. Runs on a NetnsIo (web's namespace) with the test network's server
// certificate.
class FixedHttpsServer {
 public:
  FixedHttpsServer(NetnsIo& ns, const std::string& address, unsigned short port, std::string body)
      : ns_(ns), tls_(asio::ssl::context::tls_server), body_(std::move(body)) {
    const std::string pki = env("VDL_STATE") + "/pki/";
    error_code ec;
    tls_.use_certificate_chain_file(pki + "server-chain.pem", ec);
    if (ec) return;
    tls_.use_private_key_file(pki + "server.key", asio::ssl::context::pem, ec);
    if (ec) return;
    listening_ = asio::co_spawn(ns_.io(), [this, address, port]() -> asio::awaitable<bool> {
                   error_code ec;
                   acceptor_.emplace(ns_.io());
                   tcp::endpoint ep(asio::ip::make_address(address, ec), port);
                   if (ec) co_return false;
                   acceptor_->open(ep.protocol(), ec);
                   acceptor_->set_option(tcp::acceptor::reuse_address(true), ec);
                   acceptor_->bind(ep, ec);
                   if (ec) co_return false;
                   acceptor_->listen(16, ec);
                   if (ec) co_return false;
                   asio::co_spawn(ns_.io(), acceptLoop(), asio::detached);
                   co_return true;
                 }, asio::use_future)
                     .get();
  }
  ~FixedHttpsServer() {
    asio::co_spawn(ns_.io(), [this]() -> asio::awaitable<void> {
      if (acceptor_) acceptor_->close();
      co_return;
    }, asio::use_future).get();
  }
  bool listening() const { return listening_; }
  int answered() const { return answered_.load(); }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_->async_accept(use);
      if (ec) co_return;
      asio::co_spawn(ns_.io(), serve(std::move(sock)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket sock) {
    asio::ssl::stream<tcp::socket> s(std::move(sock), tls_);
    if (auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::server, use); ec) co_return;
    asio::streambuf head;
    if (auto [ec, n] = co_await asio::async_read_until(s, head, "\r\n\r\n", use); ec) co_return;
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
    co_await asio::async_write(s, asio::buffer(answer), use);
    ++answered_;
    co_await s.async_shutdown(use);
  }

  NetnsIo& ns_;
  asio::ssl::context tls_;
  std::string body_;
  std::optional<tcp::acceptor> acceptor_;
  bool listening_ = false;
  std::atomic<int> answered_{0};
};

// ------------------------------------------------------------ the TUN

inline bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }
inline bool linkExists(const std::string& name) { return sh("ip link show dev " + name); }

// A session whose adapter stack sits on a TUN of the client namespace, into
// which web's and the resolvers' ranges are routed; the peer stays on eth0.
// One at a time: they share the TUN's name and routes.
struct TunSession {
  static constexpr const char* kTun = "vardel0";
  static constexpr const char* kTun4 = "192.0.2.200";
  static constexpr const char* kTun6 = "2001:db8:ff::200";

  std::shared_ptr<engine::Session> session;
  std::string diagnosticsBeforeAttach;

  // Starts the session, waits for its path to the proxy, then attaches the
  // TUN. On failure, why in `error`.
  static std::unique_ptr<TunSession> start(const std::string& settingsText, engine::SessionOptions opts,
                                           std::string& error) {
    auto t = std::make_unique<TunSession>();
    auto s = client::startSession(settingsText, std::move(opts));
    if (!s) {
      error = "startSession: " + s.error().message();
      return nullptr;
    }
    t->session = *s;
    t->diagnosticsBeforeAttach = t->session->Diagnostics();
    if (!waitForPath(*t->session)) {
      error = "no path to the proxy";
      return nullptr;
    }
    // The previous session's TUN goes away with its stack.
    if (!eventually([] { return !linkExists(kTun); }, 10s)) {
      error = std::string("an old ") + kTun + " is still there";
      return nullptr;
    }
    auto tun = linuxhost::TunDevice::Open(kTun);
    if (!tun) {
      error = tun.error().message();
      return nullptr;
    }
    const std::string dev = kTun;
    // Web and its DNS server, the namespace's own (otherwise dead) resolver,
    // web's IPv6 network.
    const bool ok = sh("ip link set " + dev + " mtu 1400 up") && sh("ip addr add " + std::string(kTun4) + "/32 dev " + dev) &&
                    sh("ip -6 addr add " + std::string(kTun6) + "/128 dev " + dev + " nodad") &&
                    sh("ip route add 203.0.113.0/24 dev " + dev + " src " + kTun4) &&
                    sh("ip route add 198.51.100.0/24 dev " + dev + " src " + kTun4) &&
                    sh("ip -6 route add 2001:db8:3::/48 dev " + dev + " src " + kTun6);
    if (!ok) {
      error = "configuring " + dev;
      return nullptr;
    }
    if (auto attached = t->session->AttachDevice(std::move(*tun)); !attached) {
      error = "AttachDevice: " + attached.error().message();
      return nullptr;
    }
    return t;
  }
  ~TunSession() {
    if (session) session->Close();
  }
  engine::Session& operator*() { return *session; }
  engine::Session* operator->() { return session.get(); }
};

// One DNS query message: ID, recursion desired, one question of class IN.
inline std::string dnsQuery(std::uint16_t id, const std::string& name, std::uint16_t type) {
  std::string q = {static_cast<char>(id >> 8), static_cast<char>(id & 0xff), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  while (start < name.size()) {
    auto dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q += static_cast<char>(dot - start);
    q += name.substr(start, dot - start);
    start = dot + 1;
  }
  q += std::string{0, static_cast<char>(type >> 8), static_cast<char>(type & 0xff), 0, 1};
  return q;
}

}  // namespace vardel::testnet
