// The run's timeline as text: offsets and lengths from the origin, in the
// order begun, overlapping steps, marks, unfinished steps, and the rewind of
// an attempt's entries.
#include "core/run/timeline.h"

#include <gtest/gtest.h>

namespace vardel::run {
namespace {

using namespace std::chrono_literals;

TEST(Timeline, LinesInTheOrderBegun) {
  const auto t0 = Clock::now();
  struct Event {
    bool begin;
    const char* name;
    Clock::duration at;
  };
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::string text;
  } cases[] = {
      {"one after another",
       {{true, "block outside", 0ms}, {false, "block outside", 31ms}, {true, "session", 31ms}, {false, "session", 80ms}},
       "     0     31  block outside\n    31     49  session\n"},
      // The probe runs aside while the adapter is made: it is listed where it
      // began, with its own length.
      {"overlapping",
       {{true, "probe", 100ms},
        {true, "adapter", 101ms},
        {false, "adapter", 103ms},
        {false, "probe", 1250ms},
        {true, "attach", 1251ms},
        {false, "attach", 1251ms}},
       "   100   1150  probe\n   101      2  adapter\n  1251      0  attach\n"},
      {"a mark without a beginning", {{false, "Подключено", 1300ms}}, "  1300      0  Подключено\n"},
      {"not ended yet", {{true, "probe", 5ms}}, "     5      -  probe\n"},
      // The same name twice (a step of each attempt) ends the newest one.
      {"the newest of a name ends",
       {{true, "probe", 0ms}, {false, "probe", 10ms}, {true, "probe", 20ms}, {false, "probe", 50ms}},
       "     0     10  probe\n    20     30  probe\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Timeline timeline(t0);
    for (const auto& e : c.events) {
      if (e.begin) {
        timeline.begin(e.name, t0 + e.at);
      } else {
        timeline.end(e.name, t0 + e.at);
      }
    }
    EXPECT_EQ(timeline.text(), c.text);
  }
}

TEST(Timeline, RewindKeepsWhatCameBeforeTheMark) {
  const auto t0 = Clock::now();
  Timeline timeline(t0);
  timeline.begin("watch network", t0);
  timeline.end("watch network", t0 + 1ms);
  const auto lasting = timeline.mark();
  timeline.begin("session", t0 + 2ms);
  timeline.end("session", t0 + 40ms);
  timeline.rewind(lasting);
  timeline.begin("session", t0 + 3000ms);
  EXPECT_EQ(timeline.text(), "     0      1  watch network\n  3000      -  session\n");
  timeline.rewind(timeline.mark() + 5);  // past the end: nothing to drop
  EXPECT_EQ(timeline.text(), "     0      1  watch network\n  3000      -  session\n");
}

}  // namespace
}  // namespace vardel::run
