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
#include <thread>
#include <vector>

#include "core/base/dial.h"
#include "core/protocol/connect.h"
#include "core/protocol/tcp_stream.h"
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
// the addresses it was given.
struct LoopbackDialer {
  std::shared_ptr<std::vector<std::string>> addresses = std::make_shared<std::vector<std::string>>();
  std::size_t count() const { return addresses->size(); }
  DialFunc dial() const {
    return [addresses = addresses](ContextPtr ctx, std::string network, std::string address) {
      addresses->push_back(address);
      auto split = splitHostPort(address);
      std::string target = split ? "127.0.0.1:" + split->port : address;
      return protocol::DialTcp(std::move(ctx), std::move(network), std::move(target));
    };
  }
};

// A dial function that tunnels every connection through `proxy` with
// Connect over `dial`. Not a coroutine itself: Connect's parameters are
// copied into its frame, so the awaitable does not depend on this closure.
inline DialFunc connectDialer(DialFunc dial, std::string proxy) {
  return [dial = std::move(dial), proxy = std::move(proxy)](ContextPtr ctx, std::string, std::string address) {
    return protocol::Connect(std::move(ctx), dial, proxy, std::move(address));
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
