// The outbound queue's recycled buffers: what an idle stack keeps after
// bursts of packets of any size.
#include "core/packetstack/packet_queue.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace vardel::packetstack {
namespace {

// Sends `count` packets of `size` bytes through the queue, all queued before
// the writer takes them (a burst), then returns the bytes it keeps for reuse.
std::size_t keptAfterBurst(PacketQueue& q, std::size_t count, std::size_t size) {
  for (std::size_t i = 0; i < count; ++i) {
    Packet p = q.take();
    p.resize(size);
    EXPECT_TRUE(q.push(std::move(p)));
  }
  for (std::size_t i = 0; i < count; ++i) {
    auto p = q.pop();
    EXPECT_TRUE(p.has_value());
    if (p) q.recycle(std::move(*p));
  }
  std::size_t kept = 0;
  std::vector<Packet> taken;
  for (Packet p = q.take(); p.capacity() > 0; p = q.take()) {
    kept += p.capacity();
    taken.push_back(std::move(p));
  }
  for (auto& p : taken) q.recycle(std::move(p));
  return kept;
}

TEST(PacketQueue, KeepsABoundedAmountForReuseWhateverTheBursts) {
  struct Case {
    const char* name;
    std::size_t count, size;
  };
  const Case bursts[] = {
      {"small packets", 512, 1400},
      {"the overlay's largest, many times", 512, 32000},
      {"small again after large ones", 512, 60},
  };
  PacketQueue q(512);
  for (const auto& c : bursts) {
    SCOPED_TRACE(c.name);
    const std::size_t kept = keptAfterBurst(q, c.count, c.size);
    EXPECT_LE(kept, 256u * 1024);
    EXPECT_GT(kept, 0u);
  }
}

TEST(PacketQueue, RecycledBuffersComeBackEmpty) {
  PacketQueue q(4);
  Packet p = q.take();
  p.assign(100, 0xab);
  ASSERT_TRUE(q.push(std::move(p)));
  auto out = q.pop();
  ASSERT_TRUE(out);
  q.recycle(std::move(*out));
  const Packet again = q.take();
  EXPECT_TRUE(again.empty());
  EXPECT_GE(again.capacity(), 100u);
}

}  // namespace
}  // namespace vardel::packetstack
