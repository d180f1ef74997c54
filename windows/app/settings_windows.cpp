// The settings window: the program's four switches, each saved as soon as
// it changes. Owned by the main window and placed beside it, like the
// add-profile and log windows.
#include <windows.h>

#include "core/profile/profile.h"
#include "windows/app/autostart_windows.h"
#include "windows/app/main_windows.h"
#include "windows/app/tray_windows.h"
#include "windows/app/winapi_windows.h"

namespace vardel::app {

namespace {

constexpr DWORD kCheckStyle = WS_TABSTOP | BS_AUTOCHECKBOX;  // 0x00010003
constexpr DWORD kLabelStyle = SS_NOTIFY | SS_CENTERIMAGE;    // 0x00000300
constexpr DWORD kCloseStyle = WS_TABSTOP | BS_DEFPUSHBUTTON; // 0x00010001
constexpr int kFirstCheck = 401, kFirstLabel = 411;

struct Switch {
  const char* label;
  bool profile::Settings::*value;
};

// In the window's order; the check box of entry i is kFirstCheck + i.
constexpr Switch kSwitches[] = {
    {"Разрешить доступ к локальной сети", &profile::Settings::AllowLan},
    {"Сворачивать в область уведомлений", &profile::Settings::MinimizeToTray},
    {"Запускать при входе в Windows", &profile::Settings::StartAtLogon},
    {"Подключаться при запуске", &profile::Settings::ConnectAtStart},
};
constexpr int kSwitchCount = static_cast<int>(std::size(kSwitches));

std::wstring schtasks() {
  const auto& hook = startupHooks().schtasks;
  return hook.empty() ? systemSchtasks() : hook;
}

HWND checkBox(int index) { return GetDlgItem(settingsWindow, kFirstCheck + index); }

void setCheck(int index, bool on) {
  SendMessageW(checkBox(index), BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0);
}

// The scheduled task follows the switch. Turning it on must make the task,
// or the switch stays off; turning it off always goes through (the task may
// already be gone), and a task that cannot be deleted is reported.
bool followTask(bool on) {
  if (on) {
    if (auto made = createTask(schtasks(), thisProgram(), startupHooks().taskFolder); !made) {
      alert(settingsWindow, "Не удалось включить запуск при входе в Windows: " + made.error().message());
      return false;
    }
    return true;
  }
  if (auto deleted = deleteTask(schtasks()); !deleted) {
    alert(settingsWindow, "Не удалось удалить задачу «Vardel» из планировщика: " + deleted.error().message());
  }
  return true;
}

void changed(int index) {
  const Switch& entry = kSwitches[index];
  const bool on = SendMessageW(checkBox(index), BM_GETCHECK, 0, 0) == BST_CHECKED;
  if (store.Options.*entry.value == on) return;
  const bool task = entry.value == &profile::Settings::StartAtLogon;
  if (task && !followTask(on)) {
    setCheck(index, !on);
    return;
  }
  const profile::Store before = store;
  store.Options.*entry.value = on;
  if (!saveStore()) {
    store = before;
    setCheck(index, !on);
    // The task goes back to what the file still says.
    if (task && on) deleteTask(schtasks());
  }
}

void eraseBackground(HWND window, WPARAM wParam) {
  RECT client;
  GetClientRect(window, &client);
  fill(reinterpret_cast<HDC>(wParam), client.left, client.top, client.right, client.bottom, backgroundColor);
}

}  // namespace

void showSettings() {
  if (settingsWindow) {
    SetForegroundWindow(settingsWindow);
    return;
  }
  settingsWindow = framedWindow(L"Vardel.Settings", "Настройки", kSettingsWidth, kSettingsHeight, mainWindow);
  // A check box of the system's own size and a label beside it: a themed
  // check box draws its text in the theme's colour, which the dark
  // background would hide.
  for (int i = 0; i < kSwitchCount; ++i) {
    const int y = 28 + 50 * i;
    control(settingsWindow, L"BUTTON", "", kCheckStyle, 28, y + 3, 22, 22, static_cast<UINT_PTR>(kFirstCheck + i));
    control(settingsWindow, L"STATIC", kSwitches[i].label, kLabelStyle, 62, y, 370, 28,
            static_cast<UINT_PTR>(kFirstLabel + i));
    setCheck(i, store.Options.*kSwitches[i].value);
  }
  control(settingsWindow, L"BUTTON", "Закрыть", kCloseStyle, 239, 228, 193, 40, IDCANCEL);
  ShowWindow(settingsWindow, SW_SHOWNORMAL);
  SetFocus(checkBox(0));
}

LRESULT CALLBACK settingsProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CLOSE:
      DestroyWindow(window);
      // The keys go back to the main window, as after the add-profile window.
      if (IsWindowVisible(mainWindow)) SetForegroundWindow(mainWindow);
      return 0;
    case WM_DESTROY:
      settingsWindow = nullptr;
      return 0;
    case WM_ERASEBKGND:
      eraseBackground(window, wParam);
      return 1;
    case WM_COMMAND: {
      const int id = LOWORD(wParam);
      if (id == IDCANCEL || id == IDOK) {
        SendMessageW(window, WM_CLOSE, 0, 0);
      } else if (id >= kFirstCheck && id < kFirstCheck + kSwitchCount && HIWORD(wParam) == BN_CLICKED) {
        changed(id - kFirstCheck);
      } else if (id >= kFirstLabel && id < kFirstLabel + kSwitchCount && HIWORD(wParam) == STN_CLICKED) {
        // A click on the label acts as one on its box.
        SendMessageW(checkBox(id - kFirstLabel), BM_CLICK, 0, 0);
      }
      return 0;
    }
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
      SetTextColor(reinterpret_cast<HDC>(wParam), textColor);
      SetBkColor(reinterpret_cast<HDC>(wParam), backgroundColor);
      return reinterpret_cast<LRESULT>(backgroundBrush);
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace vardel::app
