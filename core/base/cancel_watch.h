// Ties a cancellable context to work on an Asio executor: when the context
// ends, `onCancel` runs on that executor (closing a stream, cancelling a
// resolver), until the watch is disarmed. Disarm it, or let it go out of
// scope, on the executor's thread: after that the action never runs, so it
// may refer to objects that die with the watching coroutine.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <memory>

#include "core/base/context.h"

namespace vardel {

class CancelWatch {
 public:
  CancelWatch() = default;
  CancelWatch(const ContextPtr& ctx, boost::asio::any_io_executor executor, std::function<void()> onCancel) {
    if (!ctx) return;
    shared_ = std::make_shared<Shared>();
    shared_->action = std::move(onCancel);
    registration_ = ctx->onCancel([shared = shared_, executor = std::move(executor)](const Error&) {
      boost::asio::post(executor, [shared] {
        if (!shared->armed) return;
        shared->armed = false;
        auto action = std::move(shared->action);
        if (action) action();
      });
    });
  }
  CancelWatch(CancelWatch&&) = default;
  CancelWatch& operator=(CancelWatch&& o) noexcept {
    disarm();
    shared_ = std::move(o.shared_);
    registration_ = std::move(o.registration_);
    return *this;
  }
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;
  ~CancelWatch() { disarm(); }

  void disarm() {
    registration_.reset();
    if (shared_) {
      shared_->armed = false;
      shared_->action = nullptr;
      shared_.reset();
    }
  }

 private:
  struct Shared {
    bool armed = true;
    std::function<void()> action;
  };
  std::shared_ptr<Shared> shared_;
  CancelRegistration registration_;
};

}  // namespace vardel
