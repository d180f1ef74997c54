// The end of a connection attempt as its components see it: the owner makes one
// signal, hands it to every component that can break on its own (the packet
// stacks, the adapter, the bypass refresher), and is woken once by the first
// report. Later reports are dropped: the first cause is the one the user is
// told, and one end means one reconnection.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/base/error.h"

namespace vardel {

class FailureSignal {
 public:
  // Keeps `e` if it is the first report and nothing silenced the signal,
  // then runs the wake-up on this thread. Never blocks on the owner.
  void report(Error e) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mu_);
      if (error_ || silenced_) return;
      error_ = std::move(e);
      wake = std::move(wake_);
    }
    if (wake) wake();
  }
  bool ready() const {
    std::lock_guard lock(mu_);
    return error_.has_value();
  }
  // The first report, kept for good.
  std::optional<Error> first() const {
    std::lock_guard lock(mu_);
    return error_;
  }
  // `fn` runs once, on the reporting thread, for the first report; at once
  // when there is one already.
  void onReport(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (!error_) {
        wake_ = std::move(fn);
        return;
      }
    }
    if (fn) fn();
  }
  // The owner ends the attempt itself: nothing reported from here on counts,
  // and the wake-up is dropped.
  void silence() {
    std::function<void()> drop;
    std::lock_guard lock(mu_);
    silenced_ = true;
    drop = std::move(wake_);
  }

 private:
  mutable std::mutex mu_;
  std::optional<Error> error_;   // mu_
  bool silenced_ = false;        // mu_
  std::function<void()> wake_;   // mu_
};
using FailureSignalPtr = std::shared_ptr<FailureSignal>;

// Where one component reports its end: the signal, and the name that
// leads the text ("TUN: read: ..."); empty for none.
struct FailureSink {
  FailureSignalPtr signal;
  std::string name;

  void report(const Error& e) const {
    if (signal) signal->report(name.empty() ? e : errorf("%s: %w", name, e));
  }
};

}  // namespace vardel
