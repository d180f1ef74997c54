#include "windows/app/live_windows.h"

#include "core/run/throughput.h"
#include "windows/app/live_text.h"
#include "windows/app/main_windows.h"
#include "windows/app/winapi_windows.h"

namespace vardel::app {

namespace {

// The line's box under the status line, in design units.
constexpr int kLineX = 25, kLineY = 166, kLineWidth = 410, kLineHeight = 20;

run::TrafficFunc reader;   // the connected session's traffic; empty otherwise
run::RateMeter meter;
bool ticking = false;
std::string throughput;    // the line while connected
std::string section;       // the log window's peers section
std::string reason;        // the first line of the last failed run's error

void stopReading() {
  if (ticking) KillTimer(mainWindow, kLiveTimer);
  ticking = false;
  reader = nullptr;
  meter.clear();
  throughput.clear();
  section.clear();
}

int textWidth(HDC dc, std::string_view text) {
  const std::wstring w = wide(text);
  SIZE size{};
  GetTextExtentPoint32W(dc, w.c_str(), static_cast<int>(w.size()), &size);
  return size.cx;
}

}  // namespace

void liveStarted() {
  stopReading();
  reason.clear();
}

void liveReport(const run::StatusReport& report) {
  if (!report.Connected || !report.TrafficNow) {
    // Connecting again (or not yet): the figures of a session gone would mislead.
    if (ticking || !throughput.empty()) {
      stopReading();
      updateLog();
    }
    return;
  }
  reader = report.TrafficNow;
  if (!ticking) {
    ticking = SetTimer(mainWindow, kLiveTimer, 1000, nullptr) != 0;
    liveTick();  // the line shows at once; the rates from the next second
  }
}

void liveEnded(std::string_view failure) {
  stopReading();
  reason = std::string(firstLine(failure));
  updateLog();
  InvalidateRect(mainWindow, nullptr, FALSE);
}

void liveTick() {
  if (!reader) return;
  if (!connected) {  // the user asked to stop: the figures go at once
    stopReading();
    updateLog();
    InvalidateRect(mainWindow, nullptr, FALSE);
    return;
  }
  const run::Traffic traffic = reader();
  const auto totals = run::linkTotals(traffic.peers);
  meter.add(Clock::now(), totals.received, totals.sent);
  throughput = run::throughputLine(meter.rates(), traffic.peers);
  section = "Трафик: " + throughput + "\n" + std::string(run::kPeersHeading) + "\n" + run::peerLines(traffic.peers);
  updateLog();
  RECT box{S(kLineX), S(kLineY), S(kLineX + kLineWidth), S(kLineY + kLineHeight)};
  InvalidateRect(mainWindow, &box, FALSE);
}

void paintLive(HDC dc) {
  if (connected && !throughput.empty()) {
    drawText(dc, throughput, kLineX, kLineY, kLineWidth, kLineHeight, smallFont, mutedColor, kDrawFlags);
  } else if (!busy && !reason.empty()) {
    HGDIOBJ old = SelectObject(dc, smallFont);
    const std::string shown =
        fitWithEllipsis(reason, S(kLineWidth), [dc](std::string_view text) { return textWidth(dc, text); });
    SelectObject(dc, old);
    drawText(dc, shown, kLineX, kLineY, kLineWidth, kLineHeight, smallFont, mutedColor, kDrawFlags);
  }
}

bool onFailureReason(double x, double y) {
  return !busy && !reason.empty() && x >= kLineX && x < kLineX + kLineWidth && y >= kLineY - 2 &&
         y < kLineY + kLineHeight;
}

const std::string& livePeersSection() { return section; }

}  // namespace vardel::app
