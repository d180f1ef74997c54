// Helpers shared by the protocol tests: dial functions for loopback
// servers and through a CONNECT proxy, cancelling at a chosen point, and
// short checks on results.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/dial.h"
#include "core/protocol/connect.h"
#include "core/protocol/tcp_stream.h"
#include "tests/support/endpoints.h"
#include "tests/support/eventually.h"

namespace vardel::testing {

template <class T>
std::string errorOf(const Result<T>& r) {
  return r ? "<no error>" : r.error().message();
}
template <class T>
bool failedWith(const Result<T>& r, ErrorKind kind) {
  return !r && r.error().has(kind);
}

// Dials 127.0.0.1 at the asked port whatever host was asked for, and keeps
// the destinations ("host:port") it was given.
struct LoopbackDialer {
  std::shared_ptr<std::vector<std::string>> addresses = std::make_shared<std::vector<std::string>>();
  std::size_t count() const { return addresses->size(); }
  DialFunc dial() const {
    return [addresses = addresses](ContextPtr ctx, Destination to) {
      addresses->push_back(to.text());
      return protocol::DialTcp(std::move(ctx), Destination("127.0.0.1", to.port()));
    };
  }
};

// A dial function that tunnels every connection through `proxy` with
// Connect over `dial`. Not a coroutine itself: Connect's parameters are
// copied into its frame, so the awaitable does not depend on this closure.
inline DialFunc connectDialer(EndpointDialFunc dial, std::string_view proxy) {
  return [dial = std::move(dial), proxy = endpoint(proxy)](ContextPtr ctx, Destination to) {
    return protocol::Connect(std::move(ctx), dial, proxy, std::move(to));
  };
}

// Cancels `ctx` from a thread of its own, as closing a session does, once
// `reached` holds. The check runs on `executor`'s thread, where the test's
// servers keep their state.
inline std::thread cancelWhen(asio::any_io_executor executor, ContextPtr ctx, std::function<bool()> reached) {
  return std::thread([executor, ctx, reached = std::move(reached)] {
    EXPECT_TRUE(eventually([&] {
      std::packaged_task<bool()> check(reached);
      auto result = check.get_future();
      asio::post(executor, [&check] { check(); });
      return result.get();
    }));
    ctx->cancel();
  });
}

}  // namespace vardel::testing
