/*
 * Turns connection flags into an icon choice, menu items and drop notices, without touching a
 * window. trayMenu and profileOfCommand must number the profiles from the same base, since one
 * undoes the other. DropWatch carries its state from report to report within a run.
 */
#include "windows/app/tray_state.h"

namespace vardel::app {

TrayIcon trayIcon(bool busy, bool connected, bool failed) {
  if (connected) return TrayIcon::Connected;
  if (busy) return TrayIcon::Connecting;
  return failed ? TrayIcon::Failed : TrayIcon::Idle;
}

std::vector<MenuItem> trayMenu(bool busy, const std::vector<std::string>& profiles, std::int64_t selected) {
  std::vector<MenuItem> items;
  items.push_back({kTrayToggleCommand, busy ? "Отключить" : "Подключить"});
  if (!profiles.empty()) {
    items.push_back({});
    for (std::size_t i = 0; i < profiles.size(); ++i) {
      items.push_back({static_cast<std::uint16_t>(kTrayProfileCommand + i), profiles[i],
                       static_cast<std::int64_t>(i) == selected, !busy});
    }
  }
  items.push_back({});
  items.push_back({kTrayShowCommand, "Показать Vardel"});
  items.push_back({kTrayExitCommand, "Выход"});
  return items;
}

int profileOfCommand(unsigned command, std::size_t profiles) {
  // With 3 profiles, 1100 to 1102 give 0 to 2 and 1103 gives -1. The lower bound is tested first
  // because the unsigned subtraction would wrap.
  if (command < kTrayProfileCommand || command - kTrayProfileCommand >= profiles) return -1;
  return static_cast<int>(command - kTrayProfileCommand);
}

Notice DropWatch::report(bool connected, bool reconnecting) {
  if (connected) {
    const bool back = dropped_;
    up_ = true;
    dropped_ = false;
    return back ? Notice::Restored : Notice::None;
  }
  // dropped_ keeps one outage to one notice, however many reconnecting reports follow.
  if (reconnecting && up_ && !dropped_) {
    dropped_ = true;
    return Notice::Dropped;
  }
  return Notice::None;
}

Notice DropWatch::ended(bool failed) {
  const Notice notice = failed && up_ ? Notice::Lost : Notice::None;
  *this = {};
  return notice;
}

}  // namespace vardel::app
