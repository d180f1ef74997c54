// The run's record of what it has done: each step by name with its undo,
// in order, and when it began and ended (its Timeline). Unwinding undoes the
// newest first, so every way out (a failure, a cancel, an attempt's end
// before a reconnection) takes back exactly what was made, and an observer
// sees the same names both ways.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/run/platform.h"
#include "core/run/run.h"
#include "core/run/timeline.h"

namespace vardel::run {

class StepList {
 public:
  StepList(StepFunc observer, Clock::time_point origin) : observer_(std::move(observer)), timeline_(origin) {}
  ~StepList() { unwindTo(0); }
  StepList(const StepList&) = delete;
  StepList& operator=(const StepList&) = delete;

  // The step's work starts now (for the timeline only).
  void begin(std::string_view name, Clock::time_point at = Clock::now()) { timeline_.begin(name, at); }
  // Records a step that is done (ended at `at`); `undo` may be empty for a
  // step that leaves nothing to take back.
  void done(std::string_view name, Undo undo = nullptr, Clock::time_point at = Clock::now()) {
    timeline_.end(name, at);
    steps_.push_back({std::string(name), std::move(undo), next_++});
    if (observer_) observer_(name, false);
  }
  // Makes the change and records the step, or passes its error on.
  template <class Change>
  Status add(std::string_view name, Change&& change) {
    begin(name);
    Result<Undo> made = change();
    if (!made) return fail(made.error());
    done(name, std::move(*made));
    return {};
  }
  // Undoes the newest step called `name` now, ahead of its turn.
  void undoNow(std::string_view name) {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
      if (it->name != name) continue;
      auto step = std::move(*it);
      steps_.erase(std::next(it).base());
      undo(step);
      return;
    }
  }
  // Where the list stands now, for unwindTo; a step undone early does not
  // move it.
  std::uint64_t mark() const { return next_; }
  const Timeline& timeline() const { return timeline_; }
  Timeline& timeline() { return timeline_; }
  // Undoes the steps recorded since `mark`, newest first.
  void unwindTo(std::uint64_t mark) {
    while (!steps_.empty() && steps_.back().seq >= mark) {
      auto step = std::move(steps_.back());
      steps_.pop_back();
      undo(step);
    }
  }

 private:
  struct Step {
    std::string name;
    Undo undo;
    std::uint64_t seq;  // in the order done
  };
  void undo(Step& step) {
    if (step.undo) step.undo();
    if (observer_) observer_(step.name, true);
  }

  StepFunc observer_;
  Timeline timeline_;
  std::vector<Step> steps_;
  std::uint64_t next_ = 0;
};

}  // namespace vardel::run
