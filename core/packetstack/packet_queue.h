// The bounded outbound queue between the network thread, which hands over
// what lwIP sends, and a stack's writer thread. The packets are lwIP's own
// buffers, each held by a reference the network thread took: the writer
// reads them in place (lwIP leaves a segment it sees referenced alone, and
// retransmits it once the reference is gone) and gives them back, and only
// the network thread frees them. Full means the packet is dropped: TCP
// retransmits.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

struct pbuf;

namespace vardel::packetstack {

class PacketQueue {
 public:
  explicit PacketQueue(std::size_t capacity) : capacity_(capacity) {}

  // False (and the packet is not taken) when the queue is full or closed.
  bool push(struct pbuf* p) {
    bool wasEmpty;
    {
      std::lock_guard lock(mu_);
      if (closed_ || finished_ || queue_.size() >= capacity_) return false;
      wasEmpty = queue_.empty();
      queue_.push_back(p);
    }
    // The writer sleeps only on an empty queue: one wake-up per batch.
    if (wasEmpty) cv_.notify_one();
    return true;
  }
  // Blocks until packets wait, then moves all of them to `out` (emptied
  // first), oldest first. False once the queue is closed, or once it is
  // drained after finish().
  bool popAll(std::vector<struct pbuf*>& out) {
    out.clear();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || finished_ || !queue_.empty(); });
    if (closed_ || queue_.empty()) return false;
    out.swap(queue_);
    return true;
  }
  // Takes no more packets; those queued still come out of popAll.
  void finish() {
    {
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    cv_.notify_all();
  }
  // Takes no more packets and hands back those still queued, for the
  // network thread to free.
  std::vector<struct pbuf*> close() {
    std::vector<struct pbuf*> left;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      left.swap(queue_);
    }
    cv_.notify_all();
    return left;
  }

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<struct pbuf*> queue_;  // mu_
  bool closed_ = false;             // mu_
  bool finished_ = false;           // mu_
};

}  // namespace vardel::packetstack
