// Waiting on a condition that another thread brings about, with a bound.
#pragma once

#include <chrono>
#include <thread>

namespace vardel::testing {

// True as soon as pred() holds; false when it still does not after `limit`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vardel::testing
