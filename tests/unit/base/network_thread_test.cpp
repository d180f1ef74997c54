// Tasks spawned on the network thread: an exception ends its own task and
// becomes an error; the thread and the other tasks go on.
#include "core/base/network_thread.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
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

// An operation whose start throws, as a stream's initiation would when it
// cannot allocate its handler.
auto operationThatCannotStart() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [](auto) { throw std::runtime_error("cannot start"); }, asio::use_awaitable);
}

TEST(SpawnGuarded, AnOperationThatCannotStartEndsItsOwnTaskOnly) {
  std::promise<std::string> outcome;
  auto cleanedUp = std::make_shared<std::atomic<bool>>(false);
  struct CleanUp {
    std::shared_ptr<std::atomic<bool>> done;
    ~CleanUp() { *done = true; }
  };
  spawnGuarded(
      networkContext(),
      [&, cleanedUp]() -> asio::awaitable<void> {
        CleanUp cleanUp{cleanedUp};
        co_await operationThatCannotStart();
        outcome.set_value("resumed");
      },
      [&](const Error& e) {
        EXPECT_TRUE(onNetworkThread());
        outcome.set_value(e.message());
      });
  auto got = outcome.get_future();
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(got.get(), "cannot start");
  EXPECT_TRUE(*cleanedUp);
  EXPECT_EQ(runOnNetwork([] { return 7; }), 7);  // the thread still runs

  // A task that ends normally afterwards hears nothing of it.
  std::promise<bool> quiet;
  spawnGuarded(
      networkContext(),
      [&]() -> asio::awaitable<void> {
        co_await asio::post(networkContext(), asio::use_awaitable);
        quiet.set_value(true);
      },
      [&](const Error&) { quiet.set_value(false); });
  EXPECT_TRUE(quiet.get_future().get());
}

}  // namespace
}  // namespace vardel
