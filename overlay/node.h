// The in-process Yggdrasil node, owned through the Go bridge: the overlay
// node the session is given, its packet device being the node's IPv6
// packet interface.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/overlay_node.h"

namespace vardel::overlay {

// A peer URI as it may be shown: scheme, host, port and path, without the
// user part and the query (passwords, keys, SNI), nor a fragment.
std::string shownPeerUri(std::string_view uri);

// The Go runtime's heap in use and its goroutines, process-wide; for
// diagnostics only (reading them pauses the runtime for a moment).
GoRuntime goRuntime();

// Collects garbage and returns the Go heap's free pages to the system now,
// process-wide. Costs one collection: call it now and then (vardel-linux
// does with its periodic trim of the C library's heap), not per packet.
void releaseGoMemory();

class Node final : public OverlayNode {
 public:
  // Starts a node with the key derived from `seed` (RFC 8032 expansion),
  // node-information privacy on, no logging, no listeners, no multicast, and
  // `peers` in order. Its packet interface asks for a 65535-byte MTU.
  static Result<std::unique_ptr<Node>> Start(std::span<const std::uint8_t, 32> seed,
                                             const std::vector<std::string>& peers);
  ~Node() override;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // The overlay address (200::/7), derived from the node's public key.
  const std::array<std::uint8_t, 16>& AddressBytes() const override { return address_; }
  std::string Address() const override;

  // Dials again at once every peer that waits to reconnect, and keeps doing
  // so for a few seconds, so that a peering found dead after a network
  // change comes back without its back-off. Does nothing once closed.
  void RetryPeers() override;

  // Every configured peer, up or not, in the order of their URIs (shown
  // as shownPeerUri makes them); empty once closed.
  std::vector<PeerState> Peers() const override;

  // How far the node is towards an overlay address.
  struct RouteState {
    bool peerUp = false;       // a peer link is up
    bool lookupReady = false;  // a lookup for it would leave the node (tree and filters)
    bool pathKnown = false;    // a path to its key is known
    bool session = false;      // an encrypted session with its key exists
  };
  RouteState Route(const std::array<std::uint8_t, 16>& address) const;
  // Looks up the path to `address` in the background as soon as the node
  // can (a first packet to an address without a path waits in the node for
  // the next lookup, which otherwise only the next packet would start), then
  // sees the encrypted session with it made: when none follows the path
  // within a second, the remote node is asked each second to start one
  // anew. Stops once the session exists, after 30 s or on Close.
  void WarmRoute(const std::array<std::uint8_t, 16>& address) override;
  // Of the newest WarmRoute, as far as it came: kPeerUp, kLookupSent,
  // kPathKnown, kSessionUp, kKickSent, kFirstReply (the first packet from
  // the address), kFirstAnswer (the first TCP segment from there that
  // acknowledges and neither opens nor closes: it read what we sent). The
  // node notes them at its 20 ms ticks, the packets as they are read.
  std::vector<OverlayMilestone> Milestones() const override;
  static constexpr std::string_view kPeerUp = "overlay peer up";
  static constexpr std::string_view kLookupSent = "overlay lookup sent";
  static constexpr std::string_view kPathKnown = "overlay path known";
  static constexpr std::string_view kSessionUp = "overlay session up";
  static constexpr std::string_view kKickSent = "overlay session kicked";
  static constexpr std::string_view kFirstReply = "overlay first packet back";
  static constexpr std::string_view kFirstAnswer = "overlay first answer";
  GoRuntime Runtime() const override { return goRuntime(); }

  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override;
  Result<std::size_t> Write(std::span<const std::uint8_t> packet) override;
  // Ends every blocked Read and fails the next ones, leaving the node and
  // its peerings running, so that a later reader can take over the node.
  void PauseReads();
  // Lets Read in again once every paused one has returned; false when one
  // is still inside after `limit`, or the node is closed.
  bool ResumeReads(std::chrono::milliseconds limit);

  // Closes the packet interface and stops the node; a blocked Read returns.
  // The caller joins its reader before destroying the node.
  void Close() override;

 private:
  explicit Node(std::uintptr_t handle);
  std::uintptr_t handle_;
  std::array<std::uint8_t, 16> address_{};
  std::atomic<bool> closed_{false};
};

}  // namespace vardel::overlay
