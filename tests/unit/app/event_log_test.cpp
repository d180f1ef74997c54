// The event log's lines and the connection-log window's text.
#include "windows/app/event_log.h"

#include <gtest/gtest.h>

namespace vardel::app {
namespace {

// Adds entries to a fresh EventLog in each test and compares the results byte for byte. The log is
// expected to keep formatted lines, and logContent to join them with CRLF and append the optional
// parts. withCrLf is also checked alone, through a table of inputs.
TEST(EventLog, LinesCarryTheTimeAndKeepTheNewest100) {
  EventLog log;
  log.add(7, 5, 9, "Vardel 0.1.1 · Windows");
  EXPECT_EQ(log.lines().front(), "07:05:09  Vardel 0.1.1 · Windows");
  // With the first line this makes 150 entries; dropping the oldest 50 leaves events 50 to 149.
  for (int i = 1; i < 150; ++i) log.add(23, 59, 0, "event " + std::to_string(i));
  ASSERT_EQ(log.lines().size(), 100u);
  EXPECT_EQ(log.lines().front(), "23:59:00  event 50");
  EXPECT_EQ(log.lines().back(), "23:59:00  event 149");
}

// Only a \n without a \r before it gains one, so text that already has CRLF is not doubled, and a
// lone \r stays.
TEST(EventLog, LineBreaksBecomeCrLfOnce) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"a", "a"},
      {"a\nb", "a\r\nb"},
      {"a\r\nb", "a\r\nb"},
      {"a\r\n\r\nb\n", "a\r\n\r\nb\r\n"},
      {"a\rb", "a\rb"},
      {"\n\n", "\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(withCrLf(c.in), c.want) << c.in;
}

TEST(EventLog, WindowText) {
  EventLog log;
  log.add(10, 0, 0, "Vardel 0.1.1 · Windows");
  // Empty diagnostics add neither a heading nor a trailing line break.
  EXPECT_EQ(logContent(log.lines(), ""), "10:00:00  Vardel 0.1.1 · Windows");

  log.add(10, 0, 1, "Подключение… VPS");
  log.add(10, 0, 2, "ошибка\r\nстрока два");
  EXPECT_EQ(logContent(log.lines(), "Встроенный адрес: 200::1\nОшибка: x"),
            "10:00:00  Vardel 0.1.1 · Windows\r\n10:00:01  Подключение… VPS\r\n10:00:02  ошибка\r\n"
            "строка два\r\n\r\nДиагностика VPN:\r\nВстроенный адрес: 200::1\r\nОшибка: x");
  // The blank line before the heading is kept even when there are no events.
  EXPECT_EQ(logContent({}, "d"), "\r\n\r\nДиагностика VPN:\r\nd");
}

// The peers' section sits between the events and the diagnostics, which
// keep their form; an empty section adds nothing.
TEST(EventLog, WindowTextWithASection) {
  EventLog log;
  log.add(10, 0, 0, "Подключено");
  EXPECT_EQ(logContent(log.lines(), "Пиры Yggdrasil:\nа\nб", "d"),
            "10:00:00  Подключено\r\n\r\nПиры Yggdrasil:\r\nа\r\nб\r\n\r\nДиагностика VPN:\r\nd");
  // Without diagnostics the text ends at the section, with no break after it.
  EXPECT_EQ(logContent(log.lines(), "Пиры Yggdrasil:", ""), "10:00:00  Подключено\r\n\r\nПиры Yggdrasil:");
  EXPECT_EQ(logContent(log.lines(), "", "d"), logContent(log.lines(), "d"));
}

}  // namespace
}  // namespace vardel::app
