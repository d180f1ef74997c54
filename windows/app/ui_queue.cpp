/*
 * Passes tasks in order from posting threads to the draining one, with the entries, the report
 * count and the wake-up flag guarded by one mutex.
 */
#include "windows/app/ui_queue.h"

#include <algorithm>

namespace vardel::app {

void UiQueue::post(Task task, Kind kind) {
  std::lock_guard lock(mu_);
  if (!open_) return;
  if (kind == Kind::Report) {
    if (reports_ == capacity_) {
      auto oldest = std::find_if(entries_.begin(), entries_.end(),
                                 [](const Entry& e) { return e.kind == Kind::Report; });
      entries_.erase(oldest);
      --reports_;
    }
    ++reports_;
  }
  entries_.push_back({std::move(task), kind});
  // A failed wake leaves the flag false, so the next post asks again.
  if (!wakePending_) wakePending_ = wake_();
}

std::optional<UiQueue::Task> UiQueue::take() {
  std::lock_guard lock(mu_);
  if (entries_.empty()) {
    // Only finding the queue empty lets post wake again, so the drainer must call take until it
    // returns nothing.
    wakePending_ = false;
    return std::nullopt;
  }
  Entry e = std::move(entries_.front());
  entries_.pop_front();
  if (e.kind == Kind::Report) --reports_;
  return std::move(e.task);
}

void UiQueue::close() {
  std::lock_guard lock(mu_);
  open_ = false;
  entries_.clear();
  reports_ = 0;
}

std::size_t UiQueue::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

bool UiQueue::holdsFinal() const {
  std::lock_guard lock(mu_);
  return std::any_of(entries_.begin(), entries_.end(), [](const Entry& e) { return e.kind == Kind::Final; });
}

}  // namespace vardel::app
