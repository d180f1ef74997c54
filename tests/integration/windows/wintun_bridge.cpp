// The Linux end of the Wintun double's socket bridge, run inside the client
// namespace: a TUN for the Windows adapter, a loopback listener for the
// double (its port printed as "port N"), and packets copied both ways, each
// framed as a 4-byte big-endian length and the bytes. Once the records of
// Vardel-e2e.exe show the Windows run set up, the TUN gets what it asked
// for: the adapter's addresses, the routes into the adapter, and the
// DNS servers netsh was told (into /etc/resolv.conf, the original kept and
// put back). It ends when the double lets go of the connection, or on
// SIGTERM or SIGINT; the TUN, its addresses and routes go with it.
// --port listens on a given port: a later run of the same program (a
// reconnect) finds the bridge where the first one did.
//   wintun_bridge --records FILE [--tun NAME] [--wait SECONDS] [--port N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "linux/resolv_conf.h"
#include "linux/rtnl.h"
#include "linux/tun_device.h"
#include "tests/integration/windows/records.h"

namespace {

namespace fs = std::filesystem;
using vardel::linuxhost::Netlink;
using vardel::linuxhost::ResolvConf;
using vardel::linuxhost::TunDevice;
using vardel::testing::Records;

constexpr std::uint32_t kMaxFrame = 0xffff;
constexpr int kMtu = 1400;  // the Windows adapter's

std::atomic<bool> stopping{false};

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "wintun_bridge: %s\n", why.c_str());
  std::exit(2);
}

// Waits for `fd` to be readable, looking at `stopping` every 100 ms.
bool readable(int fd) {
  while (!stopping) {
    pollfd p{fd, POLLIN, 0};
    const int n = poll(&p, 1, 100);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
  return false;
}

bool readAll(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    if (!readable(fd)) return false;
    const ssize_t got = recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool writeAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t put = send(fd, p, n, MSG_NOSIGNAL);
    if (put <= 0) return false;
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

// Socket to TUN, until the double closes the connection.
void toTun(int conn, TunDevice& tun) {
  std::vector<std::uint8_t> packet(kMaxFrame);
  while (!stopping) {
    std::uint8_t h[4];
    if (!readAll(conn, h, 4)) break;
    const std::uint32_t size = (std::uint32_t{h[0]} << 24) | (h[1] << 16) | (h[2] << 8) | h[3];
    if (size > kMaxFrame) {
      std::fprintf(stderr, "wintun_bridge: a frame of %u bytes: not the double\n", size);
      break;
    }
    if (!readAll(conn, packet.data(), size)) break;
    (void)tun.Write({packet.data(), size});  // a packet the kernel refuses is lost, as on a wire
  }
}

// TUN to socket.
void fromTun(int conn, TunDevice& tun) {
  std::vector<std::uint8_t> frame(4 + kMaxFrame);
  while (!stopping) {
    auto n = tun.Read({frame.data() + 4, kMaxFrame});
    if (!n) break;
    const auto size = static_cast<std::uint32_t>(*n);
    frame[0] = static_cast<std::uint8_t>(size >> 24);
    frame[1] = static_cast<std::uint8_t>(size >> 16);
    frame[2] = static_cast<std::uint8_t>(size >> 8);
    frame[3] = static_cast<std::uint8_t>(size);
    if (!writeAll(conn, frame.data(), size + 4)) break;
  }
}

std::optional<Records> readRecords(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  auto r = vardel::testing::parseRecords(text);
  if (!r) die(r.error().message());
  return *r;
}

// Gives the TUN what the Windows run asked for; the returned action puts
// the resolver file back.
std::function<void()> apply(const Records& r, const std::string& tun, const fs::path& backup) {
  auto nl = Netlink::Open();
  if (!nl) die("netlink: " + nl.error().message());
  auto index = (*nl)->linkIndex(tun);
  if (!index) die("TUN " + tun + ": " + index.error().message());
  if (auto ok = (*nl)->linkUp(*index, kMtu); !ok) die("link up: " + ok.error().message());
  for (const auto& a : r.addresses) {
    if (auto ok = (*nl)->addAddress(*index, a.address, a.length); !ok) {
      die("address " + a.address.to_string() + ": " + ok.error().message());
    }
    say("address " + a.address.to_string() + "/" + std::to_string(a.length));
  }
  for (const auto& p : r.adapterRoutes) {
    vardel::linuxhost::Route route;
    route.destination = p.address;
    route.prefix = p.length;
    route.ifindex = *index;
    if (auto ok = (*nl)->addRoute(route, false); !ok) {
      die("route " + p.address.to_string() + "/" + std::to_string(p.length) + ": " + ok.error().message());
    }
    say("route " + p.address.to_string() + "/" + std::to_string(p.length));
  }
  if (r.dnsServers.empty()) return [] {};
  ResolvConf conf;
  conf.backupDir = backup;
  auto restore = conf.point(r.dnsServers);
  if (!restore) die("resolv.conf: " + restore.error().message());
  for (const auto& s : r.dnsServers) say("dns " + s.to_string());
  return *restore;
}

void onSignal(int) { stopping = true; }

}  // namespace

int main(int argc, char** argv) {
  fs::path records;
  std::string tunName = "vardelw0";
  int waitSeconds = 300;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) die("usage: wintun_bridge --records FILE [--tun NAME] [--wait SECONDS] [--port N]");
    if (a == "--records") {
      records = argv[++i];
    } else if (a == "--tun") {
      tunName = argv[++i];
    } else if (a == "--wait") {
      waitSeconds = std::atoi(argv[++i]);
    } else if (a == "--port") {
      port = std::atoi(argv[++i]);
      if (port <= 0 || port > 65535) die("bad port " + std::string(argv[i]));
    } else {
      die("unknown argument " + a);
    }
  }
  if (records.empty()) die("--records is required");

  struct sigaction sa{};
  sa.sa_handler = onSignal;  // no SA_RESTART: blocked calls return
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  auto tun = TunDevice::Open(tunName);
  if (!tun) die("TUN: " + tun.error().message());

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t len = sizeof at;
  const int reuse = 1;  // the last bridge's connection may still be in TIME_WAIT
  if (listener >= 0) setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    die(std::string("listener: ") + std::strerror(errno));
  }
  say("port " + std::to_string(ntohs(at.sin_port)));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
  auto timeLeft = [&] { return std::chrono::steady_clock::now() < deadline; };
  int conn = -1;
  while (!stopping && timeLeft() && conn < 0) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  close(listener);
  if (conn < 0) die(stopping ? "stopped before the double connected" : "the double never connected");
  const int on = 1;
  setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  say("connected");

  std::atomic<bool> linkDown{false};
  std::thread in([&] {
    toTun(conn, **tun);
    linkDown = true;
  });
  std::thread out([&] {
    fromTun(conn, **tun);
    linkDown = true;
  });

  // The records show when the Windows run has set up its adapter.
  const fs::path backup = fs::temp_directory_path() / ("vardel-wintun-bridge-" + std::to_string(getpid()));
  std::function<void()> restore = [] {};
  bool applied = false;
  while (!stopping && !linkDown) {
    if (auto r = readRecords(records); r && !applied && vardel::testing::setUp(*r)) {
      restore = apply(*r, (*tun)->name(), backup);
      applied = true;
      say("applied");
    }
    if (!applied && !timeLeft()) die("the Windows run never set up its adapter");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  restore();
  stopping = true;
  (*tun)->Close();  // wakes the TUN reader
  shutdown(conn, SHUT_RDWR);
  in.join();
  out.join();
  close(conn);
  say("closed");
  return 0;
}
