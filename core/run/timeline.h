// When each step of the run began and ended, from the run's start: what
// `vardel-linux connect --timeline` prints and the desktop program's
// diagnostics show at "Подключено", to tell our own steps from the wait for
// the overlay's first tunnel.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"

namespace vardel::run {

// The heading the hosts show above the timeline's lines.
inline constexpr std::string_view kTimelineHeading = "Шаги подключения, мс (начало, длительность, шаг):";

class Timeline {
 public:
  explicit Timeline(Clock::time_point origin) : origin_(origin) {}

  void begin(std::string_view name, Clock::time_point at = Clock::now());
  // Ends the newest unended entry called `name`; one of no length when
  // none began (a step that is only a mark).
  void end(std::string_view name, Clock::time_point at = Clock::now());
  // Where the record stands, and back there: each attempt keeps only its
  // own entries after the lasting ones.
  std::size_t mark() const;
  void rewind(std::size_t mark);
  // One line per entry in the order begun: the offset from the origin and
  // the duration in ms, right-aligned, then the name; an unended entry has
  // "-" for its duration.
  std::string text() const;

 private:
  struct Entry {
    std::string name;
    Clock::time_point began;
    Clock::time_point ended;
    bool open = true;
  };
  const Clock::time_point origin_;
  mutable std::mutex mu_;  // the run's thread writes, a status reader may read
  std::vector<Entry> entries_;
};

}  // namespace vardel::run
