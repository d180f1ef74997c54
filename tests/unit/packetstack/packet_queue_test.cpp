// The outbound queue: lwIP's buffers handed to the writer in batches, in
// order, and every one handed back at the end, written or not.
#include "core/packetstack/packet_queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <vector>

namespace vardel::packetstack {
namespace {

// The queue never looks inside a buffer: numbers stand in for them.
struct pbuf* fake(std::uintptr_t n) { return reinterpret_cast<struct pbuf*>(n); }

TEST(PacketQueue, WriterTakesWhatWaitsAsOneBatchInOrderAndAFullQueueRefuses) {
  PacketQueue q(3);
  for (std::uintptr_t i = 1; i <= 3; ++i) ASSERT_TRUE(q.push(fake(i)));
  EXPECT_FALSE(q.push(fake(4)));  // full: the caller keeps it and drops it
  std::vector<struct pbuf*> batch{fake(99)};
  ASSERT_TRUE(q.popAll(batch));
  EXPECT_EQ(batch, (std::vector<struct pbuf*>{fake(1), fake(2), fake(3)}));
  EXPECT_TRUE(q.push(fake(5)));  // room again
  ASSERT_TRUE(q.popAll(batch));
  EXPECT_EQ(batch, (std::vector<struct pbuf*>{fake(5)}));
}

TEST(PacketQueue, FinishLetsTheQueuedOutThenEnds) {
  PacketQueue q(8);
  ASSERT_TRUE(q.push(fake(1)));
  q.finish();
  EXPECT_FALSE(q.push(fake(2)));
  std::vector<struct pbuf*> batch;
  ASSERT_TRUE(q.popAll(batch));
  EXPECT_EQ(batch, (std::vector<struct pbuf*>{fake(1)}));
  EXPECT_FALSE(q.popAll(batch));
  EXPECT_TRUE(batch.empty());
}

TEST(PacketQueue, CloseWakesTheWriterAndHandsBackWhatWasNotWritten) {
  PacketQueue idle(8);
  auto waiting = std::async(std::launch::async, [&] {
    std::vector<struct pbuf*> batch;
    return idle.popAll(batch);
  });
  EXPECT_TRUE(idle.close().empty());
  EXPECT_FALSE(waiting.get());

  PacketQueue q(8);
  ASSERT_TRUE(q.push(fake(1)));
  ASSERT_TRUE(q.push(fake(2)));
  EXPECT_EQ(q.close(), (std::vector<struct pbuf*>{fake(1), fake(2)}));
  EXPECT_FALSE(q.push(fake(3)));
  std::vector<struct pbuf*> batch;
  EXPECT_FALSE(q.popAll(batch));
}

}  // namespace
}  // namespace vardel::packetstack
