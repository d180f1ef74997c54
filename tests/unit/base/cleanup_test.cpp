/*
 * Checks that the steps added to a Cleanup run in reverse order when its scope ends by an early
 * return, a normal end or an exception, and that dismiss() prevents this. acquire() logs each
 * acquisition as "+i" and each release as "-i". Comparing the whole log shows a wrong order as
 * well as a missing or repeated release.
 */
#include "core/base/cleanup.h"

#include <gtest/gtest.h>

#include <string>

#include "core/base/error.h"

namespace vardel {
namespace {

// A step that acquires three resources and fails after `failAt` of them.
Status acquire(int failAt, std::string& log, bool keep) {
  Cleanup cleanup;
  for (int i = 1; i <= 3; ++i) {
    if (i == failAt) return fail("step " + std::to_string(i) + " failed");
    log += "+" + std::to_string(i);
    // i is captured by value because the loop variable is gone when the step runs; log belongs to
    // the caller and outlives cleanup.
    cleanup.add([&log, i] { log += "-" + std::to_string(i); });
  }
  if (keep) cleanup.dismiss();
  return {};
}

TEST(Cleanup, ReleasesInReverseOnEveryWayOut) {
  struct Case {
    int failAt;
    bool keep;
    const char* want;
  } cases[] = {
      {1, false, ""},
      {2, false, "+1-1"},
      {3, false, "+1+2-2-1"},
      {0, false, "+1+2+3-3-2-1"},  // success without dismiss still releases
      {0, true, "+1+2+3"},         // success with dismiss hands them on
  };
  for (const auto& c : cases) {
    std::string log;
    auto r = acquire(c.failAt, log, c.keep);
    EXPECT_EQ(r.has_value(), c.failAt == 0);
    EXPECT_EQ(log, c.want) << "failAt=" << c.failAt;
  }
}

TEST(Cleanup, ExceptionUnwindsToo) {
  std::string log;
  try {
    Cleanup cleanup;
    cleanup.add([&] { log += "a"; });
    cleanup.add([&] { log += "b"; });
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(log, "ba");
}

TEST(Cleanup, RunTwiceRunsOnce) {
  int n = 0;
  Cleanup cleanup;
  cleanup.add([&] { ++n; });
  cleanup.run();
  cleanup.run();
  EXPECT_EQ(n, 1);
}

}  // namespace
}  // namespace vardel
