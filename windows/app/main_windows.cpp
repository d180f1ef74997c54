// The program's entry and its main window: start-up (elevation, one copy
// per logon session, per-monitor DPI), the window procedure, the painting,
// the connect toggle with its queue to the interface thread, and the
// profile list's operations.
#include "windows/app/main_windows.h"

#include <commctrl.h>
#include <shellapi.h>

#include <array>
#include <atomic>
#include <memory>
#include <thread>

#include "client/node_keeper.h"
#include "core/run/timeline.h"
#include "profile/save_on_change.h"
#include "profile/store.h"
#include "profile/store_windows.h"
#include "windows/app/autostart_windows.h"
#include "windows/app/connection_windows.h"
#include "windows/app/links_windows.h"
#include "windows/app/live_windows.h"
#include "windows/app/tray_state.h"
#include "windows/app/tray_windows.h"
#include "windows/app/winapi_windows.h"

namespace vardel::app {

namespace {

// Without a sizing border or a maximize box the client area keeps the size the layout is drawn
// for. WS_CLIPCHILDREN keeps the final BitBlt of paintMain from painting over the combobox.
constexpr DWORD kMainStyle = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;  // 0x02CA0000
// Arrives in the low word of WM_COMMAND like the accelerator commands below, so it has to differ
// from all of them.
constexpr int kProfileBoxId = 100;
constexpr WORD kToggleCommand = 901, kAddCommand = 902, kLogCommand = 903, kEscapeCommand = 904;

// -------- event log and profiles --------

}  // namespace

// The wake-up callback reads mainWindow when it is called, not when the queue is built, so the
// queue may be created before the window exists.
UiQueue& uiQueue() {
  // Never destroyed: a run's task may still post while the process exits.
  static UiQueue* queue = new UiQueue(128, [] { return PostMessageW(mainWindow, kDrainMessage, 0, 0) != 0; });
  return *queue;
}

// `fn` runs later, when drainQueue takes it, so its captures must own what they use; a reference
// to a caller's local would dangle by then.
void post(std::function<void()> fn, UiQueue::Kind kind) { uiQueue().post(std::move(fn), kind); }

// Changes logLines without a lock, so it belongs to the interface thread; a run's thread gets here
// through post().
void record(std::string_view text) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  logLines.add(now.wHour, now.wMinute, now.wSecond, text);
  updateLog();
}

// Adds the names in store order, so that a combobox index is also an index into store.Profiles.
// toggle and removeProfile rely on that, so call this after the list of profiles changes.
void fillProfiles() {
  SendMessageW(profileBox, CB_RESETCONTENT, 0, 0);
  for (const auto& p : store.Profiles) {
    const std::wstring name = wide(p.Name);
    SendMessageW(profileBox, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.c_str()));
  }
  if (!store.Profiles.empty()) {
    // An index that the list does not have falls back to the first entry: with three profiles, 3
    // or -1 becomes 0. An empty list leaves Selected alone, and selectionChanged then finds
    // nothing in range.
    if (store.Selected < 0 || store.Selected >= static_cast<std::int64_t>(store.Profiles.size())) {
      store.Selected = 0;
    }
    // CB_SETCURSEL sends no CBN_SELCHANGE, which is why selectionChanged is called by hand below.
    SendMessageW(profileBox, CB_SETCURSEL, static_cast<WPARAM>(store.Selected), 0);
  }
  selectionChanged();
  InvalidateRect(mainWindow, nullptr, FALSE);
}

void selectionChanged() {
  if (store.Selected >= 0 && store.Selected < static_cast<std::int64_t>(store.Profiles.size())) {
    profileChosen(store.Profiles[static_cast<std::size_t>(store.Selected)]);
  }
}

namespace {

// Knows what the file holds, so that an unchanged store is not written again.
profile::SaveOnChange& saver() {
  // One object for the whole process: what runProgram tells it through onDisk is what later saves
  // are compared with.
  static profile::SaveOnChange saving(profile::Save);
  return saving;
}

}  // namespace

// On failure the user has been told, but the store in memory keeps its change. Undoing it is up to
// the caller, as removeProfile does with its copy.
bool saveStore() {
  if (auto saved = saver().save(store); !saved) {
    alert(mainWindow, std::string(kSaveFailed) + saved.error().message());
    return false;
  }
  return true;
}

namespace {

// CB_GETCURSEL gives CB_ERR (-1) when nothing is selected; validSelection turns that away before
// the value is used as an index.
int selection() { return static_cast<int>(SendMessageW(profileBox, CB_GETCURSEL, 0, 0)); }

bool validSelection(int index) { return index >= 0 && index < static_cast<int>(store.Profiles.size()); }

}  // namespace

void removeProfile() {
  const int index = selection();
  if (!validSelection(index)) return;
  const std::string question = "Удалить профиль «" + store.Profiles[static_cast<std::size_t>(index)].Name + "»?";
  if (MessageBoxW(mainWindow, wide(question).c_str(), L"Vardel", MB_YESNO | MB_ICONQUESTION) != IDYES) return;
  // The whole store is copied, so that a failed save brings back the selection along with the
  // list.
  const profile::Store before = store;
  std::vector<profile::Profile> rest;
  // The order of the others is kept: removing index 1 of three leaves old 0 and 2, and old 2
  // becomes 1. Positions shift, so the selection is reset to the first entry below.
  for (std::size_t i = 0; i < before.Profiles.size(); ++i) {
    if (static_cast<int>(i) != index) rest.push_back(before.Profiles[i]);
  }
  store.Profiles = std::move(rest);
  store.Selected = 0;
  if (!saveStore()) store = before;
  // Runs after a failed save too: the combobox is rebuilt from whichever store is now in force.
  fillProfiles();
}

// -------- connection control --------

namespace {

// Set when the user asks the run to stop; reports applied after that are
// stale. The end of the run itself also cancels the context (to release
// it), so the context alone cannot tell a stop from a run that ended with
// reports still queued, and those must still be applied.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

void applyStatus(const StopFlag& stopped, const run::StatusReport& report) {
  // Tested when the task runs, not when it was posted: a report already queued at the moment of
  // the stop would otherwise put "connected" back over the stopping text.
  if (stopped->load()) return;
  // Compared before statusText is overwritten, so that repeated reports with the same text make
  // one log entry.
  if (report.Text != statusText) record(report.Text);
  statusText = report.Text;
  // Has to precede liveReport, which may call liveTick at once; liveTick takes a false `connected`
  // for a stop and would end the reading it has just begun.
  connected = report.Connected;
  liveReport(report);
  // Stored before the diagnostics are built, so that a report carrying both shows its own steps.
  // Later reports without a timeline reuse the stored ones, because each new diagnostics text
  // replaces the old together with its appended steps.
  if (report.Connected && !report.Timeline.empty()) connectSteps = report.Timeline;
  if (!report.Diagnostics.empty()) {
    diagnostics = report.Diagnostics;
    // How long each step of this connection took, below the figures.
    if (!connectSteps.empty()) diagnostics += "\n\n" + std::string(run::kTimelineHeading) + "\n" + connectSteps;
    updateLog();
  }
  InvalidateRect(mainWindow, nullptr, FALSE);
  trayReport(report);
}

// Ends what toggle began, on the interface thread: only here does `busy` fall, so no second run
// can start before this one has finished. Dropping cancelRun also lets go of its context and stop
// flag.
void finishRun(const Status& result, bool cancelled, bool nodeKept) {
  busy = false;
  connected = false;
  cancelRun = nullptr;
  EnableWindow(profileBox, TRUE);
  // A cancelled run counts as stopped even when it returned an error, since the cancelling itself
  // may have caused it. An error counts as a failure only when nobody asked for the stop.
  if (result || cancelled) {
    statusText = kNotConnected;
    record(kStopped);
    if (nodeKept && !closeAfterStop) record(client::kNodeKept);  // on exit it ends at once
  } else {
    statusText = kFailed;
    record(result.error().message());
    // Appended rather than assigned, so that the figures gathered during the run stay above the
    // error in the log window.
    diagnostics += "\n\nОшибка: " + result.error().message();
  }
  liveEnded(result || cancelled ? "" : result.error().message());
  updateLog();
  InvalidateRect(mainWindow, nullptr, FALSE);
  trayRunEnded(!result && !cancelled);
  // Kept last because WM_DESTROY is handled inside this call: it removes the tray icon, closes the
  // queue and asks the message loop to quit.
  if (closeAfterStop) DestroyWindow(mainWindow);
}

// Body of the run's own thread. Everything comes by value because the thread is detached and the
// user may edit the store meanwhile; window state is touched only through posted tasks.
void runConnection(ContextPtr ctx, StopFlag stopped, profile::Profile profile, std::string seed, bool allowLan) {
  auto onStatus = [stopped](const run::StatusReport& report) {
    // The report is copied into the task, since the reference is only good for the length of this
    // callback.
    post([stopped, report] { applyStatus(stopped, report); });
  };
  Status result = runTunnel(ctx, seed, onStatus, profile, allowLan);
  // Must be read before the cancel() below, after which done() would hold for every run: a failure
  // would then pass for a user's stop, and its node would go to keepNode.
  const bool cancelled = ctx->done();
  ctx->cancel();
  // Only a node that the user disconnected from is whole enough to keep;
  // a failed run's may be what failed.
  bool nodeKept = false;
  if (cancelled) {
    nodeKept = keepNode(profile);
  } else {
    endNode();
  }
  post([result = std::move(result), cancelled, nodeKept] { finishRun(result, cancelled, nodeKept); },
       UiQueue::Kind::Final);
}

}  // namespace

// One command for both directions. While busy it only asks for the stop and returns; `busy` stays
// true until finishRun, so a second press during the stopping cancels again instead of starting
// another run.
void toggle() {
  if (busy) {
    if (cancelRun) cancelRun();
    statusText = kStopping;
    connected = false;
    InvalidateRect(mainWindow, nullptr, FALSE);
    trayRefresh();
    return;
  }
  const int index = selection();
  // Nothing selected, for example with an empty list: the press opens the add window instead.
  if (!validSelection(index)) {
    showAdd();
    return;
  }
  if (!saveStore()) return;
  // Profile and seed are copied out of the store, so the run keeps the values it started with.
  profile::Profile chosen = store.Profiles[static_cast<std::size_t>(index)];
  std::string seed = store.Seed;
  ContextPtr ctx = Context::make();
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  // Shares ownership of the context and the flag, so it stays usable after this function returns.
  // The flag makes reports still queued stale; the context tells the run itself to end.
  cancelRun = [ctx, stopped] {
    stopped->store(true);
    ctx->cancel();
  };
  busy = true;
  connected = false;
  statusText = kConnecting;
  diagnostics.clear();
  connectSteps.clear();
  liveStarted();
  // The list stays locked until finishRun enables it, so the selection shown remains that of the
  // running profile.
  EnableWindow(profileBox, FALSE);
  record(statusText + " " + chosen.Name);
  InvalidateRect(mainWindow, nullptr, FALSE);
  trayRunStarted();
  // Nobody joins this thread. Its end is known only from the task that calls finishRun, which is
  // why closing the window during a run waits for that task.
  std::thread(runConnection, std::move(ctx), std::move(stopped), std::move(chosen), std::move(seed),
              store.Options.AllowLan)
      .detach();
}

namespace {

// Empties the queue on one message, so several tasks need only one wake-up, and a message that
// finds the queue already empty does nothing.
void drainQueue() {
  while (auto task = uiQueue().take()) (*task)();
}

// -------- painting --------

void paintMain(HWND window) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(window, &ps);
  RECT client;
  GetClientRect(window, &client);
  // Everything is drawn into a bitmap in memory and copied once at the end, so that the window
  // does not flicker while the shapes are laid over each other.
  HDC mem = CreateCompatibleDC(dc);
  HBITMAP bitmap = CreateCompatibleBitmap(dc, client.right, client.bottom);
  HGDIOBJ oldBitmap = SelectObject(mem, bitmap);

  const bool noProfiles = store.Profiles.empty();
  fill(mem, 0, 0, client.right, client.bottom, backgroundColor);
  drawText(mem, "Vardel", 0, 35, 460, 44, titleFont, textColor, kDrawFlags);
  drawText(mem, "СВОБОДА СОЕДИНЕНИЯ", 0, 86, 460, 25, smallFont, mutedColor, kDrawFlags);
  drawText(mem, statusText, 25, 134, 410, 34, bodyFont, busy ? accentColor : mutedColor, kDrawFlags);
  paintLive(mem);
  // Disc and ring share the centre (230, 280): 136 + 188/2 = 146 + 168/2 = 230, and 186 + 94 = 196
  // + 84 = 280. Each ellipse covers the one before, so the accent disc hides the ring when
  // connected.
  ellipse(mem, 136, 186, 188, 188, panelColor);
  ellipse(mem, 146, 196, 168, 168, ringColor);
  if (connected) ellipse(mem, 146, 196, 168, 168, accentColor);

  const COLORREF symbol = connected ? backgroundColor : accentColor;
  HPEN pen = CreatePen(PS_SOLID, S(6), symbol);
  HGDIOBJ oldPen = SelectObject(mem, pen);
  HGDIOBJ oldBrush = SelectObject(mem, GetStockObject(NULL_BRUSH));
  // The power symbol's open circle: centre (230, 280), radius 32. GDI draws counterclockwise by
  // default, from upper left (215, 251) down and round to upper right (245, 251), leaving a gap at
  // the top for the vertical stroke. Arc takes pixels, hence S() on each value.
  Arc(mem, S(198), S(248), S(262), S(312), S(215), S(251), S(245), S(251));
  // The old pen goes back first, because a pen must not be deleted while a device context holds
  // it. The stock brush needs no deletion.
  SelectObject(mem, oldPen);
  SelectObject(mem, oldBrush);
  DeleteObject(pen);
  line(mem, 230, 239, 230, 279, 6, symbol);

  const char* hint = noProfiles ? "Добавьте свой первый прокси"
                     : busy     ? "Нажмите, чтобы отключиться"
                                : "Нажмите, чтобы подключиться";
  drawText(mem, hint, 30, 391, 400, 29, smallFont, mutedColor, kDrawFlags);
  ellipse(mem, 207, 432, 46, 46, panelColor);
  line(mem, 219, 455, 241, 455, 2, accentColor);
  line(mem, 230, 444, 230, 466, 2, accentColor);
  drawText(mem, "Удалить", 160, 556, 140, 28, smallFont, mutedColor, kDrawFlags);
  paintCopyLink(mem);
  if (noProfiles) drawText(mem, "Нет сохранённых прокси", 50, 507, 360, 32, bodyFont, mutedColor, kDrawFlags);
  drawText(mem, "Журнал подключения", 40, 607, 260, 30, smallFont, accentColor, kDrawFlags);
  drawText(mem, "·", 276, 607, 10, 30, smallFont, mutedColor, kDrawFlags);
  drawText(mem, "Настройки", 295, 607, 120, 30, smallFont, accentColor, kDrawFlags);

  // BeginPaint clips `dc` to the invalid region, so a tick of liveTick changes only its own line
  // on screen although the whole picture was drawn.
  BitBlt(dc, 0, 0, client.right, client.bottom, mem, 0, 0, SRCCOPY);
  SelectObject(mem, oldBitmap);
  DeleteObject(bitmap);
  DeleteDC(mem);
  EndPaint(window, &ps);
}

// The combobox is a window of its own and must be moved when the scale changes; the rest is placed
// anew at each paint. The height includes the dropped-down list.
void layoutMain() { MoveWindow(profileBox, S(55), S(507), S(350), S(210), TRUE); }

// The cast to short keeps the sign of coordinates left of or above the client area. At 150% scale,
// pixel 345 becomes design unit 230.
double designX(LPARAM lParam) { return static_cast<short>(LOWORD(lParam)) / scale; }
double designY(LPARAM lParam) { return static_cast<short>(HIWORD(lParam)) / scale; }

LRESULT CALLBACK mainProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // The tray code sees each message first; the switch below gets only what it did not take.
  if (LRESULT result = 0; trayHandles(window, message, wParam, lParam, result)) return result;
  switch (message) {
    case WM_DESTROY:
      // The node is ended while the process still runs normally. Closing the queue comes before
      // the loop is told to quit; a run's thread may still call post() after that.
      endNodeForGood();
      trayRemove();
      uiQueue().close();
      PostQuitMessage(0);
      return 0;
    case WM_PAINT:
      paintMain(window);
      return 0;
    case WM_CLOSE:
      // SendMessageW returns only after the add window has handled its close, so that window is
      // dealt with before the main one.
      if (addWindow) SendMessageW(addWindow, WM_CLOSE, 0, 0);
      if (busy) {
        // With a run active the window stays until finishRun sees this flag and destroys it, which
        // gives the run time to shut down.
        closeAfterStop = true;
        statusText = kStopping;
        connected = false;
        if (cancelRun) cancelRun();
        InvalidateRect(window, nullptr, FALSE);
      } else {
        DestroyWindow(window);
      }
      return 0;
    case WM_ENDSESSION:
      // A zero wParam means that the session goes on after all, so the connection is left alone.
      // Otherwise the process may be killed soon after this returns, so the node is ended here
      // without waiting for finishRun.
      if (wParam) {
        if (cancelRun) cancelRun();
        endNodeForGood();
      }
      return 0;
    case WM_POWERBROADCAST:
      // The network after sleep may not be the one the connection was
      // routed over. Both resume events may come for one wake.
      if (wParam == PBT_APMRESUMEAUTOMATIC || wParam == PBT_APMRESUMESUSPEND) networkResumed();
      return TRUE;
    case WM_SETCURSOR:
      // The arrow over the client area and the combobox, whatever the
      // pointer showed before; the frame keeps the system's cursors.
      if (LOWORD(lParam) == HTCLIENT) {
        SetCursor(LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW)));
        // TRUE ends the cursor handling here; a child's default procedure asks its parent first,
        // so this covers the combobox as well.
        return TRUE;
      }
      break;
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case kToggleCommand:
          toggle();
          break;
        case kAddCommand:
          showAdd();
          break;
        case kLogCommand:
          showLog();
          break;
        case kEscapeCommand:
          // Escape only disconnects: without the test it would start a connection when idle.
          if (busy) toggle();
          break;
        case kProfileBoxId:
          // The new index is stored first because selectionChanged reads it from the store. A
          // failed save is reported, but the choice stays in effect for this session.
          if (HIWORD(wParam) == CBN_SELCHANGE) {
            store.Selected = selection();
            saveStore();
            selectionChanged();
            InvalidateRect(window, nullptr, FALSE);
          }
          break;
      }
      return 0;
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORSTATIC:
      SetTextColor(reinterpret_cast<HDC>(wParam), textColor);
      SetBkColor(reinterpret_cast<HDC>(wParam), panelColor);
      // The control paints with this brush but does not own it, so it must outlive the call;
      // runProgram creates it once. The text background set above has the same colour, so no boxes
      // show behind letters.
      return reinterpret_cast<LRESULT>(panelBrush);
    case WM_LBUTTONDOWN:
      switch (pressTarget(designX(lParam), designY(lParam), busy)) {
        case Target::Circle:
          toggle();
          return 0;
        case Target::AddButton:
          showAdd();
          return 0;
        case Target::DeleteLink:
          removeProfile();
          return 0;
        case Target::None:
          if (busy) return 0;
          break;
      }
      break;
    case WM_LBUTTONUP:
      // Links act on release, while the circle, the add button and the delete link act on press.
      // The failure reason counts only when no run is active and a reason is shown.
      if (onLogLink(designX(lParam), designY(lParam)) || onFailureReason(designX(lParam), designY(lParam))) {
        showLog();
        return 0;
      }
      if (onSettingsLink(designX(lParam), designY(lParam))) {
        showSettings();
        return 0;
      }
      if (onCopyLink(designX(lParam), designY(lParam))) {
        copyProfileLink();
        return 0;
      }
      break;
    case WM_TIMER:
      if (wParam == kLiveTimer) {
        liveTick();
        return 0;
      }
      break;
    case WM_DPICHANGED: {
      // 144 DPI gives 1.5. Set before the fonts and the layout are redone, since both depend on
      // the scale.
      scale = LOWORD(wParam) / 96.0;
      const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
      // Windows proposes this rectangle for the new DPI; using it as given keeps the window on the
      // monitor it was moved to.
      SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      refreshFonts();
      layoutMain();
      InvalidateRect(window, nullptr, FALSE);
      return 0;
    }
    case kDrainMessage:
      drainQueue();
      return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// A failed query counts as not elevated, which leads to the relaunch rather than to a run without
// the needed rights.
bool tokenElevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const BOOL ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  CloseHandle(token);
  return ok && elevation.TokenIsElevated != 0;
}

bool elevated() {
  const auto& hook = startupHooks().elevated;
  return hook ? hook() : tokenElevated();
}

// True when this copy was started by relaunchElevated.
bool relaunched() {
  int count = 0;
  LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!args) return false;
  bool marked = false;
  // Starts at 1 because entry 0 is the program's own path. The marker may stand anywhere among the
  // arguments but must match exactly.
  for (int i = 1; i < count; ++i) marked = marked || std::wstring_view(args[i]) == kRelaunchMarker;
  // The array and its strings are one block, so a single LocalFree releases them all.
  LocalFree(args);
  return marked;
}

void relaunchElevated(bool autostart) {
  std::array<wchar_t, 32768> path{};
  const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  // GetModuleFileNameW returns the buffer's size when the path was cut, so an equal value is a
  // failure too; a cut path could name another file.
  if (n == 0 || n >= path.size()) return;
  std::wstring relaunchArguments = kRelaunchMarker;
  if (autostart) relaunchArguments += L" " + std::wstring(kAutostartArgument);
  SetLastError(0);
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"runas", path.data(), relaunchArguments.c_str(), nullptr, SW_SHOWNORMAL));
  // ShellExecuteW reports success by a value above 32. The last error was cleared beforehand, so
  // zero here means that none was set, and the returned code itself, say 2 for a file not found,
  // is shown instead.
  if (result <= 32) {
    DWORD err = GetLastError();
    if (err == 0) err = static_cast<DWORD>(result);
    alert(nullptr, std::string(kElevationFailed) + errorText(err));
  }
}

// Returns 0 when the DPI cannot be asked for; runProgram then keeps the scale it has.
unsigned systemDpi() {
  if (const auto& hook = startupHooks().systemDpi) return hook();
  const auto get = newerUser32().dpiForSystem;
  return get ? get() : 0;
}

// The scale of the monitor the main window opened on, which need not be
// the system's (the primary monitor's) DPI; Windows sends no DPI change
// for the first placement.
void takeWindowScale() {
  const auto get = newerUser32().dpiForWindow;
  const UINT dpi = get ? get(mainWindow) : 0;
  // Nothing to do when the DPI is unknown or already in use. With the system at 96 and this
  // monitor at 144, the scale goes from 1 to 1.5 and the fonts and the frame are made again.
  if (dpi == 0 || dpi == dpiOf(scale)) return;
  scale = dpi / 96.0;
  refreshFonts();
  RECT frame{0, 0, S(kMainWidth), S(kMainHeight)};
  adjustFrame(frame, kMainStyle);
  SetWindowPos(mainWindow, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace

StartupHooks& startupHooks() {
  static StartupHooks hooks;
  return hooks;
}

int runProgram(bool autostart) {
  // Comes before the mutex is created: the elevated copy starts while this one may still be alive,
  // and would otherwise take it for a copy already running.
  if (!elevated()) {
    // A relaunch that came back unelevated would relaunch for ever.
    if (relaunched()) {
      alert(nullptr, kRelaunchStillUnelevated);
    } else {
      relaunchElevated(autostart);
    }
    return 0;
  }
  HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Local\\Vardel-Windows-Client");
  const DWORD mutexError = GetLastError();
  if (mutexError == ERROR_ALREADY_EXISTS) {
    // The running copy may be hidden in the notification area: it comes
    // forward. A second start at logon ends quietly and leaves it hidden.
    if (!autostart) {
      if (HWND first = FindWindowW(L"Vardel.Main", nullptr)) PostMessageW(first, WM_COMMAND, kTrayShowCommand, 0);
      alert(nullptr, "Vardel уже запущен.");
    }
    if (mutex) CloseHandle(mutex);
    return 0;
  }
  if (!mutex) {
    alert(nullptr, errorText(mutexError));
    return 0;
  }
  instance = GetModuleHandleW(nullptr);
  const NewerUser32& newer = newerUser32();
  // Must come before the first window is made and before the DPI is read: a process not aware of
  // DPI is told 96 whatever the real value. Windows without this function skips the step.
  if (newer.setDpiAwarenessContext) newer.setDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  if (const unsigned dpi = systemDpi(); dpi > 0) scale = dpi / 96.0;
  // The standard controls of Common Controls 6 (the manifest asks for
  // them), themed as in every current Windows program.
  const INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&controls);
  // Brushes and fonts are ready before any window exists, because its first messages may already
  // ask for them.
  backgroundBrush = CreateSolidBrush(backgroundColor);
  panelBrush = CreateSolidBrush(panelColor);
  refreshFonts();

  // FindWindowW above looks for the first of these names when a second copy starts, so the two
  // must stay equal.
  const std::pair<const wchar_t*, WNDPROC> classes[] = {
      {L"Vardel.Main", mainProc}, {L"Vardel.Add", addProc}, {L"Vardel.Log", logProc},
      {L"Vardel.Settings", settingsProc}};
  for (const auto& [name, proc] : classes) {
    if (const DWORD err = registerClass(name, proc); err != 0) {
      alert(nullptr, errorText(err));
      CloseHandle(mutex);
      return 0;
    }
  }

  // A damaged file is set aside rather than keeping the user out.
  auto loaded = profile::LoadRecovering();
  if (!loaded) {
    alert(nullptr, "Не удалось открыть профили: " + loaded.error().message());
    CloseHandle(mutex);
    return 0;
  }
  if (loaded->setAside) alert(nullptr, profile::setAsideNotice(*loaded));
  // Done before the store is moved away below. A store that did not come from the file is not
  // announced, so its first save is not skipped as unchanged.
  if (loaded->fromFile) saver().onDisk(loaded->store);
  store = std::move(loaded->store);

  RECT frame{0, 0, S(kMainWidth), S(kMainHeight)};
  // The design size is that of the client area; this adds the caption and borders that
  // CreateWindowExW expects in its size.
  adjustFrame(frame, kMainStyle);
  mainWindow = CreateWindowExW(0, L"Vardel.Main", wide(kTitle).c_str(), kMainStyle, CW_USEDEFAULT,
                               CW_USEDEFAULT, frame.right - frame.left, frame.bottom - frame.top, nullptr,
                               nullptr, instance, nullptr);
  if (!mainWindow) {
    alert(nullptr, errorText(GetLastError()));
    CloseHandle(mutex);
    return 0;
  }
  // Comes before the combobox is created, so that it is laid out at the final scale, and before
  // the window is shown, so that no change of size is seen.
  takeWindowScale();
  profileBox = control(mainWindow, L"COMBOBOX", "", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 55, 507, 350,
                       210, kProfileBoxId);
  // Needs the combobox made above, and also announces the initial selection through
  // selectionChanged.
  fillProfiles();
  ACCEL keys[] = {{FVIRTKEY, VK_F5, kToggleCommand},
                  {FVIRTKEY | FCONTROL, 'N', kAddCommand},
                  {FVIRTKEY | FCONTROL, 'L', kLogCommand},
                  {FVIRTKEY, VK_ESCAPE, kEscapeCommand}};
  // The count must match the entries in `keys`; a shortcut added there without raising it is
  // ignored.
  accelerators = CreateAcceleratorTableW(keys, 4);
  record(kVersionLine);
  trayAdd();
  // Started at logon, the window stays hidden; the tray icon added above is then the way to it.
  if (!autostart) {
    ShowWindow(mainWindow, SW_SHOWNORMAL);
    UpdateWindow(mainWindow);
  }
  // Once the loop runs, so that the run's first reports find the window.
  if (store.Options.ConnectAtStart) PostMessageW(mainWindow, WM_COMMAND, kConnectAtStartCommand, 0);
  pump();
  if (accelerators) DestroyAcceleratorTable(accelerators);
  // Held until the message loop has ended, so that a second start is recognised for as long as
  // this copy is in use.
  CloseHandle(mutex);
  return 0;
}

}  // namespace vardel::app
