// The queue to the interface thread: order, the bound on waiting reports,
// the end of a run that is never dropped, one wake-up at a time, closing.
#include "windows/app/ui_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vardel::app {
namespace {

// The wake-up only counts its calls and returns wakeWorks, so tasks wait until a test calls
// drain(). It captures this, so a Drain must stay where it was built.
struct Drain {
  std::vector<std::string> ran;
  int wakes = 0;
  bool wakeWorks = true;
  UiQueue queue{128, [this] {
                  ++wakes;
                  return wakeWorks;
                }};

  void post(std::string name, UiQueue::Kind kind = UiQueue::Kind::Report) {
    queue.post([this, name] { ran.push_back(name); }, kind);
  }
  void drain() {
    while (auto task = queue.take()) (*task)();
  }
};

TEST(UiQueue, RunsInOrderWithOneWakeUpOutstanding) {
  Drain d;
  d.post("a");
  d.post("b");
  d.post("end", UiQueue::Kind::Final);
  EXPECT_EQ(d.wakes, 1);
  d.drain();
  EXPECT_EQ(d.ran, (std::vector<std::string>{"a", "b", "end"}));
  // The queue has been emptied, so the next post has to wake the reader again.
  d.post("c");
  EXPECT_EQ(d.wakes, 2);
}

TEST(UiQueue, EndOfRunSurvivesAFullQueue) {
  Drain d;
  // Of 200 reports the bound keeps the last 128: r0 to r71 go, leaving r72 in front and r199 at
  // index 127. The Final is held beyond the bound, which makes 129.
  for (int i = 0; i < 200; ++i) d.post("r" + std::to_string(i));
  d.post("end", UiQueue::Kind::Final);
  EXPECT_TRUE(d.queue.holdsFinal());
  EXPECT_EQ(d.queue.size(), 129u);
  d.drain();
  ASSERT_EQ(d.ran.size(), 129u);
  EXPECT_EQ(d.ran.front(), "r72");  // the oldest reports gave way
  EXPECT_EQ(d.ran[127], "r199");
  EXPECT_EQ(d.ran.back(), "end");
}

TEST(UiQueue, AFailedWakeUpIsRetriedByTheNextPost) {
  Drain d;
  d.wakeWorks = false;
  // This wake-up returns false, so it must not count as outstanding; otherwise the next post would
  // stay silent and wakes would be 1.
  d.post("a");
  d.wakeWorks = true;
  d.post("end", UiQueue::Kind::Final);
  EXPECT_EQ(d.wakes, 2);
}

TEST(UiQueue, NothingAfterClose) {
  Drain d;
  d.post("a");
  // Closing also discards "a", which was already waiting.
  d.queue.close();
  d.post("end", UiQueue::Kind::Final);
  d.drain();
  EXPECT_TRUE(d.ran.empty());
}

TEST(UiQueue, ManyWritersOneReader) {
  Drain d;
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&d, w] {
      // The 4 × 20 = 80 reports stay below the bound of 128, so none is dropped; with the end that
      // makes 81.
      for (int i = 0; i < 20; ++i) d.post(std::to_string(w));
    });
  }
  for (auto& t : writers) t.join();
  d.post("end", UiQueue::Kind::Final);
  d.drain();
  EXPECT_EQ(d.ran.size(), 81u);
  EXPECT_EQ(d.ran.back(), "end");
}

}  // namespace
}  // namespace vardel::app
