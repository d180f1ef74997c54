#include "core/base/context.h"

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <utility>

#include "core/base/network_thread.h"

namespace vardel {

// The deadline's timer lives on the network thread: the slot is touched
// only there, and the timer belongs to its own wait handler, which holds
// the context weakly. So an ended or dropped context keeps nothing queued:
// releasing the slot cancels the wait, and the handler frees the timer.
struct Context::TimerSlot {
  std::weak_ptr<asio::steady_timer> timer;
  bool released = false;
};

namespace {
std::atomic<std::size_t> armedTimers{0};
}  // namespace

std::size_t Context::pendingTimers() { return armedTimers.load(); }

void Context::armTimer(Clock::time_point deadline) {
  auto slot = std::make_shared<TimerSlot>();
  timer_ = slot;
  std::weak_ptr<Context> weak = weak_from_this();
  postToNetwork([slot, weak, deadline] {
    if (slot->released) return;
    auto timer = std::make_shared<asio::steady_timer>(networkContext(), deadline);
    slot->timer = timer;
    ++armedTimers;
    timer->async_wait([timer, weak](boost::system::error_code ec) {
      --armedTimers;
      if (ec) return;
      if (auto ctx = weak.lock()) ctx->cancelWith(deadlineError());
    });
  });
}

void Context::releaseTimer(std::shared_ptr<TimerSlot> slot) {
  if (!slot) return;
  postToNetwork([slot = std::move(slot)] {
    slot->released = true;
    if (auto timer = slot->timer.lock()) timer->cancel();
  });
}

Context::~Context() { releaseTimer(std::move(timer_)); }

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    reset();
    ctx_ = std::move(o.ctx_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void CancelRegistration::reset() {
  if (auto ctx = ctx_.lock(); ctx && id_ != 0) ctx->unregister(id_);
  ctx_.reset();
  id_ = 0;
}

ContextPtr Context::make() { return std::make_shared<Context>(Private{}); }

ContextPtr Context::child(const ContextPtr& parent) {
  auto ctx = make();
  if (parent) {
    ctx->deadline_ = parent->deadline_;
    std::weak_ptr<Context> weak = ctx;
    ctx->parentLink_ = parent->onCancel([weak](const Error& why) {
      if (auto c = weak.lock()) c->cancelWith(why);
    });
  }
  return ctx;
}

ContextPtr Context::withDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  auto ctx = child(parent);
  if (ctx->deadline_ && *ctx->deadline_ <= deadline) return ctx;
  ctx->deadline_ = deadline;
  if (Clock::now() >= deadline) {
    ctx->cancelWith(deadlineError());
  } else {
    std::lock_guard lock(ctx->mu_);
    // A parent that ended meanwhile ended this one too: no timer then.
    if (!ctx->err_) ctx->armTimer(deadline);
  }
  return ctx;
}

bool Context::done() const {
  std::lock_guard lock(mu_);
  return err_.has_value();
}

std::optional<Error> Context::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool Context::waitFor(Clock::duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return err_.has_value(); });
}

void Context::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return err_.has_value(); });
}

CancelRegistration Context::onCancel(std::function<void(const Error&)> fn) {
  std::unique_lock lock(mu_);
  if (err_) {
    Error why = *err_;
    lock.unlock();
    fn(why);
    return {};
  }
  const auto id = nextId_++;
  callbacks_.emplace(id, std::move(fn));
  return CancelRegistration(weak_from_this(), id);
}

void Context::unregister(std::uint64_t id) {
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

void Context::cancelWith(Error reason) {
  std::map<std::uint64_t, std::function<void(const Error&)>> fns;
  std::shared_ptr<TimerSlot> timer;
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    err_ = std::move(reason);
    fns.swap(callbacks_);
    timer = std::move(timer_);
  }
  // Ended before its deadline (or by it): the timer goes at once.
  releaseTimer(std::move(timer));
  cv_.notify_all();
  for (auto& [id, fn] : fns) fn(*err_);
}

}  // namespace vardel
