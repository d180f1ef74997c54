// One direction of a session: a ring of whole packets with a byte
// capacity. A packet holds its slot from reserve() until free(), so a
// packet handed out and not yet released still takes room, as in Wintun's
// rings. Not locked: its owner serialises the calls.
#pragma once

#include <windows.h>

#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

namespace vardel::testing {

class PacketRing {
 public:
  explicit PacketRing(std::size_t capacity) : capacity_(capacity) {}

  // A packet's room in the ring: a size header, the bytes padded to four.
  static std::size_t slot(std::size_t size) { return 4 + ((size + 3) & ~std::size_t{3}); }

  // Takes room for a packet of `size` bytes; false when it does not fit.
  bool reserve(std::size_t size) {
    if (used_ + slot(size) > capacity_) return false;
    used_ += slot(size);
    return true;
  }
  void free(std::size_t size) { used_ -= slot(size); }

  // Queues a packet whose room is reserved.
  void commit(std::vector<BYTE> packet) { queued_.push_back(std::move(packet)); }
  // The oldest queued packet; its room stays taken until free().
  std::optional<std::vector<BYTE>> next() {
    if (queued_.empty()) return std::nullopt;
    auto p = std::move(queued_.front());
    queued_.pop_front();
    return p;
  }
  bool hasPackets() const { return !queued_.empty(); }

 private:
  std::size_t capacity_;
  std::size_t used_ = 0;
  std::deque<std::vector<BYTE>> queued_;
};

}  // namespace vardel::testing
