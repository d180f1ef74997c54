// The notification-area icon's logic, kept free of Windows calls so that it
// is tested on every host: which of the four icons shows, the icon's menu,
// and when a notification tells the user that the tunnel dropped or came
// back on its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vardel::app {

enum class TrayIcon { Idle, Connecting, Connected, Failed };
TrayIcon trayIcon(bool busy, bool connected, bool failed);

// The menu's commands (WM_COMMAND to the main window); the profiles follow
// kTrayProfileCommand in their order.
inline constexpr std::uint16_t kTrayToggleCommand = 1001, kTrayShowCommand = 1002, kTrayExitCommand = 1003,
                               kTrayProfileCommand = 1100;

struct MenuItem {
  std::uint16_t command = 0;  // 0: a separator
  std::string text;
  bool checked = false;
  bool enabled = true;
  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

// "Подключить" or "Отключить", the profiles (the selected one checked; not
// to be chosen during a run, as the combo box), "Показать Vardel", "Выход".
std::vector<MenuItem> trayMenu(bool busy, const std::vector<std::string>& profiles, std::int64_t selected);

// The profile index of a menu command, or -1.
int profileOfCommand(unsigned command, std::size_t profiles);

// Notices for the changes the user did not ask for. A run the user starts
// or stops never gives one: only a tunnel that was up and then drops
// (reconnecting, or the run ending in a failure), and its return.
enum class Notice { None, Dropped, Restored, Lost };

class DropWatch {
 public:
  // The user started a run.
  void started() { *this = {}; }
  Notice report(bool connected, bool reconnecting);
  // The run ended; `failed` when it ended in an error, not by the user's stop.
  Notice ended(bool failed);

 private:
  bool up_ = false;       // it was connected in this run
  bool dropped_ = false;  // it is reconnecting after being up
};

}  // namespace vardel::app
