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
    keptBytes_ -= p.capacity();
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
  // Keeps buffers for the next packets up to a budget of bytes; the rest of
  // a burst's go back to the allocator. Without the budget an idle stack
  // held on to the largest packets it had ever sent: each kept buffer keeps
  // its largest size, and over hours of traffic more and more of them grew
  // to the MTU.
  void recycle(Packet&& p) {
    std::lock_guard lock(mu_);
    if (keptBytes_ + p.capacity() <= kKeptBytes) {
      p.clear();
      keptBytes_ += p.capacity();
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
  static constexpr std::size_t kKeptBytes = 256 * 1024;
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Packet> queue_;  // mu_
  std::vector<Packet> free_;  // mu_
  std::size_t keptBytes_ = 0;  // capacity of free_, mu_
  bool closed_ = false;       // mu_
  bool finished_ = false;     // mu_
};

}  // namespace vardel::packetstack
