#include "windows/app/live_text.h"

#include <vector>

namespace vardel::app {

std::string_view firstLine(std::string_view message) {
  const auto end = message.find_first_of("\r\n");
  return end == std::string_view::npos ? message : message.substr(0, end);
}

std::string fitWithEllipsis(std::string_view text, int width, const std::function<int(std::string_view)>& measure) {
  static constexpr std::string_view kEllipsis = "…";
  if (measure(text) <= width) return std::string(text);
  // Character starts (UTF-8 lead bytes); the cut keeps the most whole
  // characters that fit with the ellipsis, found by halving (the whole
  // text does not fit, so at most all but one).
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  const auto prefix = [&](std::size_t characters) { return text.substr(0, starts[characters]); };
  std::size_t lo = 0, hi = starts.empty() ? 0 : starts.size() - 1;
  while (lo < hi) {
    const std::size_t mid = (lo + hi + 1) / 2;
    if (measure(std::string(prefix(mid)) + std::string(kEllipsis)) <= width) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  std::string cut(starts.empty() ? std::string_view() : prefix(lo));
  // No space left hanging before the ellipsis.
  while (!cut.empty() && cut.back() == ' ') cut.pop_back();
  return cut + std::string(kEllipsis);
}

}  // namespace vardel::app
