// The add-profile window and the connection-log window, both owned by the
// main window and placed beside it.
#include <windows.h>

#include "core/profile/profile.h"
#include "windows/app/links_windows.h"
#include "windows/app/live_windows.h"
#include "windows/app/main_windows.h"
#include "windows/app/winapi_windows.h"

namespace vardel::app {

namespace {

// Fields of the open add-profile window.
HWND nameEdit = nullptr, hostEdit = nullptr, portEdit = nullptr, peersEdit = nullptr;

// The connection-log window's text field.
HWND logEdit = nullptr;

constexpr DWORD kFieldStyle = WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL;                     // 0x00810080
constexpr DWORD kPortStyle = WS_BORDER | WS_TABSTOP | ES_NUMBER | ES_AUTOHSCROLL;          // 0x00812080
// ES_WANTRETURN makes Enter start a new line here instead of pressing the default button, since
// the peers are entered one to a line.
constexpr DWORD kPeersStyle = WS_BORDER | WS_VSCROLL | WS_TABSTOP | ES_WANTRETURN | ES_AUTOHSCROLL |
                              ES_AUTOVSCROLL | ES_MULTILINE;                              // 0x00A110C4
// ES_READONLY stops editing but still allows selecting, which copyLog depends on. It also makes
// the field ask for its colours with WM_CTLCOLORSTATIC instead of WM_CTLCOLOREDIT.
constexpr DWORD kLogEditStyle = WS_BORDER | WS_VSCROLL | WS_HSCROLL | WS_TABSTOP | ES_READONLY |
                                ES_AUTOHSCROLL | ES_AUTOVSCROLL | ES_MULTILINE;           // 0x00B108C4
constexpr DWORD kDefaultButton = WS_TABSTOP | BS_DEFPUSHBUTTON;                           // 0x00010001
constexpr DWORD kButton = WS_TABSTOP | BS_PUSHBUTTON;                                     // 0x00010000
constexpr const char* kSamplePeer = "tcp://ygg.mkg20001.io:80";

// For WM_ERASEBKGND, wParam is the device context to paint on. The callers then return 1, which
// tells Windows that the background is done.
void eraseBackground(HWND window, WPARAM wParam) {
  RECT client;
  GetClientRect(window, &client);
  fill(reinterpret_cast<HDC>(wParam), client.left, client.top, client.right, client.bottom, backgroundColor);
}

// Makes a profile from the four fields, appends it to the store and closes the window. Each early
// return leaves the window open with its text untouched, so the user can correct it and press the
// button again.
void saveProfile() {
  auto made = profile::New(textOf(nameEdit), textOf(hostEdit), textOf(portEdit), textOf(peersEdit));
  if (!made) {
    alert(addWindow, made.error().message());
    return;
  }
  if (store.Profiles.size() >= profile::kMaxProfiles) {
    alert(addWindow, "Сохранено слишком много профилей.");
    return;
  }
  // The store changes in memory first because saveStore takes no argument. The copy brings back
  // both the list and the selection when saving fails, so memory does not keep a profile that was
  // not saved.
  const profile::Store before = store;
  std::vector<profile::Profile> list = before.Profiles;
  list.push_back(*made);
  store.Profiles = std::move(list);
  // The new profile becomes the selected one: with three profiles before, the size is now 4 and
  // Selected is 3.
  store.Selected = static_cast<std::int64_t>(store.Profiles.size()) - 1;
  if (!saveStore()) {
    store = before;
    return;
  }
  fillProfiles();
  record("Добавлен профиль: " + made->Name);
  // Comes last because SendMessageW runs addProc's WM_CLOSE branch before it returns, and after
  // that the field handles are null.
  SendMessageW(addWindow, WM_CLOSE, 0, 0);
}

// WM_COPY takes only the selection, so the whole text is selected first (0 to -1) and the
// selection is dropped afterwards (start -1). A selection the reader had made is lost.
void copyLog() {
  SendMessageW(logEdit, EM_SETSEL, 0, -1);
  SendMessageW(logEdit, WM_COPY, 0, 0);
  SendMessageW(logEdit, EM_SETSEL, static_cast<WPARAM>(-1), -1);
}

}  // namespace

// Opens the window, or brings the open one to the front, so the file's single set of field handles
// never has to serve two windows. Nothing opens while busy is set.
void showAdd() {
  if (busy) return;
  if (addWindow) {
    SetForegroundWindow(addWindow);
    return;
  }
  addWindow = framedWindow(L"Vardel.Add", "Добавить прокси", kAddWidth, kAddHeight, mainWindow);
  control(addWindow, L"STATIC", "Имя", 0, 28, 25, 230, 28, 0);
  nameEdit = control(addWindow, L"EDIT", "Мой VPS", kFieldStyle, 28, 55, 404, 34, 201);
  control(addWindow, L"STATIC", "IPv6 сервера в Yggdrasil", 0, 28, 108, 404, 28, 0);
  hostEdit = control(addWindow, L"EDIT", "", kFieldStyle, 28, 138, 404, 34, 202);
  control(addWindow, L"STATIC", "Порт", 0, 28, 191, 404, 28, 0);
  portEdit = control(addWindow, L"EDIT", "1080", kPortStyle, 28, 221, 150, 34, 203);
  control(addWindow, L"STATIC", "1080 — VPS · 2080 — Tor", 0, 195, 224, 245, 28, 0);
  control(addWindow, L"STATIC", "Пиры Yggdrasil, по одному в строке", 0, 28, 280, 404, 28, 0);
  peersEdit = control(addWindow, L"EDIT", kSamplePeer, kPeersStyle, 28, 310, 404, 104, 204);
  control(addWindow, L"STATIC", "Yggdrasil уже встроен в приложение.", 0, 28, 435, 404, 28, 0);
  control(addWindow, L"BUTTON", "Сохранить", kDefaultButton, 28, 503, 193, 40, IDOK);
  control(addWindow, L"BUTTON", "Отмена", kButton, 239, 503, 193, 40, IDCANCEL);
  addPasteButton(addWindow);
  // These limits bind typing and pasting by the user, not text the program sets. Five digits are
  // enough for port 65535 but also let 99999 through, so this is no range check.
  SendMessageW(hostEdit, EM_LIMITTEXT, 128, 0);
  SendMessageW(nameEdit, EM_LIMITTEXT, 160, 0);
  SendMessageW(portEdit, EM_LIMITTEXT, 5, 0);
  SendMessageW(peersEdit, EM_LIMITTEXT, 16000, 0);
  // Makes the window modal: the main window takes no input until addProc's WM_CLOSE branch enables
  // it again.
  EnableWindow(mainWindow, FALSE);
  ShowWindow(addWindow, SW_SHOWNORMAL);
  SetFocus(hostEdit);
}

LRESULT CALLBACK addProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CLOSE:
      // The main window is enabled before this one is destroyed; otherwise Windows would find it
      // disabled when choosing what to activate next and could bring another program forward.
      EnableWindow(mainWindow, TRUE);
      DestroyWindow(window);
      // With addWindow null again, the next showAdd builds a new window instead of raising a
      // destroyed one.
      addWindow = nullptr;
      nameEdit = hostEdit = portEdit = peersEdit = nullptr;
      SetForegroundWindow(mainWindow);
      return 0;
    case WM_ERASEBKGND:
      eraseBackground(window, wParam);
      return 1;
    case WM_COMMAND:
      // The edit fields send WM_COMMAND too, for instance on each change, with their own numbers
      // 201 to 204; these match no branch and are dropped.
      if (LOWORD(wParam) == IDOK) {
        saveProfile();
      } else if (LOWORD(wParam) == IDCANCEL) {
        SendMessageW(window, WM_CLOSE, 0, 0);
      } else if (LOWORD(wParam) == kPasteLinkId) {
        pasteProfileLink(window, nameEdit, hostEdit, portEdit, peersEdit);
      }
      return 0;
    case WM_CTLCOLOREDIT:
      SetTextColor(reinterpret_cast<HDC>(wParam), textColor);
      SetBkColor(reinterpret_cast<HDC>(wParam), panelColor);
      // The brush fills the field around the text, while SetBkColor covers only the cells behind
      // the characters, so both have to use the same colour.
      return reinterpret_cast<LRESULT>(panelBrush);
    case WM_CTLCOLORSTATIC:
      SetTextColor(reinterpret_cast<HDC>(wParam), textColor);
      SetBkColor(reinterpret_cast<HDC>(wParam), backgroundColor);
      return reinterpret_cast<LRESULT>(backgroundBrush);
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// Does nothing while the log window is closed, so it may be called at any time. The comparison
// below works because logContent gives CR LF breaks, the form a multiline edit field holds.
void updateLog() {
  if (!logEdit) return;
  // The peers' figures change every second: an unchanged text is left
  // alone, and a changed one keeps the reader's place and selection.
  const std::string text = logContent(logLines.lines(), livePeersSection(), diagnostics);
  if (text == textOf(logEdit)) return;
  DWORD selStart = 0, selEnd = 0;
  SendMessageW(logEdit, EM_GETSEL, reinterpret_cast<WPARAM>(&selStart), reinterpret_cast<LPARAM>(&selEnd));
  const auto firstLine = SendMessageW(logEdit, EM_GETFIRSTVISIBLELINE, 0, 0);
  setText(logEdit, text);
  SendMessageW(logEdit, EM_SETSEL, selStart, selEnd);
  SendMessageW(logEdit, EM_LINESCROLL, 0, firstLine);
}

// Unlike showAdd, this leaves the main window enabled, so the log can stay open during a
// connection.
void showLog() {
  if (logWindow) {
    SetForegroundWindow(logWindow);
    return;
  }
  logWindow = framedWindow(L"Vardel.Log", "Журнал подключения", kLogWidth, kLogHeight, mainWindow);
  logEdit = control(logWindow, L"EDIT", "", kLogEditStyle, 18, 18, 724, 408, 301);
  SendMessageW(logEdit, WM_SETFONT, reinterpret_cast<WPARAM>(monoFont), TRUE);
  control(logWindow, L"BUTTON", "Скопировать", kButton, 18, 445, 200, 36, 1);
  control(logWindow, L"BUTTON", "Закрыть", kButton, 542, 445, 200, 36, 2);
  // Needs logEdit to be set already, and runs before ShowWindow so that the window first appears
  // with its text in place.
  updateLog();
  ShowWindow(logWindow, SW_SHOWNORMAL);
}

LRESULT CALLBACK logProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CLOSE:
      DestroyWindow(window);
      logWindow = nullptr;
      // A null logEdit is what makes later updateLog calls return at once.
      logEdit = nullptr;
      // The keys go back to the main window, not to whatever window the
      // system activates next (the notification area's, under Wine).
      if (IsWindowVisible(mainWindow)) SetForegroundWindow(mainWindow);
      return 0;
    case WM_ERASEBKGND:
      eraseBackground(window, wParam);
      return 1;
    case WM_COMMAND:
      // 1 and 2 are the numbers showLog gave the copy and close buttons.
      if (LOWORD(wParam) == 1) {
        copyLog();
      } else if (LOWORD(wParam) == 2) {
        SendMessageW(window, WM_CLOSE, 0, 0);
      }
      return 0;
    // The read-only field asks through WM_CTLCOLORSTATIC, so both messages get the panel colours.
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORSTATIC:
      SetTextColor(reinterpret_cast<HDC>(wParam), textColor);
      SetBkColor(reinterpret_cast<HDC>(wParam), panelColor);
      return reinterpret_cast<LRESULT>(panelBrush);
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace vardel::app
