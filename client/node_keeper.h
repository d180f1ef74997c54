// The desktop program's overlay node between two connections. The overlay's
// first tunnel waits on the remote nodes' once-a-second rounds; a
// reconnect soon after a disconnect need not wait for them again. So after
// the user's disconnect the node and its peer links (nothing else: the
// run undoes its adapter, routes and filters as always) stay up for a
// minute, and a session with the same key and peers in that minute takes
// the node over. Each session gets a lease on the node: closing the lease
// ends the session's reads and writes but not the node.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/error.h"
#include "core/base/overlay_node.h"
#include "overlay/node.h"

namespace vardel::client {

inline constexpr std::chrono::seconds kKeepNodeFor{60};
inline constexpr std::string_view kNodeKept = "Узел Yggdrasil остаётся подключённым к пирам ещё 60 с";

// Whether a lease has ended; shared by the lease and the keeper.
struct LeaseState {
  // Ends the lease once: the node's reads pause, so that its session's
  // blocked Read returns. Under the mutex, so that a pause never lands
  // after the keeper let the next lease's reads in.
  void end(overlay::Node& node);
  std::atomic<bool> ended{false};

 private:
  std::mutex mu_;
};

class NodeKeeper {
 public:
  using Starter = std::function<Result<std::unique_ptr<overlay::Node>>(std::span<const std::uint8_t, 32> seed,
                                                                       const std::vector<std::string>& peers)>;
  // `start` makes a new node; overlay::Node::Start when empty.
  explicit NodeKeeper(std::chrono::steady_clock::duration keepFor = kKeepNodeFor, Starter start = {});
  ~NodeKeeper();  // ends the node
  NodeKeeper(const NodeKeeper&) = delete;
  NodeKeeper& operator=(const NodeKeeper&) = delete;

  // A node with `seed` and `peers` for one session, which owns the lease:
  // the kept node when it has them, else a new one (a kept node of other
  // peers ends first). A lent node is kept only if keep() says so after
  // its lease closed; any other next lend starts anew, so that a session
  // that failed never hands its node on.
  Result<std::unique_ptr<OverlayNode>> lend(std::span<const std::uint8_t, 32> seed,
                                            const std::vector<std::string>& peers);

  // After the user's disconnect: the last node lent stays up for the
  // keeper's time. `profilePeers` are the profile's peers as saved, for
  // chosen(). True when a node is now kept.
  bool keep(std::vector<std::string> profilePeers);
  // A profile was chosen: a kept node of other peers ends now.
  void chosen(const std::vector<std::string>& profilePeers);
  // Ends the node now (a failed run).
  void end();
  // Ends the node now and keeps none any more (the program's exit, the end
  // of the Windows session); a later lend still starts nodes.
  void shutdown();
  // A node is kept and waits for the next connect.
  bool holding() const;

 private:
  void endLocked();
  void expireKept();

  const std::chrono::steady_clock::duration keepFor_;
  const Starter start_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::shared_ptr<overlay::Node> node_;
  std::array<std::uint8_t, 32> seed_{};
  std::vector<std::string> peers_;                // the node's, as it dials them
  std::shared_ptr<LeaseState> lease_;     // the current lease's
  bool kept_ = false;
  bool shutDown_ = false;
  bool stopping_ = false;  // the timer ends
  std::chrono::steady_clock::time_point until_;
  std::vector<std::string> profilePeers_;
  std::thread timer_;  // started by the first keep()
};

}  // namespace vardel::client
