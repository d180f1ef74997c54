// The start at logon's scheduled task: the command line that schtasks.exe
// gets, read back by a fake schtasks.exe as Windows programs read it, for
// program paths with spaces, non-ASCII letters and backslashes; and the
// task's own command (the /TR value) read back once more, as the Task
// Scheduler splits it into the program and its argument.
#include "windows/app/autostart_windows.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/safe_folder_windows.h"

namespace vardel::app {
namespace {

namespace fs = std::filesystem;

std::vector<std::wstring> splitCommandLine(const std::wstring& line) {
  int count = 0;
  LPWSTR* args = CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::wstring> out;
  for (int i = 0; args && i < count; ++i) out.emplace_back(args[i]);
  LocalFree(args);
  return out;
}

class Autostart : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("vardel-autostart-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(root);
    // The fake itself under a path that needs quoting too.
    const fs::path folder = root / L"Планировщик задач";
    fs::create_directories(folder);
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    fs::copy_file(fs::path(std::wstring(self, n)).parent_path() / "fake_schtasks" / "schtasks.exe",
                  folder / "schtasks.exe");
    schtasks = (folder / "schtasks.exe").wstring();
    log = folder / "schtasks.log";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  // The arguments of each run of the fake, as it read them.
  std::vector<std::vector<std::string>> runs() const {
    std::ifstream in(log, std::ios::binary);
    std::vector<std::vector<std::string>> out;
    for (std::string line; std::getline(in, line);) {
      if (line == "run") {
        out.emplace_back();
      } else if (!out.empty()) {
        out.back().push_back(line);
      }
    }
    return out;
  }

  fs::path root, log;
  std::wstring schtasks;
};

TEST(AutostartQuoting, PathsReadBackWhole) {
  // A path cannot hold a quote on Windows, but the quoting must not depend on it.
  const std::wstring cases[] = {
      L"C:\\Vardel\\Vardel.exe",
      L"C:\\Program Files\\Vardel\\Vardel.exe",
      L"C:\\Users\\Пётр Иванов\\Программы  с двумя пробелами\\Vardel.exe",
      L"\\\\server\\share\\Vardel dir\\Vardel.exe",
      L"C:\\tab\there\\Vardel.exe",
      L"C:\\ends in a backslash\\",
      L"C:\\a\\\"quoted\\\\\"\\b",
      L"",
  };
  for (const auto& path : cases) {
    const std::wstring quoted = quotedPath(path);
    EXPECT_EQ(quoted.front(), L'"') << safe::utf8(path);
    // A program name goes first on a command line; a second argument shows
    // that the quoting ends where it should.
    EXPECT_EQ(splitCommandLine(L"x.exe " + quoted + L" next"), (std::vector<std::wstring>{L"x.exe", path, L"next"}))
        << safe::utf8(path);
  }
  // The task's command: a program's path (never a quote in it, never a
  // backslash at its end) is read back as the first word of a command line.
  for (const auto& path : std::vector<std::wstring>(std::begin(cases), std::begin(cases) + 5)) {
    EXPECT_EQ(splitCommandLine(taskCommand(path)), (std::vector<std::wstring>{path, L"--autostart"}))
        << safe::utf8(path);
  }
}

TEST_F(Autostart, CreateHandsSchtasksTheTaskWithItsCommand) {
  const std::wstring programs[] = {
      L"C:\\Vardel\\Vardel.exe",
      L"C:\\Program Files\\Vardel\\Vardel.exe",
      L"C:\\Users\\Пётр Иванов\\Программы\\Vardel.exe",
      L"\\\\server\\share\\Ярлык и пробел\\Vardel.exe",
  };
  for (const auto& program : programs) {
    ASSERT_TRUE(createTask(schtasks, program));
    const auto got = runs();
    ASSERT_FALSE(got.empty());
    const std::string command = "\"" + safe::utf8(program) + "\" --autostart";
    const auto& args = got.back();
    ASSERT_EQ(args.size(), 10u) << safe::utf8(program);
    EXPECT_EQ(args, createTaskArguments(program));
    EXPECT_EQ((std::vector<std::string>(args.begin(), args.begin() + 4)),
              (std::vector<std::string>{"/Create", "/TN", "Vardel", "/TR"}));
    EXPECT_EQ((std::vector<std::string>(args.begin() + 5, args.end())),
              (std::vector<std::string>{"/SC", "ONLOGON", "/RL", "HIGHEST", "/F"}));
    EXPECT_EQ(splitCommandLine(safe::wide(args[4])), (std::vector<std::wstring>{program, L"--autostart"}));
    EXPECT_EQ(args[4], command);
  }
}

TEST_F(Autostart, DeleteNamesTheSameTask) {
  ASSERT_TRUE(deleteTask(schtasks));
  EXPECT_EQ(runs(), (std::vector<std::vector<std::string>>{{"/Delete", "/TN", "Vardel", "/F"}}));
}

TEST_F(Autostart, RefusalCarriesWhatSchtasksSaid) {
  std::ofstream(log.parent_path() / "schtasks.mode") << "fail";
  auto made = createTask(schtasks, L"C:\\Program Files\\Vardel\\Vardel.exe");
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().message().find("ERROR: Access is denied."), std::string::npos) << made.error().message();
  auto deleted = deleteTask(schtasks);
  ASSERT_FALSE(deleted);
  EXPECT_NE(deleted.error().message().find("код завершения 1"), std::string::npos) << deleted.error().message();
}

TEST_F(Autostart, MissingSchtasksIsAnError) {
  auto made = createTask((root / "absent" / "schtasks.exe").wstring(), L"C:\\Vardel\\Vardel.exe");
  EXPECT_FALSE(made);
}

}  // namespace
}  // namespace vardel::app
