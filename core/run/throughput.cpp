/*
 * Turns running byte totals into average rates, and rates, sizes and peer states into Russian
 * text. Samples go into RateMeter in time order, and the rate is the growth between the oldest
 * kept sample and the newest. Nothing here takes a lock, so a meter shared between threads needs
 * the caller's own.
 */
#include "core/run/throughput.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace vardel::run {

namespace {

// A value in its unit: one decimal below 10, else whole; the next unit from
// 1000 on, so that a figure never has four digits.
std::string amount(double value, std::string_view suffix) {
  static constexpr std::array<std::string_view, 4> kUnits = {"Б", "КБ", "МБ", "ГБ"};
  std::size_t unit = 0;
  if (value < 0) value = 0;
  for (;;) {
    // The figure as it will be printed, so 999,96 КБ becomes 1,0 МБ.
    const bool whole = unit == 0 || value >= 9.95;
    // Rounding comes before the unit check: 1000 bytes becomes 0.98 КБ and prints as "1,0 КБ",
    // while 999 stays "999 Б". From 9.95 one decimal would give "10,0", hence the whole number.
    const double shown = whole ? std::round(value) : std::round(value * 10) / 10;
    if (shown >= 1000 && unit + 1 < kUnits.size()) {
      value /= 1024;
      ++unit;
      continue;
    }
    std::string number = whole ? fmt::format("{:.0f}", shown) : fmt::format("{:.1f}", shown);
    std::replace(number.begin(), number.end(), '.', ',');
    return fmt::format("{} {}{}", number, kUnits[unit], suffix);
  }
}

}  // namespace

std::string formatBytes(std::uint64_t bytes) { return amount(static_cast<double>(bytes), ""); }

std::string formatRate(double bytesPerSecond) { return amount(bytesPerSecond, "/с"); }

std::string formatRtt(std::chrono::microseconds rtt) {
  if (rtt.count() <= 0) return "—";
  const double ms = rtt.count() / 1000.0;
  // The limit matches the one in amount: 9940 µs gives "9,9", 9960 µs gives "10".
  std::string number = ms < 9.95 ? fmt::format("{:.1f}", ms) : fmt::format("{:.0f}", ms);
  std::replace(number.begin(), number.end(), '.', ',');
  return number + " мс";
}

void RateMeter::add(Clock::time_point at, std::uint64_t downloaded, std::uint64_t uploaded) {
  if (!samples_.empty()) {
    const Sample& last = samples_.back();
    // Either total going back drops both histories, as the unsigned subtraction in rates would
    // wrap to a huge figure.
    if (downloaded < last.down || uploaded < last.up || at < last.at) samples_.clear();
  }
  // With a 3 s window and samples at 0 to 4 s, the one at 0 goes and 1 s becomes the base. The
  // newest two stay however far apart, so sparse sampling still gives a rate.
  samples_.push_back({at, downloaded, uploaded});
  // Keep the newest sample at or before the window's start as the base.
  while (samples_.size() > 2 && samples_[1].at <= at - window_) samples_.pop_front();
}

Rates RateMeter::rates() const {
  if (samples_.size() < 2) return {};
  const Sample& first = samples_.front();
  const Sample& last = samples_.back();
  const double seconds = std::chrono::duration<double>(last.at - first.at).count();
  // Two samples may carry the same time, which would divide by zero.
  if (seconds <= 0) return {};
  return {(last.down - first.down) / seconds, (last.up - first.up) / seconds};
}

// A peer leaving the list can lower these sums, which RateMeter::add takes as a fresh start.
LinkTotals linkTotals(const std::vector<PeerTraffic>& peers) {
  LinkTotals t;
  for (const auto& p : peers) {
    t.received += p.received;
    t.sent += p.sent;
  }
  return t;
}

std::string throughputLine(const Rates& rates, const std::vector<PeerTraffic>& peers) {
  const auto up = std::count_if(peers.begin(), peers.end(), [](const PeerTraffic& p) { return p.up; });
  return fmt::format("↓ {}  ↑ {}  ·  пиры {} из {}", formatRate(rates.down), formatRate(rates.up), up,
                     peers.size());
}

std::string peerLine(const PeerTraffic& peer) {
  if (!peer.up) return peer.uri + "  не подключён";
  return fmt::format("{}  подключён  RTT {}  ↓ {}  ↑ {}", peer.uri, formatRtt(peer.rtt), formatBytes(peer.received),
                     formatBytes(peer.sent));
}

std::string peerLines(const std::vector<PeerTraffic>& peers) {
  if (peers.empty()) return "нет пиров";
  std::string text;
  for (const auto& p : peers) {
    if (!text.empty()) text += '\n';
    text += peerLine(p);
  }
  return text;
}

}  // namespace vardel::run
