// The one network thread. It runs an io_context that owns lwIP and every
// flow: relays, CONNECT handshakes, the HTTPS client. Other threads hand work
// to it with post or wait for it with runOnNetwork and blockOn below.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <future>
#include <type_traits>

#include "core/base/error.h"

namespace vardel {

namespace asio = boost::asio;

// Started on first use; lives until the process ends.
asio::io_context& networkContext();
bool onNetworkThread();

// Queues fn for the network thread (never inline). Once the thread has
// ended, at the process's exit, fn is dropped unrun.
void postToNetwork(std::function<void()> fn);

// Registers fn to run on the network thread before any other work of a
// subsystem that needs one-time set-up there (lwIP); runs it at most once per
// key. Blocks until it ran.
void initOnNetworkThread(const void* key, const std::function<void()>& fn);

// Runs fn on the network thread and waits for its result. Called on the
// network thread itself it runs fn inline.
template <class F>
auto runOnNetwork(F&& fn) -> std::invoke_result_t<F> {
  if (onNetworkThread()) return fn();
  using R = std::invoke_result_t<F>;
  std::packaged_task<R()> task(std::forward<F>(fn));
  auto fut = task.get_future();
  asio::post(networkContext(), [&task] { task(); });
  return fut.get();
}

namespace detail {
// What an operation's initiating function threw out of the network
// thread's run loop, kept there until the frames it abandoned are gone.
std::exception_ptr abandonedBy();

// Tells a task's handler when its frames are destroyed without its having
// ended: Boost 1.81 throws what an operation's initiating function throws
// out of the run loop instead of into the coroutine, and the coroutine is
// then destroyed without resuming.
struct AbandonWatch {
  std::shared_ptr<std::function<void(const Error&)>> report;
  bool ended = false;
  ~AbandonWatch() {
    if (ended || !*report) return;
    if (auto why = abandonedBy()) (*report)(fromException(why));
  }
};
}  // namespace detail

// Starts a task of its own on `where` (an executor or its context; the task
// is a function that makes the coroutine, or the coroutine itself): the one
// way flows are spawned. An exception that escapes the task ends that task
// only: with asio::detached it would be rethrown on the thread that runs
// the executor, and on the network thread that ends the process. It becomes
// an error for `onException`, which runs there and ends the task's flow.
// What an operation's initiating function throws reaches it too on the
// network thread (through its run loop, see NetworkThread).
template <class Where, class Task>
void spawnGuarded(Where&& where, Task&& task, std::function<void(const Error&)> onException) {
  auto report = std::make_shared<std::function<void(const Error&)>>(std::move(onException));
  asio::co_spawn(
      std::forward<Where>(where),
      [task = std::forward<Task>(task), report]() mutable -> asio::awaitable<void> {
        detail::AbandonWatch watch{report};
        try {
          if constexpr (std::is_invocable_v<std::decay_t<Task>&>) {
            co_await task();
          } else {
            co_await std::move(task);  // an awaitable already made
          }
        } catch (...) {
          watch.ended = true;
          throw;
        }
        watch.ended = true;
      },
      [report](std::exception_ptr e) {
        if (e && *report) (*report)(fromException(e));
      });
}

// Runs a coroutine on `executor` and waits for its result. Must not be
// called on a thread that runs that executor.
template <class Executor, class T>
T blockOn(const Executor& executor, asio::awaitable<T> op) {
  return asio::co_spawn(executor, std::move(op), asio::use_future).get();
}

// The same on the network thread.
template <class T>
T blockOn(asio::awaitable<T> op) {
  return blockOn(networkContext().get_executor(), std::move(op));
}

}  // namespace vardel
