/*
 * Keeps named steps as intervals in one list under a mutex and prints them relative to a fixed
 * origin. begin() appends, end() closes an entry in place, and text() sorts a copy, so stored
 * order stays call order and the index from mark() remains valid for rewind().
 */
#include "core/run/timeline.h"

#include <algorithm>
#include <fmt/format.h>

namespace vardel::run {

namespace {
long long ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }
}  // namespace

void Timeline::begin(std::string_view name, Clock::time_point at) {
  std::lock_guard lock(mu_);
  entries_.push_back({std::string(name), at, at, true});
}

void Timeline::end(std::string_view name, Clock::time_point at) {
  std::lock_guard lock(mu_);
  const auto open = std::find_if(entries_.rbegin(), entries_.rend(),
                                 [&](const Entry& e) { return e.open && e.name == name; });
  if (open == entries_.rend()) {
    entries_.push_back({std::string(name), at, at, false});
    return;
  }
  // An end earlier than the start is clamped, so a duration is never negative: began 50 ms, ended
  // 40 ms gives 0.
  open->ended = std::max(at, open->began);
  open->open = false;
}

std::size_t Timeline::mark() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void Timeline::rewind(std::size_t mark) {
  std::lock_guard lock(mu_);
  // A mark at or past the end changes nothing; resize here can only shrink.
  if (mark < entries_.size()) entries_.resize(mark);
}

std::string Timeline::text() const {
  std::lock_guard lock(mu_);
  auto sorted = entries_;
  // Steps that overlap are begun from one thread in order; a mark made
  // later with an earlier time still sorts where it happened.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Entry& a, const Entry& b) { return a.began < b.began; });
  std::string out;
  for (const auto& e : sorted) {
    // An open entry has ended equal to began, which would otherwise print as a misleading 0.
    const auto took = e.open ? std::string("-") : std::to_string(ms(e.ended - e.began));
    out += fmt::format("{:>6} {:>6}  {}\n", ms(e.began - origin_), took, e.name);
  }
  return out;
}

}  // namespace vardel::run
