// Winsock first: it must precede windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "tests/windows/wintun_double/socket_bridge.h"

#include <chrono>
#include <string>
#include <vector>

extern "C" BOOL WintunDoubleInject(const BYTE* packet, DWORD size);
extern "C" DWORD WintunDoubleTake(BYTE* buffer, DWORD capacity, DWORD timeoutMs);

namespace vardel::testing {

namespace {

// Wine's shutdown() does not wake a recv blocked in another thread, so the
// reader looks at `stopping` between short waits instead of blocking. What
// has arrived, up to `n` bytes; 0 at the end or on an error.
int readSome(SOCKET s, char* p, int n, const std::atomic<bool>& stopping) {
  while (!stopping) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval wait{0, 100 * 1000};
    const int ready = select(0, &readable, nullptr, nullptr, &wait);
    if (ready < 0) return 0;
    if (ready == 0) continue;
    const int got = recv(s, p, n, 0);
    return got > 0 ? got : 0;
  }
  return 0;
}

bool writeAll(SOCKET s, const char* p, int n) {
  while (n > 0) {
    const int put = send(s, p, n, 0);
    if (put <= 0) return false;
    p += put;
    n -= put;
  }
  return true;
}

}  // namespace

std::optional<std::uint16_t> SocketBridge::requestedPort(DWORD* error) {
  char value[16];
  const DWORD n = GetEnvironmentVariableA(kBridgeVariable, value, sizeof value);
  if (n == 0) return std::nullopt;
  const std::string text(value, n < sizeof value ? n : 0);
  unsigned long port = 0;
  std::size_t used = 0;
  try {
    port = std::stoul(text, &used);
  } catch (...) {
    used = 0;
  }
  if (used == 0 || used != text.size() || port == 0 || port > 0xffff) {
    *error = ERROR_INVALID_PARAMETER;
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

std::unique_ptr<SocketBridge> SocketBridge::connect(std::uint16_t port, DWORD* error) {
  static const int started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) {
    *error = static_cast<DWORD>(started);
    return nullptr;
  }
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    *error = static_cast<DWORD>(WSAGetLastError());
    return nullptr;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    *error = static_cast<DWORD>(WSAGetLastError());
    closesocket(s);
    return nullptr;
  }
  const BOOL on = TRUE;  // one packet is one frame: no coalescing delay
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  return std::unique_ptr<SocketBridge>(new SocketBridge(s));
}

void SocketBridge::start() {
  reader_ = std::thread([this] { toRing(); });
  writer_ = std::thread([this] { fromRing(); });
}

SocketBridge::~SocketBridge() {
  stopping_ = true;
  shutdown(socket_, SD_BOTH);  // ends a send in progress; the reader sees `stopping_`
  if (reader_.joinable()) reader_.join();
  if (writer_.joinable()) writer_.join();
  closesocket(socket_);
}

// Socket to receive ring, reading as much as has arrived at a time (each
// socket call under Wine is a trip to its server). A full ring is waited
// out for a while, as the system would hold a packet; past that the packet
// is dropped, as a full adapter does.
void SocketBridge::toRing() {
  std::vector<char> in;
  std::size_t at = 0;  // the first byte not yet taken
  // At least `n` bytes from `at` on, or false at the end.
  auto have = [&](std::size_t n) {
    while (in.size() - at < n) {
      if (at > 0) {
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(at));
        at = 0;
      }
      const std::size_t old = in.size();
      in.resize(old + 0x10000);
      const int got = readSome(socket_, in.data() + old, 0x10000, stopping_);
      in.resize(old + static_cast<std::size_t>(got > 0 ? got : 0));
      if (got <= 0) return false;
    }
    return true;
  };
  while (!stopping_) {
    if (!have(4)) break;
    const auto* h = reinterpret_cast<const unsigned char*>(in.data() + at);
    const std::uint32_t size = (std::uint32_t{h[0]} << 24) | (h[1] << 16) | (h[2] << 8) | h[3];
    if (size > kMaxFrame) break;  // not our peer: stop rather than guess
    if (!have(4 + size)) break;
    const auto* packet = reinterpret_cast<const BYTE*>(in.data() + at + 4);
    at += 4 + size;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!stopping_ && !WintunDoubleInject(packet, size) && std::chrono::steady_clock::now() < until) {
      Sleep(1);
    }
  }
}

// Send ring to socket: what waits in the ring goes out in one write.
void SocketBridge::fromRing() {
  constexpr std::size_t kBatch = 0x40000;
  std::vector<BYTE> out(kBatch + 4 + kMaxFrame);
  while (!stopping_) {
    std::size_t used = 0;
    DWORD wait = 100;
    while (used < kBatch) {
      const DWORD size = WintunDoubleTake(out.data() + used + 4, kMaxFrame, wait);
      if (size == 0) break;
      BYTE* h = out.data() + used;
      h[0] = static_cast<BYTE>(size >> 24);
      h[1] = static_cast<BYTE>(size >> 16);
      h[2] = static_cast<BYTE>(size >> 8);
      h[3] = static_cast<BYTE>(size);
      used += 4 + size;
      wait = 0;
    }
    if (used > 0 && !writeAll(socket_, reinterpret_cast<const char*>(out.data()), static_cast<int>(used))) break;
  }
}

}  // namespace vardel::testing
