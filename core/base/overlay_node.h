// An overlay node that is already running, as the session uses it: its
// packet interface, its address, its peer table and the few calls the
// session and the run make on it. The host programs start the node
// (overlay::Node) and hand it over, so the core needs none of its bridge.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/packet_device.h"

namespace vardel {

// One line of the node's own peer table.
struct PeerState {
  std::string uri;                       // as the node shows it: no secrets
  bool up = false;                       // the link is up
  std::chrono::microseconds rtt{};       // the link's round-trip time; 0 while unknown
  std::uint64_t received = 0, sent = 0;  // bytes over this link
};

// The Go runtime's heap in use, its goroutines and the OS threads it has
// made, process-wide (the node is Yggdrasil's Go code); for diagnostics
// only. The runtime keeps its threads parked once made, so the process's
// own threads are the rest.
struct GoRuntime {
  std::uint64_t heapBytes = 0, goroutines = 0, threads = 0;
};

// A moment on the node's way to the address it warms (see WarmRoute), for
// the start's timeline: where the overlay's share of the first tunnel goes.
struct OverlayMilestone {
  std::string_view name;  // static text
  std::chrono::steady_clock::time_point at;
};

class OverlayNode : public PacketDevice {
 public:
  // The overlay address (200::/7), derived from the node's public key.
  virtual const std::array<std::uint8_t, 16>& AddressBytes() const = 0;
  virtual std::string Address() const = 0;
  // After a network change: dials again at once every peer that waits to
  // reconnect. From any thread; nothing once closed.
  virtual void RetryPeers() = 0;
  // Every configured peer, up or not, in the order of their URIs; empty
  // once closed.
  virtual std::vector<PeerState> Peers() const = 0;
  // Starts finding the path and session to `address` in the background, so
  // that a first dial there does not wait for a retransmission to ask.
  virtual void WarmRoute(const std::array<std::uint8_t, 16>& address) = 0;
  // The milestones the newest WarmRoute has reached, in no set order; none
  // for a node that does not tell them.
  virtual std::vector<OverlayMilestone> Milestones() const { return {}; }
  // Reading the figures pauses the runtime for a moment.
  virtual GoRuntime Runtime() const = 0;
};

}  // namespace vardel
