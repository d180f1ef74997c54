// The main window, the connection control, the profile list and the event
// log: state and operations shared with the dialogs.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/profile/profile.h"
#include "core/run/run.h"
#include "vardel_version.h"
#include "windows/app/autostart_windows.h"
#include "windows/app/event_log.h"
#include "windows/app/ui_queue.h"

namespace vardel::app {

inline constexpr UINT kDrainMessage = WM_APP + 1;
inline constexpr std::string_view kTitle = "Vardel · " VARDEL_VERSION;
inline constexpr std::string_view kVersionLine = "Vardel " VARDEL_VERSION " · Windows";
inline constexpr std::string_view kNotConnected = "Не подключено";
inline constexpr std::string_view kConnecting = "Подключение…";
inline constexpr std::string_view kStopping = "Отключение…";
inline constexpr std::string_view kFailed = "Не удалось подключиться";
inline constexpr std::string_view kStopped = "Соединение остановлено";
inline constexpr std::string_view kSaveFailed = "Не удалось сохранить настройки: ";

// Connection control (interface thread).
inline bool connected = false;
inline bool closeAfterStop = false;
inline std::string statusText(kNotConnected);
inline std::function<void()> cancelRun;
UiQueue& uiQueue();

// Profiles and the event log (interface thread).
inline profile::Store store;
inline EventLog logLines;
inline std::string diagnostics;
inline std::string connectSteps;  // the run's timeline at "Подключено"

// Hands `fn` to the interface thread; callable from any thread.
void post(std::function<void()> fn, UiQueue::Kind kind = UiQueue::Kind::Report);

void record(std::string_view text);
void fillProfiles();
// The selected profile changed: a kept overlay node of other peers ends.
void selectionChanged();
bool saveStore();
void removeProfile();
void toggle();

// The program: start-up, the main window and the message loop; returns the
// process exit code. `autostart`: started at logon by the scheduled task,
// the window stays hidden behind the notification-area icon.
int runProgram(bool autostart = false);

// The relaunch as administrator carries this argument (and --autostart when
// this copy had it), so that a copy that comes back still unelevated (UAC
// off, a standard user) stops instead of relaunching again. The program
// ignores it once elevated.
inline constexpr const wchar_t* kRelaunchMarker = L"--elevated-relaunch";
inline constexpr std::string_view kElevationFailed = "Для виртуального адаптера нужны права администратора: ";
inline constexpr std::string_view kRelaunchStillUnelevated =
    "Для виртуального адаптера нужны права администратора: Windows запустила Vardel без них. Войдите как "
    "администратор или включите контроль учётных записей (UAC).";

// What a test build of the program may put in place of the system's
// answers at start-up, set before runProgram; the shipped program leaves
// them empty and nothing at run time sets them.
struct StartupHooks {
  std::function<bool()> elevated;    // the process token's elevation
  std::function<unsigned()> systemDpi;  // GetDpiForSystem
  std::wstring schtasks;                // full path of schtasks.exe; the system's when empty
  TaskFolder taskFolder;                // where the task's definition is written; the data folder when empty
};
StartupHooks& startupHooks();

// dialogs_windows.cpp
void showAdd();
void showLog();
void updateLog();
LRESULT CALLBACK addProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK logProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace vardel::app
