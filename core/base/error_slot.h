// A queue of one error, for an end that another thread waits for: the first
// offer stays until it is taken, later ones are dropped. Offering never
// blocks.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "core/base/error.h"

namespace vardel {

class ErrorSlot {
 public:
  void offer(Error e) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mu_);
      if (error_) return;
      error_ = std::move(e);
      wake = wake_;
    }
    if (wake) wake();
  }
  std::optional<Error> take() {
    std::lock_guard lock(mu_);
    if (!error_) return std::nullopt;
    return std::exchange(error_, std::nullopt);
  }
  bool ready() const {
    std::lock_guard lock(mu_);
    return error_.has_value();
  }
  // `fn` runs on the offering thread after an error arrives, and at once
  // when one waits already.
  void onError(std::function<void()> fn) {
    bool now;
    {
      std::lock_guard lock(mu_);
      wake_ = fn;
      now = error_.has_value();
    }
    if (now && fn) fn();
  }

 private:
  mutable std::mutex mu_;
  std::optional<Error> error_;  // mu_
  std::function<void()> wake_;  // mu_
};

}  // namespace vardel
