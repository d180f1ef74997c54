// The double's way to carry real traffic: when VARDEL_WINTUN_BRIDGE names a
// TCP port on 127.0.0.1, each session connects there and moves packets both
// ways, each as a 4-byte big-endian length and the bytes. What the device
// sends goes out on the socket; what arrives is queued in the receive ring
// (with the read-wait event set), waiting while the ring is full. The ring
// logic stays the double's: the bridge only uses its control surface.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

namespace vardel::testing {

inline constexpr const char* kBridgeVariable = "VARDEL_WINTUN_BRIDGE";
inline constexpr std::uint32_t kMaxFrame = 0xffff;

class SocketBridge {
 public:
  // The port the environment asks for; nullopt when unset. An unparsable
  // value is an error (ERROR_INVALID_PARAMETER), not a silent "no bridge".
  static std::optional<std::uint16_t> requestedPort(DWORD* error);
  // Connects; null with the socket error in `*error`.
  static std::unique_ptr<SocketBridge> connect(std::uint16_t port, DWORD* error);
  ~SocketBridge();  // stops both directions and waits for them
  SocketBridge(const SocketBridge&) = delete;
  SocketBridge& operator=(const SocketBridge&) = delete;

  // Starts moving packets of the double's newest session.
  void start();

 private:
  explicit SocketBridge(std::uintptr_t s) : socket_(s) {}
  void toRing();
  void fromRing();

  std::uintptr_t socket_;  // a SOCKET; winsock2.h stays out of the double's other files
  std::atomic<bool> stopping_{false};
  std::thread reader_, writer_;
};

}  // namespace vardel::testing
