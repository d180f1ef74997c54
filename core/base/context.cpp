#include "core/base/context.h"

#include <thread>
#include <utility>
#include <vector>

namespace vardel {

namespace {

// One thread that ends contexts whose deadline passed.
class DeadlineThread {
 public:
  static DeadlineThread& instance() {
    static DeadlineThread t;
    return t;
  }
  void schedule(Clock::time_point when, std::weak_ptr<Context> ctx) {
    {
      std::lock_guard lock(mu_);
      queue_.emplace(when, std::move(ctx));
      if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    }
    cv_.notify_one();
  }
  ~DeadlineThread() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      auto ctx = first->second.lock();
      queue_.erase(first);
      if (!ctx) continue;
      lock.unlock();
      ctx->cancelWith(deadlineError());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Context>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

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
    DeadlineThread::instance().schedule(deadline, ctx);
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
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    err_ = std::move(reason);
    fns.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : fns) fn(*err_);
}

}  // namespace vardel
