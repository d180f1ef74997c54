// The notification-area icon's logic: the icon of each state, the menu,
// and the notices, which come only for what the user did not ask for.
#include "windows/app/tray_state.h"

#include <gtest/gtest.h>

namespace vardel::app {
namespace {

TEST(TrayIcon, FromTheConnectionState) {
  struct Case {
    bool busy, connected, failed;
    TrayIcon want;
  } cases[] = {
      {false, false, false, TrayIcon::Idle},      {true, false, false, TrayIcon::Connecting},
      {true, true, false, TrayIcon::Connected},   {false, false, true, TrayIcon::Failed},
      // A new run after a failure shows that it is connecting.
      {true, false, true, TrayIcon::Connecting},
  };
  for (const auto& c : cases) EXPECT_EQ(trayIcon(c.busy, c.connected, c.failed), c.want);
}

TEST(TrayMenu, IdleWithProfiles) {
  const std::vector<MenuItem> want = {
      {kTrayToggleCommand, "Подключить"}, {},
      {1100, "vps", false, true},         {1101, "Tor", true, true},
      {},                                 {kTrayShowCommand, "Показать Vardel"},
      {kTrayExitCommand, "Выход"},
  };
  EXPECT_EQ(trayMenu(false, {"vps", "Tor"}, 1), want);
}

TEST(TrayMenu, DuringARunTheProfilesCannotBeChosen) {
  const auto items = trayMenu(true, {"vps", "Tor"}, 0);
  ASSERT_EQ(items.size(), 7u);
  EXPECT_EQ(items[0].text, "Отключить");
  EXPECT_TRUE(items[2].checked);
  EXPECT_FALSE(items[2].enabled);
  EXPECT_FALSE(items[3].enabled);
}

TEST(TrayMenu, NoProfilesNoSeparatorPair) {
  const std::vector<MenuItem> want = {
      {kTrayToggleCommand, "Подключить"}, {}, {kTrayShowCommand, "Показать Vardel"}, {kTrayExitCommand, "Выход"}};
  EXPECT_EQ(trayMenu(false, {}, 0), want);
  // A selection out of range checks nothing.
  for (const auto& item : trayMenu(false, {"a", "b"}, 5)) EXPECT_FALSE(item.checked);
}

TEST(TrayMenu, ProfileCommands) {
  EXPECT_EQ(profileOfCommand(1100, 3), 0);
  EXPECT_EQ(profileOfCommand(1102, 3), 2);
  EXPECT_EQ(profileOfCommand(1103, 3), -1);
  EXPECT_EQ(profileOfCommand(1099, 3), -1);
  EXPECT_EQ(profileOfCommand(kTrayExitCommand, 3), -1);
  EXPECT_EQ(profileOfCommand(1100, 0), -1);
}

// One run's reports and its end, in order: 'c' connected, 'r' reconnecting,
// 'p' a plain progress report, 'F' the run ends in a failure, 'S' it ends
// by the user's stop.
std::vector<Notice> replay(const std::string& events) {
  DropWatch watch;
  watch.started();
  std::vector<Notice> notices;
  for (char e : events) {
    Notice n = Notice::None;
    switch (e) {
      case 'c': n = watch.report(true, false); break;
      case 'r': n = watch.report(false, true); break;
      case 'p': n = watch.report(false, false); break;
      case 'F': n = watch.ended(true); break;
      case 'S': n = watch.ended(false); break;
    }
    if (n != Notice::None) notices.push_back(n);
  }
  return notices;
}

TEST(DropWatch, NoticesOnlyForWhatTheUserDidNotAsk) {
  using enum Notice;
  struct Case {
    std::string events;
    std::vector<Notice> want;
  } cases[] = {
      {"ppcS", {}},                              // connect, then the user's stop
      {"ppF", {}},                               // the user's connect failed
      {"pcrcS", {Dropped, Restored}},            // dropped and came back
      {"pcrrrpcS", {Dropped, Restored}},         // one notice per drop, however many reports
      {"pcrcrcS", {Dropped, Restored, Dropped, Restored}},
      {"pcrF", {Dropped, Lost}},                 // dropped, then the run gave up
      {"pcF", {Lost}},                           // a connected run ending in an error
      {"pcrS", {Dropped}},                       // the user stops while it reconnects
      {"prcS", {}},                              // reconnecting before ever being up
      {"pccc", {}},                              // repeated connected reports
  };
  for (const auto& c : cases) EXPECT_EQ(replay(c.events), c.want) << c.events;
}

TEST(DropWatch, ANewRunForgetsTheLast) {
  DropWatch watch;
  watch.started();
  watch.report(true, false);
  watch.started();
  EXPECT_EQ(watch.report(false, true), Notice::None);
  EXPECT_EQ(watch.ended(true), Notice::None);
}

}  // namespace
}  // namespace vardel::app
