// The cancellable context: a cancellation and deadline token handed to
// blocking work. Cancelling a context cancels its children; a child may add
// a deadline of its own, a timer on the network thread. Callbacks registered
// with onCancel run once, on the thread that cancels (the network thread for
// a deadline), and never under a lock of the context.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core/base/error.h"

namespace vardel {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using Clock = std::chrono::steady_clock;

// Unregisters a cancellation callback when destroyed.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::weak_ptr<Context> ctx, std::uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
  CancelRegistration(CancelRegistration&& o) noexcept { *this = std::move(o); }
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { reset(); }
  void reset();

 private:
  std::weak_ptr<Context> ctx_;
  std::uint64_t id_ = 0;
};

class Context : public std::enable_shared_from_this<Context> {
 public:
  struct Private {};
  explicit Context(Private) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // A new root context: no parent, no deadline.
  static ContextPtr make();
  // A child, cancelled with its parent.
  static ContextPtr child(const ContextPtr& parent);
  // A child that is also cancelled with the deadline error at `deadline`
  // (or its parent's earlier deadline).
  static ContextPtr withDeadline(const ContextPtr& parent, Clock::time_point deadline);
  static ContextPtr withTimeout(const ContextPtr& parent, Clock::duration timeout) {
    return withDeadline(parent, Clock::now() + timeout);
  }

  void cancel() { cancelWith(cancelledError()); }
  bool done() const;
  // The reason the context ended, or nothing while it runs.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const { return deadline_; }
  // Waits until the context ends or `timeout` passes; true when it ended.
  bool waitFor(Clock::duration timeout) const;
  void wait() const;

  // Runs fn(reason) once when the context ends: at once (on this thread)
  // when it already has. Keep the registration to stay subscribed.
  [[nodiscard]] CancelRegistration onCancel(std::function<void(const Error&)> fn);

  void cancelWith(Error reason);

  // Deadline timers armed on the network thread and not yet fired or
  // cancelled, all contexts together.
  static std::size_t pendingTimers();

  ~Context();

 private:
  friend class CancelRegistration;
  struct TimerSlot;
  void unregister(std::uint64_t id);
  void armTimer(Clock::time_point deadline);
  void releaseTimer(std::shared_ptr<TimerSlot> slot);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<Error> err_;                                          // mu_
  std::map<std::uint64_t, std::function<void(const Error&)>> callbacks_;  // mu_
  std::uint64_t nextId_ = 1;                                          // mu_
  std::optional<Clock::time_point> deadline_;                         // set once
  CancelRegistration parentLink_;                                     // set once
  std::shared_ptr<TimerSlot> timer_;                                  // mu_; until it ends
};

}  // namespace vardel
