// The main window's line under the status line: while connected, the
// throughput and the peers up ("↓ 2,4 МБ/с  ↑ 180 КБ/с  ·  пиры 2 из 3"),
// read once a second on the interface thread; after a failed run, the
// first line of its error in muted text, cut to the window's width, which
// opens the log window when clicked. The log window's peers section comes
// from here too.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "core/run/run.h"

namespace vardel::app {

inline constexpr UINT_PTR kLiveTimer = 0x4C56;  // WM_TIMER id of the once-a-second reading

// A run starts: the last failure's reason goes.
void liveStarted();
// Every status report that the window applies.
void liveReport(const run::StatusReport& report);
// The run ended; `failure` is the failed run's error, empty for a stop.
void liveEnded(std::string_view failure);
// WM_TIMER with kLiveTimer.
void liveTick();
// Draws the line (when there is one) into the main window's paint buffer.
void paintLive(HDC dc);
// A press at design point (x, y) lands on the failure reason.
bool onFailureReason(double x, double y);
// The log window's section: the throughput and the overlay node's peers,
// empty while not connected.
const std::string& livePeersSection();

}  // namespace vardel::app
