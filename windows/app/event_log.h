// The event log: time-stamped lines, newest 100 kept, and the text the
// connection-log window shows (the lines, then the run's diagnostics), with
// Windows line breaks.
#pragma once

#include <deque>
#include <string>
#include <string_view>

namespace vardel::app {

inline constexpr std::size_t kLogLimit = 100;
inline constexpr std::string_view kDiagnosticsHeading = "\n\nДиагностика VPN:\n";

class EventLog {
 public:
  // Adds "HH:MM:SS  text"; the oldest lines go beyond the limit.
  void add(int hour, int minute, int second, std::string_view text);
  const std::deque<std::string>& lines() const { return lines_; }

 private:
  std::deque<std::string> lines_;
};

// Every line break as CR LF; breaks that were CR LF already stay single.
std::string withCrLf(std::string_view text);

// The log window's text: the lines joined by breaks, then, when there are
// diagnostics, the heading and the diagnostics; breaks as CR LF.
std::string logContent(const std::deque<std::string>& lines, std::string_view diagnostics);
// The same with a section between the lines and the diagnostics (the
// connection's peers while it runs), after an empty line; none when empty.
std::string logContent(const std::deque<std::string>& lines, std::string_view section, std::string_view diagnostics);

}  // namespace vardel::app
