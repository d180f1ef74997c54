// The start at logon's scheduled task: the command line that schtasks.exe
// gets, read back by a fake schtasks.exe as Windows programs read it, and
// the task's definition that it reads from the /XML file while it runs,
// parsed back field by field, for program paths with spaces, non-ASCII
// letters, XML's own characters and a path longer than MAX_PATH. The file
// lies in the admin-only data folder (the folder double stands in for the
// security Wine does not keep) and is gone once schtasks has returned.
#include "windows/app/autostart_windows.h"

#include <gtest/gtest.h>
#include <windows.h>

#define SECURITY_WIN32
#include <security.h>
#include <shellapi.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/safe_folder_windows.h"
#include "tests/windows/support/folder_double.h"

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

using vardel::testing::FolderDouble;
using vardel::testing::folderKey;
using Tree = boost::property_tree::wptree;

// The name Windows gives this process's user, asked another way than the
// code under test does.
std::wstring samUserName() {
  wchar_t name[512];
  ULONG size = 512;
  return GetUserNameExW(NameSamCompatible, name, &size) ? std::wstring(name, size) : std::wstring();
}

std::string readBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A definition as the Task Scheduler takes it: UTF-16 LE behind a byte
// order mark, parsed with the XML references resolved.
Tree parseTask(const std::string& bytes) {
  EXPECT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), std::string("\xFF\xFE")) << "no UTF-16 LE byte order mark";
  EXPECT_EQ(bytes.size() % 2, 0u);
  std::wstring text(bytes.size() / 2 - 1, L'\0');
  std::memcpy(text.data(), bytes.data() + 2, text.size() * 2);
  std::wistringstream in(text);
  Tree tree;
  boost::property_tree::read_xml(in, tree);
  return tree;
}

class Autostart : public ::testing::Test {
 protected:
  void SetUp() override {
    FolderDouble::get().reset();
    root = fs::temp_directory_path() / ("vardel-autostart-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(root);
    fs::create_directories(root / "ProgramData");
    folder.root = (root / "ProgramData" / "Vardel").wstring();
    folder.folders = &FolderDouble::get().calls();
    // The fake itself under a path that needs quoting too.
    const fs::path folder = root / L"Планировщик задач";
    fs::create_directories(folder);
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    fs::copy_file(fs::path(std::wstring(self, n)).parent_path() / "fake_schtasks" / "schtasks.exe",
                  folder / "schtasks.exe");
    schtasks = (folder / "schtasks.exe").wstring();
    log = folder / "schtasks.log";
    copy = folder / "schtasks.xml";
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

  // What the data folder holds now.
  std::vector<fs::path> dataFiles() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(folder.root)) out.push_back(entry.path());
    return out;
  }

  fs::path root, log, copy;
  std::wstring schtasks;
  TaskFolder folder;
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

TEST_F(Autostart, CreateHandsSchtasksTheDefinitionInTheDataFolder) {
  const std::wstring longFolder =
      L"C:\\" + std::wstring(120, L'd') + L"\\" + std::wstring(120, L'e') + L"\\Длинная папка";
  const std::wstring programs[] = {
      L"C:\\Vardel\\Vardel.exe",
      L"C:\\Program Files\\Vardel\\Vardel.exe",
      L"C:\\Users\\Пётр Иванов\\Программы\\Vardel.exe",
      L"C:\\Tom & Jerry's <apps>\\\"Vardel\"\\Vardel.exe",
      L"\\\\server\\share\\Ярлык и пробел\\Vardel.exe",
      longFolder + L"\\Vardel.exe",
  };
  ASSERT_GT(programs[5].size(), 261u);
  const std::wstring user = samUserName();
  ASSERT_FALSE(user.empty());
  EXPECT_EQ(tokenUser().value(), user);
  std::set<std::string> files;
  for (const auto& program : programs) {
    const std::string name = safe::utf8(program);
    fs::remove(copy);
    ASSERT_TRUE(createTask(schtasks, program, folder)) << name;
    const auto got = runs();
    ASSERT_FALSE(got.empty());
    const auto& args = got.back();
    ASSERT_EQ(args.size(), 6u) << name;
    EXPECT_EQ((std::vector<std::string>{args[0], args[1], args[2], args[3], args[5]}),
              (std::vector<std::string>{"/Create", "/TN", "Vardel", "/XML", "/F"}));
    // A new file in the data folder each time, gone once schtasks returned.
    const fs::path file = safe::wide(args[4]);
    EXPECT_EQ(folderKey(file.parent_path().wstring()), folderKey(folder.root)) << args[4];
    EXPECT_EQ(file.extension(), ".xml");
    EXPECT_TRUE(files.insert(args[4]).second) << "name used twice: " << args[4];
    EXPECT_FALSE(fs::exists(file)) << args[4];
    EXPECT_TRUE(dataFiles().empty());

    ASSERT_TRUE(fs::exists(copy)) << "schtasks found no file: " << name;
    const Tree tree = parseTask(readBytes(copy));
    const Tree& task = tree.get_child(L"Task");
    EXPECT_EQ(task.get<std::wstring>(L"<xmlattr>.version"), L"1.2");
    EXPECT_EQ(task.get<std::wstring>(L"<xmlattr>.xmlns"), L"http://schemas.microsoft.com/windows/2004/02/mit/task");
    EXPECT_EQ(task.get_child(L"Triggers").size(), 1u);
    EXPECT_EQ(task.get<std::wstring>(L"Triggers.LogonTrigger.UserId"), user);
    EXPECT_EQ(task.get<std::wstring>(L"Triggers.LogonTrigger.Enabled"), L"true");
    EXPECT_EQ(task.get<std::wstring>(L"Principals.Principal.UserId"), user);
    EXPECT_EQ(task.get<std::wstring>(L"Principals.Principal.LogonType"), L"InteractiveToken");
    EXPECT_EQ(task.get<std::wstring>(L"Principals.Principal.RunLevel"), L"HighestAvailable");
    const std::pair<const wchar_t*, const wchar_t*> settings[] = {
        {L"DisallowStartIfOnBatteries", L"false"}, {L"StopIfGoingOnBatteries", L"false"},
        {L"ExecutionTimeLimit", L"PT0S"},          {L"MultipleInstancesPolicy", L"IgnoreNew"},
        {L"AllowHardTerminate", L"true"},          {L"StartWhenAvailable", L"false"},
        {L"Enabled", L"true"},
    };
    for (const auto& [key, value] : settings) {
      EXPECT_EQ(task.get<std::wstring>(std::wstring(L"Settings.") + key), value) << safe::utf8(key);
    }
    EXPECT_EQ(task.get_child(L"Actions").count(L"Exec"), 1u);
    EXPECT_EQ(task.get<std::wstring>(L"Actions.Exec.Command"), program) << name;
    EXPECT_EQ(task.get<std::wstring>(L"Actions.Exec.Arguments"), L"--autostart");
  }
}

TEST(AutostartDefinition, TextsXmlCannotCarryAreRefused) {
  // Tab, CR and LF survive a parser only as references; the rest of the
  // control characters and a lone surrogate half are not XML at all.
  EXPECT_EQ(xmlEscaped(L"a&b<c>d\"e'f\tg\r\nh").value(), L"a&amp;b&lt;c&gt;d&quot;e&apos;f&#9;g&#13;&#10;h");
  EXPECT_EQ(xmlEscaped(L"\U0001F600 ё").value(), L"\U0001F600 ё");
  const std::wstring refused[] = {
      std::wstring(L"a\x01" L"b"), std::wstring(L"a\x1F" L"b"), std::wstring(1, L'\xD800') + L"x",
      std::wstring(L"x") + wchar_t(0xDC00), std::wstring(L"\xFFFE"),
  };
  for (const auto& text : refused) {
    auto escaped = xmlEscaped(text);
    EXPECT_FALSE(escaped);
    auto xml = taskXml(L"C:\\Vardel\\" + text + L".exe", L"HOST\\user");
    ASSERT_FALSE(xml);
    EXPECT_NE(xml.error().message().find("нельзя записать в задачу планировщика"), std::string::npos)
        << xml.error().message();
  }
}

TEST_F(Autostart, PlantedLinkInsteadOfTheDataFolderIsRefused) {
  fs::create_directories(folder.root);
  FolderDouble::get().junction(folder.root);
  auto made = createTask(schtasks, L"C:\\Vardel\\Vardel.exe", folder);
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().message().find("junction"), std::string::npos) << made.error().message();
  EXPECT_TRUE(runs().empty());
  EXPECT_TRUE(dataFiles().empty());
}

TEST_F(Autostart, DeleteNamesTheSameTask) {
  ASSERT_TRUE(deleteTask(schtasks));
  EXPECT_EQ(runs(), (std::vector<std::vector<std::string>>{{"/Delete", "/TN", "Vardel", "/F"}}));
}

TEST_F(Autostart, RefusalCarriesWhatSchtasksSaid) {
  std::ofstream(log.parent_path() / "schtasks.mode") << "fail";
  auto made = createTask(schtasks, L"C:\\Program Files\\Vardel\\Vardel.exe", folder);
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().message().find("ERROR: Access is denied."), std::string::npos) << made.error().message();
  // The definition was there while schtasks ran, and is gone all the same.
  EXPECT_TRUE(fs::exists(copy));
  EXPECT_TRUE(dataFiles().empty());
  auto deleted = deleteTask(schtasks);
  ASSERT_FALSE(deleted);
  EXPECT_NE(deleted.error().message().find("код завершения 1"), std::string::npos) << deleted.error().message();
}

TEST_F(Autostart, MissingSchtasksIsAnError) {
  auto made = createTask((root / "absent" / "schtasks.exe").wstring(), L"C:\\Vardel\\Vardel.exe", folder);
  EXPECT_FALSE(made);
  EXPECT_TRUE(dataFiles().empty());
}

}  // namespace
}  // namespace vardel::app
