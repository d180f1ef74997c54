/*
 * Exercises how contexts end: by a cancel, which passes down to children but never up, or by a
 * deadline, which does the same with its own error kind. Callbacks registered with onCancel run
 * once, on whichever thread ends the context; for a deadline that is the network thread, which
 * also keeps the timers. Since that thread works on its own, the tests wait with waitFor or poll
 * with eventually. The five-second limits only bound a failing test and are not expected to pass.
 */
#include "core/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/base/network_thread.h"
#include "tests/support/eventually.h"

namespace vardel {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesGrandchildrenNotParent) {
  auto root = Context::make();
  auto mid = Context::child(root);
  auto leaf = Context::child(mid);
  auto sibling = Context::child(root);

  mid->cancel();
  EXPECT_TRUE(mid->done());
  EXPECT_TRUE(leaf->done());
  EXPECT_TRUE(leaf->err()->has(ErrorKind::Cancelled));
  EXPECT_FALSE(root->done());
  EXPECT_FALSE(sibling->done());

  root->cancel();
  EXPECT_TRUE(sibling->done());
}

TEST(Context, ChildOfCancelledParentStartsCancelled) {
  auto root = Context::make();
  root->cancel();
  auto c = Context::child(root);
  EXPECT_TRUE(c->done());
}

TEST(Context, CallbacksRunOnceAndCanBeDropped) {
  auto ctx = Context::make();
  int fired = 0, dropped = 0;
  // The returned handle holds the registration: keep lives past the cancel, while gone ends with
  // its block and takes its callback with it.
  auto keep = ctx->onCancel([&](const Error&) { ++fired; });
  {
    auto gone = ctx->onCancel([&](const Error&) { ++dropped; });
  }
  ctx->cancel();
  ctx->cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(dropped, 0);

  // Registering on an ended context runs at once.
  int late = 0;
  // The handle is needed even here, though the callback has already run by the time onCancel
  // returns.
  auto r = ctx->onCancel([&](const Error& why) {
    ++late;
    EXPECT_TRUE(why.has(ErrorKind::Cancelled));
  });
  EXPECT_EQ(late, 1);
}

TEST(Context, CallbackMayCancelOtherContexts) {
  // A callback runs outside the context's lock, so it may touch contexts
  // (its own included) without deadlock.
  auto a = Context::make();
  auto b = Context::make();
  auto r = a->onCancel([&](const Error&) {
    EXPECT_TRUE(a->done());
    b->cancel();
  });
  a->cancel();
  EXPECT_TRUE(b->done());
}

TEST(Context, DeadlineFiresWithDeadlineError) {
  auto root = Context::make();
  auto ctx = Context::withTimeout(root, 50ms);
  auto leaf = Context::child(ctx);
  EXPECT_FALSE(ctx->done());
  // leaf was given no timeout of its own, so it ends here only because the deadline of ctx reaches
  // it. err() of ctx is dereferenced right after, so the parent must have its error by the time
  // the child's wait returns.
  ASSERT_TRUE(leaf->waitFor(5s));
  EXPECT_TRUE(ctx->err()->has(ErrorKind::Deadline));
  EXPECT_TRUE(leaf->err()->has(ErrorKind::Deadline));
  EXPECT_FALSE(root->done());
}

TEST(Context, ChildKeepsTheEarlierDeadline) {
  auto root = Context::make();
  auto shortCtx = Context::withTimeout(root, 30ms);
  auto longer = Context::withTimeout(shortCtx, 1h);
  // The hour asked for is cut to what is left of the parent's 30 ms, so both contexts report the
  // same time point.
  EXPECT_EQ(longer->deadline(), shortCtx->deadline());
  ASSERT_TRUE(longer->waitFor(5s));
  EXPECT_TRUE(longer->err()->has(ErrorKind::Deadline));
}

TEST(Context, PastDeadlineIsDoneAtOnce) {
  // There is no wait before done(), so a deadline already past must end the context during
  // creation and not through a timer that fires later.
  auto ctx = Context::withDeadline(Context::make(), Clock::now() - 1s);
  EXPECT_TRUE(ctx->done());
  EXPECT_EQ(ctx->err()->message(), "context deadline exceeded");
}

TEST(Context, CancelFromManyThreadsRunsCallbackOnce) {
  for (int round = 0; round < 50; ++round) {
    auto ctx = Context::make();
    // The callback runs on whichever thread cancels first, hence the atomic. Fifty rounds give the
    // four threads more chances to collide.
    std::atomic<int> fired = 0;
    auto r = ctx->onCancel([&](const Error&) { ++fired; });
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ctx->cancel(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(fired.load(), 1);
  }
}

TEST(Context, WaitReturnsWhenCancelledElsewhere) {
  auto ctx = Context::make();
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx->cancel();
  });
  EXPECT_TRUE(ctx->waitFor(5s));
  t.join();
}

TEST(ContextClock, DeadlineEndsTheContextOnTheNetworkThread) {
  auto ctx = Context::withTimeout(Context::make(), 20ms);
  // -1 means that the callback has not run yet, 0 that it ran on another thread, 1 on the network
  // thread. waitFor may return before the callback has stored its answer, so the value is polled
  // below.
  std::atomic<int> onNetwork = -1;
  auto r = ctx->onCancel([&](const Error&) { onNetwork = onNetworkThread() ? 1 : 0; });
  ASSERT_TRUE(ctx->waitFor(5s));
  EXPECT_TRUE(testing::eventually([&] { return onNetwork.load() != -1; }));
  EXPECT_EQ(onNetwork.load(), 1);
}

// However a context ends before its deadline, its timer goes with it at
// once: nothing keeps the context alive, nothing stays queued until the
// deadline.
TEST(ContextClock, EndingEarlyReleasesTheTimer) {
  const struct {
    const char* name;
    void (*end)(ContextPtr& parent, ContextPtr& ctx);
  } cases[] = {
      {"cancelled", [](ContextPtr&, ContextPtr& ctx) { ctx->cancel(); }},
      {"parent cancelled", [](ContextPtr& parent, ContextPtr&) { parent->cancel(); }},
      {"dropped", [](ContextPtr&, ContextPtr& ctx) { ctx.reset(); }},
  };
  for (const auto& c : cases) {
    // The count is shared by all contexts, so a timer left from an earlier case or test must be
    // gone before this case expects exactly one.
    ASSERT_TRUE(testing::eventually([] { return Context::pendingTimers() == 0; })) << c.name;
    auto parent = Context::make();
    auto ctx = Context::withTimeout(parent, 1h);
    ASSERT_TRUE(testing::eventually([] { return Context::pendingTimers() == 1; })) << c.name;
    std::weak_ptr<Context> weak = ctx;
    c.end(parent, ctx);
    // The "dropped" case has already reset ctx, so only the other two have a context left to ask.
    if (ctx) {
      EXPECT_TRUE(ctx->done()) << c.name;
    }
    ctx.reset();
    // Checked without polling: once the test's own pointer is gone, a timer or parent that still
    // held a strong reference would show here at once.
    EXPECT_TRUE(weak.expired()) << c.name;
    EXPECT_TRUE(testing::eventually([] { return Context::pendingTimers() == 0; })) << c.name;
  }
}

TEST(ContextClock, ChildAndParentDeadlines) {
  const struct {
    std::chrono::milliseconds parent, child;
    bool parentEnds;  // the parent's deadline comes first
  } cases[] = {
      {30ms, 1h, true},
      {1h, 30ms, false},
  };
  for (const auto& c : cases) {
    auto root = Context::make();
    auto parent = Context::withTimeout(root, c.parent);
    auto child = Context::withTimeout(parent, c.child);
    // The child ends after about 30 ms in both cases. In the first the parent's deadline ends them
    // both; in the second the parent still has most of its hour and must go on.
    ASSERT_TRUE(child->waitFor(5s));
    EXPECT_TRUE(child->err()->has(ErrorKind::Deadline));
    EXPECT_EQ(parent->done(), c.parentEnds);
    EXPECT_FALSE(root->done());
    root->cancel();
  }
  EXPECT_TRUE(testing::eventually([] { return Context::pendingTimers() == 0; }));
}

TEST(ContextClock, DeadlinesMadeOnTheNetworkThread) {
  // The thread that keeps the timers is creating the context here, so withTimeout must not block
  // on work queued to that same thread.
  auto ctx = runOnNetwork([] { return Context::withTimeout(Context::make(), 20ms); });
  ASSERT_TRUE(ctx->waitFor(5s));
  EXPECT_TRUE(ctx->err()->has(ErrorKind::Deadline));
}

#ifdef __linux__
// Linux lists one entry in /proc/self/task for each thread of the process.
std::size_t threadsOfThisProcess() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Deadlines take no thread of their own: the network thread keeps them.
TEST(ContextClock, DeadlinesStartNoThread) {
  // An empty task gets the network thread running before the first count, so that its start is not
  // mistaken for a thread made by a deadline.
  runOnNetwork([] {});
  const auto before = threadsOfThisProcess();
  auto pending = Context::withTimeout(Context::make(), 1h);
  auto passing = Context::withTimeout(Context::make(), 1ms);
  ASSERT_TRUE(passing->waitFor(5s));
  EXPECT_EQ(threadsOfThisProcess(), before);
}
#endif

}  // namespace
}  // namespace vardel
