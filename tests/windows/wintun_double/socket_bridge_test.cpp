// The double's socket bridge under Wine: a session started with
// VARDEL_WINTUN_BRIDGE connects to the test's loopback listener, carries
// framed packets both ways through the rings, and lets go of the socket
// when the session ends; a bad setting fails the session's start.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/windows/wintun_double/wintun_double.h"
#include "windows/tunnel/wintun.h"

namespace {

namespace fs = std::filesystem;
namespace wintun = vardel::tunnel::wintun;
using Bytes = std::vector<BYTE>;

// Found from the test program's own location, so the working directory does not matter. The
// returned length is used to build the string.
fs::path doubleFile() {
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  return fs::path(std::wstring(self, n)).parent_path() / "wintun-double" / "wintun.dll";
}

// The step through void* keeps the compiler from warning about a cast between unrelated function
// types.
template <class F>
F entry(HMODULE dll, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
}

// TCP keeps no message boundaries, so one recv may bring only part of what was asked for. False
// means a closed connection, an error or the timeout set in accepted().
bool receiveAll(SOCKET s, char* p, int n) {
  while (n > 0) {
    const int got = recv(s, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= got;
  }
  return true;
}

// The length counts the packet without its own four bytes, highest byte first: 1400 bytes give 00
// 00 05 78.
Bytes frame(const Bytes& packet) {
  const auto n = static_cast<std::uint32_t>(packet.size());
  Bytes out{BYTE(n >> 24), BYTE(n >> 16), BYTE(n >> 8), BYTE(n)};
  out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

// Neighbouring bytes differ by 7, modulo 256, and each packet has its own seed, so shifted bytes
// or swapped packets do not compare equal. pattern(20, 4) starts with 4, 11, 18.
Bytes pattern(std::size_t size, BYTE seed) {
  Bytes p(size);
  for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<BYTE>(seed + i * 7);
  return p;
}

class SocketBridgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  }

  void SetUp() override {
    ASSERT_TRUE(control.loaded()) << doubleFile();
    control.reset();
    // The module is already loaded through `control`, so the calls made here and the counts read
    // there belong to the same copy. This takes no reference of its own: the handle is good only
    // while `control` keeps the DLL loaded.
    dll = GetModuleHandleW(doubleFile().wstring().c_str());
    ASSERT_NE(dll, nullptr);
    create = entry<wintun::CreateAdapterFunc>(dll, wintun::kCreateAdapter);
    closeAdapter = entry<wintun::CloseAdapterFunc>(dll, wintun::kCloseAdapter);
    start = entry<wintun::StartSessionFunc>(dll, wintun::kStartSession);
    end = entry<wintun::EndSessionFunc>(dll, wintun::kEndSession);
    readEvent = entry<wintun::GetReadWaitEventFunc>(dll, wintun::kGetReadWaitEvent);
    receive = entry<wintun::ReceivePacketFunc>(dll, wintun::kReceivePacket);
    release = entry<wintun::ReleaseReceivePacketFunc>(dll, wintun::kReleaseReceivePacket);
    allocate = entry<wintun::AllocateSendPacketFunc>(dll, wintun::kAllocateSendPacket);
    sendPacket = entry<wintun::SendPacketFunc>(dll, wintun::kSendPacket);
    adapter = create(L"Vardel", L"Vardel", nullptr);
    ASSERT_NE(adapter, nullptr);
  }

  void TearDown() override {
    if (adapter) closeAdapter(adapter);
    if (listener != INVALID_SOCKET) closesocket(listener);
    // The variable belongs to the whole process; left set, it would make sessions of later tests
    // try to connect.
    SetEnvironmentVariableA("VARDEL_WINTUN_BRIDGE", nullptr);
    // Counted after the adapter is closed. A test must have ended its sessions and released each
    // packet it received.
    const auto c = control.counts();
    EXPECT_EQ(c.openSessions, 0);
    EXPECT_EQ(c.heldPackets, 0);
    EXPECT_EQ(c.afterEnd, 0);
    EXPECT_EQ(c.unknown, 0);
  }

  // A loopback listener; its port goes into the environment.
  void listen() {
    listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(listener, INVALID_SOCKET);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, so the system picks a free one and getsockname() reads it back.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    int len = sizeof at;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
    SetEnvironmentVariableA("VARDEL_WINTUN_BRIDGE", std::to_string(ntohs(at.sin_port)).c_str());
  }

  // The bridge's connection, within a bound.
  SOCKET accepted() {
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(listener, &ready);
    // A bridge that does not connect fails the test after five seconds, where a bare accept would
    // wait for ever.
    timeval bound{5, 0};
    if (select(0, &ready, nullptr, nullptr, &bound) != 1) return INVALID_SOCKET;
    SOCKET s = accept(listener, nullptr, nullptr);
    const DWORD timeoutMs = 5000;  // a missing frame fails the read instead of hanging
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs), sizeof timeoutMs);
    return s;
  }

  WintunDouble control{doubleFile().wstring()};
  HMODULE dll = nullptr;
  wintun::CreateAdapterFunc create = nullptr;
  wintun::CloseAdapterFunc closeAdapter = nullptr;
  wintun::StartSessionFunc start = nullptr;
  wintun::EndSessionFunc end = nullptr;
  wintun::GetReadWaitEventFunc readEvent = nullptr;
  wintun::ReceivePacketFunc receive = nullptr;
  wintun::ReleaseReceivePacketFunc release = nullptr;
  wintun::AllocateSendPacketFunc allocate = nullptr;
  wintun::SendPacketFunc sendPacket = nullptr;
  wintun::Adapter* adapter = nullptr;
  SOCKET listener = INVALID_SOCKET;
};

TEST_F(SocketBridgeTest, CarriesPacketsBothWaysUntilTheSessionEnds) {
  // Must come before start(), which reads the variable and connects. The connection completes in
  // the listener's backlog, so this same thread can accept it afterwards.
  listen();
  wintun::Session* session = start(adapter, wintun::kMinRingCapacity);
  ASSERT_NE(session, nullptr) << GetLastError();
  SOCKET peer = accepted();
  ASSERT_NE(peer, INVALID_SOCKET);

  // From the socket into the receive ring: the read-wait event rises.
  const std::vector<Bytes> in = {pattern(1, 1), pattern(1400, 2), pattern(wintun::kMaxIpPacketSize, 3)};
  Bytes wire;
  for (const auto& p : in) {
    const Bytes f = frame(p);
    wire.insert(wire.end(), f.begin(), f.end());
  }
  // All three frames go out in one write, so the bridge has to find the packet boundaries from the
  // lengths and not from what one recv returns.
  ASSERT_EQ(send(peer, reinterpret_cast<const char*>(wire.data()), static_cast<int>(wire.size()), 0),
            static_cast<int>(wire.size()));
  const HANDLE event = readEvent(session);
  for (const auto& want : in) {
    BYTE* got = nullptr;
    DWORD size = 0;
    // An empty ring gives null, and the event says when to look again. The loop allows for a
    // wake-up that finds no packet, and its bound keeps it from spinning for ever.
    for (int i = 0; i < 50 && got == nullptr; ++i) {
      got = receive(session, &size);
      if (got == nullptr) {
        ASSERT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
      }
    }
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(Bytes(got, got + size), want);
    // A received packet keeps its room in the ring until it is released.
    release(session, got);
  }

  // From the send ring out to the socket, in order.
  const std::vector<Bytes> out = {pattern(20, 4), pattern(wintun::kMaxIpPacketSize, 5)};
  // Both packets are sent before the peer reads anything, so the bridge may put them into one
  // write; the lengths separate them again.
  for (const auto& p : out) {
    BYTE* slot = allocate(session, static_cast<DWORD>(p.size()));
    ASSERT_NE(slot, nullptr);
    std::copy(p.begin(), p.end(), slot);
    sendPacket(session, slot);
  }
  for (const auto& want : out) {
    unsigned char header[4];
    ASSERT_TRUE(receiveAll(peer, reinterpret_cast<char*>(header), 4));
    const std::uint32_t n = (std::uint32_t{header[0]} << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
    ASSERT_EQ(n, want.size());
    Bytes got(n);
    ASSERT_TRUE(receiveAll(peer, reinterpret_cast<char*>(got.data()), static_cast<int>(n)));
    EXPECT_EQ(got, want);
  }

  // The end of the session closes the connection.
  end(session);
  char byte;
  EXPECT_LE(recv(peer, &byte, 1, 0), 0);
  closesocket(peer);
}

TEST_F(SocketBridgeTest, ABadSettingFailsTheSessionsStart) {
  listen();
  // Kept for the first case: a well-formed port that was free a moment ago and now refuses
  // connections, unlike the values that fail before any connection is tried.
  const std::string open = [] {
    char v[16] = {};
    GetEnvironmentVariableA("VARDEL_WINTUN_BRIDGE", v, sizeof v);
    return std::string(v);
  }();
  closesocket(listener);  // nobody listens there any more
  listener = INVALID_SOCKET;
  // "0" parses but is no port, and "65536" is one above the highest. "12ab" parses as 12 with only
  // two of its four characters used, which counts as an error; "port" does not parse at all.
  const struct {
    std::string value;
    DWORD error;
  } cases[] = {
      {open, WSAECONNREFUSED},
      {"0", ERROR_INVALID_PARAMETER},
      {"65536", ERROR_INVALID_PARAMETER},
      {"12ab", ERROR_INVALID_PARAMETER},
      {"port", ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SetEnvironmentVariableA("VARDEL_WINTUN_BRIDGE", c.value.c_str());
    // Cleared so that the code left by the case before cannot pass for this one's.
    SetLastError(0);
    EXPECT_EQ(start(adapter, wintun::kMinRingCapacity), nullptr) << c.value;
    EXPECT_EQ(GetLastError(), c.error) << c.value;
  }
  EXPECT_EQ(control.counts().sessionsStarted, 0);
}

}  // namespace
