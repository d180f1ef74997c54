// The failure reason under the status line: its first line, cut to a width
// at a character boundary with a single "…".
#include "windows/app/live_text.h"

#include <gtest/gtest.h>

namespace vardel::app {
namespace {

TEST(FirstLine, UpToTheFirstBreak) {
  struct Case {
    std::string message, line;
  } cases[] = {
      {"", ""},
      {"не удалось скачать Wintun: нет сети", "не удалось скачать Wintun: нет сети"},
      {"прокси не ответил\n\nCONNECT attempts=1 ok=0", "прокси не ответил"},
      {"Windows: отказано\r\nещё", "Windows: отказано"},
      {"\nпосле пустой", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(firstLine(c.message), c.line) << c.message;
}

// Each character (code point) is one unit wide here, "…" too.
int characters(std::string_view text) {
  int n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

TEST(FitWithEllipsis, CutsAtCharactersWithOneEllipsis) {
  struct Case {
    std::string text;
    int width;
    std::string shown;
  } cases[] = {
      {"abc", 3, "abc"},                  // fits exactly
      {"abcd", 3, "ab…"},                 // the ellipsis takes a place
      {"не удалось скачать", 6, "не уд…"},  // two-byte letters stay whole
      {"не удалось", 4, "не…"},           // no space before the ellipsis
      {"ab", 1, "…"},                     // only the ellipsis fits
      {"ab", 0, "…"},                     // not even that: still marked as cut
      {"", 0, ""},
      {"a→b→c", 4, "a→b…"},               // three-byte characters
  };
  for (const auto& c : cases) EXPECT_EQ(fitWithEllipsis(c.text, c.width, characters), c.shown) << c.text;
}

}  // namespace
}  // namespace vardel::app
