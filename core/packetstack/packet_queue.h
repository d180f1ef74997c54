// The bounded outbound queue between the network thread (which pushes what
// lwIP sends) and a stack's writer thread. Full means the packet is dropped:
// TCP retransmits. Buffers are recycled so the hot path does not allocate.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace vardel::packetstack {

using Packet = std::vector<std::uint8_t>;

class PacketQueue {
 public:
  explicit PacketQueue(std::size_t capacity) : capacity_(capacity) {}

  // A buffer to fill, recycled when one is free.
  Packet take() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return {};
    Packet p = std::move(free_.back());
    free_.pop_back();
    return p;
  }
  // False (and the packet is dropped) when the queue is full or closed.
  bool push(Packet&& p) {
    bool wasEmpty;
    {
      std::lock_guard lock(mu_);
      if (closed_ || finished_ || queue_.size() >= capacity_) return false;
      wasEmpty = queue_.empty();
      queue_.push_back(std::move(p));
    }
    // The writer sleeps only on an empty queue: one wake-up per batch.
    if (wasEmpty) cv_.notify_one();
    return true;
  }
  // Blocks for the next packet; nothing once the queue is closed, or once
  // it is drained after finish().
  std::optional<Packet> pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || finished_ || !queue_.empty(); });
    if (closed_ || queue_.empty()) return std::nullopt;
    Packet p = std::move(queue_.front());
    queue_.pop_front();
    return p;
  }
  // Keeps a few buffers for the next packets; the rest of a burst's go back
  // to the allocator, or an idle stack would hold the deepest burst's
  // buffers (up to the capacity times the MTU) for good.
  void recycle(Packet&& p) {
    std::lock_guard lock(mu_);
    if (free_.size() < kKept) {
      p.clear();
      free_.push_back(std::move(p));
    }
  }
  // Takes no more packets; those queued still come out of pop.
  void finish() {
    {
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    cv_.notify_all();
  }
  // Takes no more packets and drops those queued.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      queue_.clear();
    }
    cv_.notify_all();
  }

 private:
  static constexpr std::size_t kKept = 64;
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Packet> queue_;  // mu_
  std::vector<Packet> free_;  // mu_
  bool closed_ = false;       // mu_
  bool finished_ = false;     // mu_
};

}  // namespace vardel::packetstack
