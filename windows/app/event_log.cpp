/*
 * Keeps the stamped lines and builds the text shown from them. logContent joins everything with
 * plain line feeds and passes the result through withCrLf once at the end, so lines, section and
 * diagnostics may arrive with either kind of break.
 */
#include "windows/app/event_log.h"

#include <cstdio>

namespace vardel::app {

void EventLog::add(int hour, int minute, int second, std::string_view text) {
  char stamp[16];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d  ", hour, minute, second);
  lines_.push_back(std::string(stamp) + std::string(text));
  while (lines_.size() > kLogLimit) lines_.pop_front();
}

std::string withCrLf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Dropped because the next turn writes the pair: "a\r\nb" and "a\nb" both become "a\r\nb". A
    // CR with no LF after it stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (text[i] == '\n') out += '\r';
    out += text[i];
  }
  return out;
}

std::string logContent(const std::deque<std::string>& lines, std::string_view diagnostics) {
  return logContent(lines, {}, diagnostics);
}

std::string logContent(const std::deque<std::string>& lines, std::string_view section, std::string_view diagnostics) {
  std::string text;
  for (const auto& line : lines) {
    // The address test keeps the break after an empty first line: "" and "x" give "\nx".
    if (!text.empty() || &line != &lines.front()) text += '\n';
    text += line;
  }
  if (!section.empty()) {
    text += "\n\n";
    text += section;
  }
  if (!diagnostics.empty()) {
    text += kDiagnosticsHeading;
    text += diagnostics;
  }
  return withCrLf(text);
}

}  // namespace vardel::app
