#include "client/node_keeper.h"

#include <algorithm>

namespace vardel::client {

namespace {

// A reader of the last session that has not left by then is a fault of its
// own; the next session gets a new node rather than wait for it.
constexpr std::chrono::seconds kReadersLeaveWithin{2};

// One session's use of the node: everything but Close goes to the node
// until the lease ends; Close pauses the node's reads, which ends the
// session's blocked Read, and leaves the node running.
class Lease final : public OverlayNode {
 public:
  Lease(std::shared_ptr<overlay::Node> node, std::shared_ptr<LeaseState> state)
      : node_(std::move(node)), state_(std::move(state)) {}
  ~Lease() override { Close(); }

  const std::array<std::uint8_t, 16>& AddressBytes() const override { return node_->AddressBytes(); }
  std::string Address() const override { return node_->Address(); }
  void RetryPeers() override {
    if (!state_->ended) node_->RetryPeers();
  }
  std::vector<PeerState> Peers() const override {
    if (state_->ended) return {};
    return node_->Peers();
  }
  void WarmRoute(const std::array<std::uint8_t, 16>& address) override {
    if (!state_->ended) node_->WarmRoute(address);
  }
  std::vector<OverlayMilestone> Milestones() const override {
    if (state_->ended) return {};
    return node_->Milestones();
  }
  GoRuntime Runtime() const override { return node_->Runtime(); }

  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    if (state_->ended) return fail(std::string(kLeaseEnded));
    auto n = node_->Read(buffer);
    // A read that began just before the lease ended may have taken the
    // next session's packet: it is dropped here, not handed to this one.
    if (state_->ended) return fail(std::string(kLeaseEnded));
    return n;
  }
  Result<std::size_t> Write(std::span<const std::uint8_t> packet) override {
    if (state_->ended) return fail(std::string(kLeaseEnded));
    return node_->Write(packet);
  }
  Result<std::size_t> WriteGather(std::span<const Piece> pieces) override {
    if (state_->ended) return fail(std::string(kLeaseEnded));
    return node_->WriteGather(pieces);
  }
  void Close() override {
    state_->end(*node_);
  }

 private:
  static constexpr std::string_view kLeaseEnded = "overlay node no longer lent";
  std::shared_ptr<overlay::Node> node_;
  std::shared_ptr<LeaseState> state_;  // shared with the keeper
};

}  // namespace

void LeaseState::end(overlay::Node& node) {
  std::lock_guard lock(mu_);
  if (ended.exchange(true)) return;
  node.PauseReads();
}

NodeKeeper::NodeKeeper(std::chrono::steady_clock::duration keepFor, Starter start)
    : keepFor_(keepFor), start_(start ? std::move(start) : Starter(overlay::Node::Start)) {}

NodeKeeper::~NodeKeeper() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    endLocked();
  }
  changed_.notify_all();
  if (timer_.joinable()) timer_.join();
}

Result<std::unique_ptr<OverlayNode>> NodeKeeper::lend(std::span<const std::uint8_t, 32> seed,
                                                      const std::vector<std::string>& peers) {
  std::lock_guard lock(mu_);
  const bool same = node_ && kept_ && std::ranges::equal(seed, seed_) && peers == peers_;
  kept_ = false;
  if (same) {
    // The last lease may still be open if its session was closing on
    // another thread: it ends here, so none of its reads takes a packet
    // of the new session.
    lease_->end(*node_);
    if (node_->ResumeReads(kReadersLeaveWithin)) {
      lease_ = std::make_shared<LeaseState>();
      return std::unique_ptr<OverlayNode>(std::make_unique<Lease>(node_, lease_));
    }
  }
  endLocked();
  auto started = start_(seed, peers);
  if (!started) return fail(started.error());
  node_ = std::move(*started);
  std::ranges::copy(seed, seed_.begin());
  peers_ = peers;
  lease_ = std::make_shared<LeaseState>();
  return std::unique_ptr<OverlayNode>(std::make_unique<Lease>(node_, lease_));
}

bool NodeKeeper::keep(std::vector<std::string> profilePeers) {
  {
    std::lock_guard lock(mu_);
    if (!node_ || shutDown_) return false;
    kept_ = true;
    until_ = std::chrono::steady_clock::now() + keepFor_;
    profilePeers_ = std::move(profilePeers);
    if (!timer_.joinable()) timer_ = std::thread([this] { expireKept(); });
  }
  changed_.notify_all();
  return true;
}

void NodeKeeper::chosen(const std::vector<std::string>& profilePeers) {
  std::lock_guard lock(mu_);
  if (kept_ && profilePeers != profilePeers_) endLocked();
}

void NodeKeeper::end() {
  std::lock_guard lock(mu_);
  endLocked();
}

void NodeKeeper::shutdown() {
  std::lock_guard lock(mu_);
  shutDown_ = true;
  endLocked();
}

bool NodeKeeper::holding() const {
  std::lock_guard lock(mu_);
  return node_ && kept_;
}

void NodeKeeper::endLocked() {
  kept_ = false;
  if (!node_) return;
  // A session still on the node (an exit while connected) loses it: its
  // blocked Read returns, and the lease keeps the object until it goes.
  node_->Close();
  node_.reset();
  lease_.reset();
}

void NodeKeeper::expireKept() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (kept_ && std::chrono::steady_clock::now() >= until_) {
      endLocked();
      continue;
    }
    if (kept_) {
      changed_.wait_until(lock, until_);
    } else {
      changed_.wait(lock);
    }
  }
}

}  // namespace vardel::client
