/*
 * Keeps one notification-area icon in step with the connection and turns clicks on it into actions
 * on the main window. iconData builds the icon from the shared busy, connected and statusText, so
 * these must be up to date before trayRefresh or the run functions are called. Window messages
 * enter through trayHandles, which opens the menu, retries a failed add or passes a WM_COMMAND to
 * command(). Run events go through the DropWatch for a balloon, then refresh the icon. shown
 * guards the calls that change or delete it.
 */
#include "windows/app/tray_windows.h"

#include <shellapi.h>

#include <algorithm>
#include <array>

#include "windows/app/main_windows.h"
#include "windows/app/tray_state.h"
#include "windows/app/winapi_windows.h"

namespace vardel::app {

namespace {

constexpr UINT kIconId = 1;
constexpr UINT_PTR kRetryTimer = 77;
// At logon the program may start before the taskbar: the icon is tried
// again every 2 s for a minute, and on TaskbarCreated whenever it comes.
constexpr UINT kRetryMs = 2000;
constexpr int kRetries = 30;

bool shown = false;  // the icon is in the notification area
int retriesLeft = kRetries;
DropWatch drops;
std::array<HICON, 4> icons{};

UINT taskbarCreated() {
  static const UINT id = RegisterWindowMessageW(L"TaskbarCreated");
  return id;
}

// Resources 102 to 105 must lie in the order of TrayIcon: Connected is 2, so it loads 104. A
// loaded handle is kept; a failed load stays null and is tried again on the next call.
HICON iconOf(TrayIcon state) {
  const auto index = static_cast<std::size_t>(state);
  if (!icons[index]) {
    icons[index] = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(102 + index), IMAGE_ICON,
                                                 GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON),
                                                 LR_DEFAULTCOLOR));
  }
  return icons[index];
}

// Cuts text that does not fit and ends it with an ellipsis: with N = 128, 126 characters, the
// ellipsis and the closing NUL fill the field exactly.
template <std::size_t N>
void copyText(wchar_t (&field)[N], std::string_view text) {
  std::wstring value = wide(text);
  if (value.size() >= N) value = value.substr(0, N - 2) + L"…";
  std::fill(std::begin(field), std::end(field), L'\0');
  std::copy(value.begin(), value.end(), field);
}

NOTIFYICONDATAW iconData() {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = mainWindow;
  data.uID = kIconId;
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  data.uCallbackMessage = kTrayMessage;
  data.hIcon = iconOf(trayIcon(busy, connected, statusText == kFailed));
  copyText(data.szTip, statusText);
  return data;
}

void notify(Notice notice) {
  // Without an icon the notice is dropped, not kept for later.
  if (notice == Notice::None || !shown) return;
  NOTIFYICONDATAW data = iconData();
  // Only the balloon is applied here; the callers refresh icon and tooltip right after.
  data.uFlags = NIF_INFO;
  switch (notice) {
    case Notice::Dropped:
      copyText(data.szInfoTitle, "Соединение прервано");
      copyText(data.szInfo, "Vardel подключается снова…");
      data.dwInfoFlags = NIIF_WARNING;
      break;
    case Notice::Restored:
      copyText(data.szInfoTitle, "Соединение восстановлено");
      copyText(data.szInfo, "Vardel снова подключён.");
      data.dwInfoFlags = NIIF_INFO;
      break;
    default:
      copyText(data.szInfoTitle, "Соединение потеряно");
      copyText(data.szInfo, "Подключиться снова не удалось. Причина — в журнале подключения.");
      data.dwInfoFlags = NIIF_ERROR;
      break;
  }
  Shell_NotifyIconW(NIM_MODIFY, &data);
}

std::vector<std::string> profileNames() {
  std::vector<std::string> names;
  for (const auto& p : store.Profiles) names.push_back(p.Name);
  return names;
}

void showMenu() {
  HMENU menu = CreatePopupMenu();
  if (!menu) return;
  for (const auto& item : trayMenu(busy, profileNames(), store.Selected)) {
    if (item.command == 0) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    const UINT flags = MF_STRING | (item.checked ? MF_CHECKED : 0u) | (item.enabled ? 0u : MF_GRAYED);
    AppendMenuW(menu, flags, item.command, wide(item.text).c_str());
  }
  SetMenuDefaultItem(menu, kTrayShowCommand, FALSE);
  POINT at{};
  GetCursorPos(&at);
  // Without the foreground the menu would not close when the user clicks
  // elsewhere; the empty message after it lets it close on the next click.
  SetForegroundWindow(mainWindow);
  // Blocks until the menu closes. Without TPM_RETURNCMD the choice reaches the main window as
  // WM_COMMAND and comes back through trayHandles.
  TrackPopupMenu(menu, TPM_RIGHTBUTTON, at.x, at.y, 0, mainWindow, nullptr);
  PostMessageW(mainWindow, WM_NULL, 0, 0);
  DestroyMenu(menu);
}

bool validIndex(std::int64_t index) {
  return index >= 0 && index < static_cast<std::int64_t>(store.Profiles.size());
}

// As the combo box does when the user picks an entry.
void chooseProfile(int index) {
  // Tested again although the items are greyed while busy: the menu runs its own message loop, so
  // a run may start while it is open.
  if (busy || addWindow || !validIndex(index)) return;
  // CB_SETCURSEL sends no CBN_SELCHANGE, so the steps that follow a user's pick are done here by
  // hand.
  SendMessageW(profileBox, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
  store.Selected = index;
  saveStore();
  selectionChanged();
  InvalidateRect(mainWindow, nullptr, FALSE);
  trayRefresh();
}

void hideMain() {
  ShowOwnedPopups(mainWindow, FALSE);
  ShowWindow(mainWindow, SW_HIDE);
}

bool command(WORD id) {
  switch (id) {
    case kTrayToggleCommand:
      if (addWindow) {
        showMain();
        SetForegroundWindow(addWindow);
      } else {
        // With no profile the connect opens the add-profile window, which
        // needs its owner on screen.
        if (!busy && !validIndex(SendMessageW(profileBox, CB_GETCURSEL, 0, 0))) showMain();
        toggle();
      }
      return true;
    case kTrayShowCommand:
      showMain();
      return true;
    case kTrayExitCommand:
      SendMessageW(mainWindow, WM_CLOSE, 0, 0);
      return true;
    case kSettingsCommand:
      showSettings();
      return true;
    case kConnectAtStartCommand:
      // toggle() also disconnects, so this acts only when idle. With no valid selection it does
      // nothing, yet counts as handled.
      if (!busy && !addWindow && validIndex(SendMessageW(profileBox, CB_GETCURSEL, 0, 0))) toggle();
      return true;
  }
  if (const int index = profileOfCommand(id, store.Profiles.size()); index >= 0) {
    chooseProfile(index);
    return true;
  }
  return false;
}

}  // namespace

void trayAdd() {
  // The program runs elevated: Explorer's messages (a lower integrity
  // level) reach the window only when let through.
  ChangeWindowMessageFilterEx(mainWindow, taskbarCreated(), MSGFLT_ALLOW, nullptr);
  ChangeWindowMessageFilterEx(mainWindow, kTrayMessage, MSGFLT_ALLOW, nullptr);
  NOTIFYICONDATAW data = iconData();
  shown = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
  if (shown) {
    KillTimer(mainWindow, kRetryTimer);
  } else if (retriesLeft > 0) {
    SetTimer(mainWindow, kRetryTimer, kRetryMs, nullptr);
  }
}

void trayRemove() {
  KillTimer(mainWindow, kRetryTimer);
  if (!shown) return;
  NOTIFYICONDATAW data = iconData();
  Shell_NotifyIconW(NIM_DELETE, &data);
  shown = false;
}

void trayRefresh() {
  if (!shown) return;
  NOTIFYICONDATAW data = iconData();
  Shell_NotifyIconW(NIM_MODIFY, &data);
}

void trayRunStarted() {
  drops.started();
  trayRefresh();
}

void trayReport(const run::StatusReport& report) {
  // drops gets the report even without an icon, so its state is right if the icon comes later.
  notify(drops.report(report.Connected, report.Reconnecting));
  trayRefresh();
}

void trayRunEnded(bool failed) {
  notify(drops.ended(failed));
  trayRefresh();
}

void showMain() {
  ShowWindow(mainWindow, IsIconic(mainWindow) ? SW_RESTORE : SW_SHOW);
  ShowOwnedPopups(mainWindow, TRUE);
  SetForegroundWindow(mainWindow);
}

bool trayHandles(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  result = 0;
  // A failed registration gives 0, which is also WM_NULL, the message showMenu posts; without the
  // second test that would read as an Explorer restart.
  if (message == taskbarCreated() && message != 0) {
    // Explorer restarted: the icons of every program are gone.
    shown = false;
    retriesLeft = kRetries;
    trayAdd();
    return true;
  }
  switch (message) {
    case kTrayMessage:
      switch (LOWORD(lParam)) {
        case WM_LBUTTONUP:
          showMain();
          break;
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU:
          showMenu();
          break;
      }
      return true;
    case WM_TIMER:
      if (wParam != kRetryTimer) return false;
      // Counted before the attempt: the 30th tick brings 30 down to 0 and stops the timer, then
      // trayAdd tries a last time and sets no new one.
      if (--retriesLeft <= 0) KillTimer(window, kRetryTimer);
      if (!shown) trayAdd();
      return true;
    case WM_SYSCOMMAND:
      // Minimising hides the window to the icon, when there is one to
      // bring it back by.
      if ((wParam & 0xFFF0) == SC_MINIMIZE && store.Options.MinimizeToTray && shown) {
        hideMain();
        return true;
      }
      return false;
    case WM_COMMAND:
      // Menu choices have a zero high word and no window in lParam. Control notifications carry a
      // window and accelerators a high word of 1, so both pass on unhandled.
      return HIWORD(wParam) == 0 && lParam == 0 && command(LOWORD(wParam));
  }
  return false;
}

}  // namespace vardel::app
