// Winsock first: it must precede windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "tests/windows/wintun_double/socket_bridge.h"

#include <array>
#include <chrono>
#include <string>
#include <vector>

extern "C" BOOL WintunDoubleInject(const BYTE* packet, DWORD size);
extern "C" DWORD WintunDoubleTake(BYTE* buffer, DWORD capacity, DWORD timeoutMs);

namespace vardel::testing {

namespace {

// Wine's shutdown() does not wake a recv blocked in another thread, so the
// reader looks at `stopping` between short waits instead of blocking.
bool readAll(SOCKET s, char* p, int n, const std::atomic<bool>& stopping) {
  while (n > 0) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval wait{0, 100 * 1000};
    const int ready = select(0, &readable, nullptr, nullptr, &wait);
    if (ready < 0 || stopping) return false;
    if (ready == 0) continue;
    const int got = recv(s, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= got;
  }
  return true;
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

// Socket to receive ring. A full ring is waited out for a while, as the
// system would hold a packet; past that the packet is dropped, as a full
// adapter does.
void SocketBridge::toRing() {
  std::vector<BYTE> packet;
  while (!stopping_) {
    std::array<unsigned char, 4> header;
    if (!readAll(socket_, reinterpret_cast<char*>(header.data()), 4, stopping_)) break;
    const std::uint32_t size = (std::uint32_t{header[0]} << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
    if (size > kMaxFrame) break;  // not our peer: stop rather than guess
    packet.resize(size);
    if (!readAll(socket_, reinterpret_cast<char*>(packet.data()), static_cast<int>(size), stopping_)) break;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!stopping_ && !WintunDoubleInject(packet.data(), size) && std::chrono::steady_clock::now() < until) {
      Sleep(1);
    }
  }
}

// Send ring to socket.
void SocketBridge::fromRing() {
  std::vector<BYTE> frame(4 + kMaxFrame);
  while (!stopping_) {
    const DWORD size = WintunDoubleTake(frame.data() + 4, kMaxFrame, 100);
    if (size == 0) continue;
    frame[0] = static_cast<BYTE>(size >> 24);
    frame[1] = static_cast<BYTE>(size >> 16);
    frame[2] = static_cast<BYTE>(size >> 8);
    frame[3] = static_cast<BYTE>(size);
    if (!writeAll(socket_, reinterpret_cast<const char*>(frame.data()), static_cast<int>(size + 4))) break;
  }
}

}  // namespace vardel::testing
