// The notification-area icon and the settings window: the program that
// stays running. The icon shows the connection's state with the status
// line as its tooltip; its menu connects, disconnects, chooses a profile,
// shows the window and ends the program. Interface thread only.
#pragma once

#include <windows.h>

#include <string>

#include "core/run/run.h"

namespace vardel::app {

inline constexpr UINT kTrayMessage = WM_APP + 2;
// The main window's own commands for the settings window and the connect
// at start.
inline constexpr WORD kSettingsCommand = 905, kConnectAtStartCommand = 906;

inline HWND settingsWindow = nullptr;  // 0 while closed

// The icon: added at start and again when Explorer restarts; removed when
// the main window goes.
void trayAdd();
void trayRemove();
// The icon and tooltip from the connection state, after any change of it.
void trayRefresh();

// The connection's events, for the notices of drops the user did not cause.
void trayRunStarted();
void trayReport(const run::StatusReport& report);
void trayRunEnded(bool failed);

// Shows and activates the main window.
void showMain();

// The main window's messages for the icon, its menu, minimising and the
// settings; true when handled, with the result in `result`.
bool trayHandles(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);

// settings_windows.cpp
void showSettings();
LRESULT CALLBACK settingsProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace vardel::app
