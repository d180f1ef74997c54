// Tasks spawned on the network thread: an exception ends its own task and
// becomes an error; the thread and the other tasks go on.
#include "core/base/network_thread.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <optional>
#include <stdexcept>

#include "tests/support/eventually.h"

namespace vardel {
namespace {

using namespace std::chrono_literals;

TEST(SpawnGuarded, AnExceptionEndsItsOwnTaskOnly) {
  const struct {
    const char* name;
    std::function<void()> body;
    std::optional<std::string> error;  // what onException gets; none: not called
  } cases[] = {
      {"std::exception", [] { throw std::runtime_error("boom"); }, "boom"},
      {"other type", [] { throw 42; }, "unknown exception"},
      {"no exception", [] {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A task that waits meanwhile, to see that it still ends on its own.
    std::promise<void> siblingDone;
    asio::steady_timer timer(networkContext(), 50ms);
    spawnGuarded(
        networkContext(),
        [&]() -> asio::awaitable<void> {
          co_await timer.async_wait(asio::use_awaitable);
          siblingDone.set_value();
        },
        [](const Error& e) { ADD_FAILURE() << "sibling: " << e.message(); });

    std::promise<std::optional<std::string>> outcome;
    spawnGuarded(
        networkContext(),
        [&]() -> asio::awaitable<void> {
          co_await asio::post(networkContext(), asio::use_awaitable);
          c.body();
          outcome.set_value(std::nullopt);
        },
        [&](const Error& e) {
          EXPECT_TRUE(onNetworkThread());
          outcome.set_value(e.message());
        });
    auto got = outcome.get_future();
    ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(got.get(), c.error);
    auto sibling = siblingDone.get_future();
    EXPECT_EQ(sibling.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(runOnNetwork([] { return 7; }), 7);  // the thread still runs
  }
}

}  // namespace
}  // namespace vardel
