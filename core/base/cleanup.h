// A clean-up stack: each acquisition registers its release right after it
// succeeds, and every way out of the scope runs the releases in reverse
// order. `dismiss` keeps the resources when the step succeeded and hands them
// on.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace vardel {

class Cleanup {
 public:
  Cleanup() = default;
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  ~Cleanup() { run(); }

  void add(std::function<void()> fn) { fns_.push_back(std::move(fn)); }
  void dismiss() { fns_.clear(); }
  // Runs and forgets every registered clean-up, newest first.
  void run() {
    while (!fns_.empty()) {
      auto fn = std::move(fns_.back());
      fns_.pop_back();
      if (fn) fn();
    }
  }

 private:
  std::vector<std::function<void()>> fns_;
};

}  // namespace vardel
