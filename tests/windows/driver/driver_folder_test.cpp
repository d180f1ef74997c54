// The driver folder on Windows: made so that only administrators may change
// it, held from the check until the library is loaded, never reached through
// a junction, and a folder that someone else made or may change moved aside
// with its contents and made anew. Wine has no reparse points and keeps no
// folder security, so the folder double stands in for both over real
// folders.
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "core/base/safe_folder_windows.h"
#include "driver/download.h"
#include "tests/support/zip_writer.h"
#include "tests/windows/support/folder_double.h"

namespace vardel::driver {
namespace {

namespace fs = std::filesystem;
using vardel::testing::FolderDouble;
using vardel::testing::kUserMadeSddl;

const std::string kLibrary = "MZ the verified library";

std::string readBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void writeBytes(const fs::path& p, std::string_view data) {
  std::ofstream(p, std::ios::binary) << data;
}
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class DriverFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    folders().reset();
    base_ = fs::temp_directory_path() /
            ("vardel-driver-folder-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter_++));
    fs::remove_all(base_);
    fs::create_directories(base_);  // stands for %ProgramData%
    root_ = base_ / "Vardel";
    folder_ = root_ / "driver-0.14.1-amd64";
    const std::string archive =
        vardel::testing::makeZip({{"wintun/LICENSE.txt", "licence"}, {"wintun/bin/amd64/wintun.dll", kLibrary}});
    options_.builtIn = archive;
    options_.digest = sha256Hex(archive);
    options_.folders = &folders().calls();
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }
  static FolderDouble& folders() { return FolderDouble::get(); }
  Result<Installed> ensure() { return Ensure(Context::make(), safe::utf8(root_.wstring()), nullptr, options_); }
  // The root and the driver folder as an earlier connection left them.
  void madeByTheProgram() {
    fs::create_directories(folder_);
    folders().setSecurity(root_.wstring(), std::wstring(safe::kAdminOnlySddl));
    folders().setSecurity(folder_.wstring(), std::wstring(safe::kAdminOnlySddl));
  }
  // Names in `dir` that are `name` moved aside.
  static std::vector<fs::path> movedAside(const fs::path& dir, const std::string& name) {
    std::vector<fs::path> found;
    const std::regex pattern(std::regex_replace(name, std::regex(R"([.])"), R"(\.)") + R"(\.bad-\d{8}-\d{6})");
    for (const auto& e : fs::directory_iterator(dir)) {
      if (std::regex_match(e.path().filename().string(), pattern)) found.push_back(e.path());
    }
    return found;
  }

  fs::path base_, root_, folder_;
  Options options_;
  static inline int counter_ = 0;
};

TEST_F(DriverFolder, IsMadeForAdministratorsOnlyAndHeldUntilReleased) {
  auto installed = ensure();
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(fs::path(safe::wide(installed->library)), folder_ / "wintun.dll");
  EXPECT_EQ(readBytes(folder_ / "wintun.dll"), kLibrary);
  // The DACL read back: protected, SYSTEM and Administrators full control,
  // Users read and execute.
  EXPECT_EQ(folders().securityOf(root_.wstring()), L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)");
  EXPECT_EQ(folders().securityOf(folder_.wstring()), safe::kAdminOnlySddl);

  // Held: neither folder can be renamed, so no junction can take its place
  // before the load.
  ASSERT_TRUE(installed->hold);
  const fs::path moved = base_ / "moved";
  for (const auto& held : {folder_, root_}) {
    EXPECT_FALSE(MoveFileExW(held.c_str(), moved.c_str(), 0)) << held.string();
    const DWORD err = GetLastError();
    EXPECT_TRUE(err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED) << err;
  }
  installed->hold.reset();
  EXPECT_TRUE(MoveFileExW(folder_.c_str(), moved.c_str(), 0)) << GetLastError();

  // Checked again on the next use, and found as it should be.
  ASSERT_TRUE(MoveFileExW(moved.c_str(), folder_.c_str(), 0));
  auto again = ensure();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(movedAside(root_, "driver-0.14.1-amd64").empty());
  EXPECT_TRUE(movedAside(base_, "Vardel").empty());
}

// A junction in place of the root or of the driver folder: refused with its
// name, nothing written or moved, and nothing below it opened.
TEST_F(DriverFolder, AJunctionOnThePathIsRefusedAndNothingIsTouched) {
  for (const bool atRoot : {true, false}) {
    SCOPED_TRACE(atRoot ? "root" : "driver folder");
    fs::remove_all(root_);
    folders().reset();
    if (!atRoot) madeByTheProgram();
    const fs::path junction = atRoot ? root_ : folder_;
    fs::remove_all(junction);
    fs::create_directories(junction);  // what lies behind it is elsewhere on the disk
    writeBytes(junction / "elsewhere.txt", "not ours");
    folders().junction(junction.wstring());

    auto installed = ensure();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message(), safe::reparseRefused(junction.wstring()).message());
    EXPECT_NE(installed.error().message().find("ссылка на другое место"), std::string::npos);
    EXPECT_EQ(entries(junction), std::vector<std::string>{"elsewhere.txt"});
    EXPECT_EQ(readBytes(junction / "elsewhere.txt"), "not ours");
    EXPECT_TRUE(movedAside(junction.parent_path(), junction.filename().string()).empty());
    const std::wstring below = vardel::testing::folderKey(junction.wstring()) + L"\\";
    for (const auto& opened : folders().opened()) {
      EXPECT_FALSE(vardel::testing::folderKey(opened).starts_with(below)) << fs::path(opened).string();
    }
  }
}

// A root or driver folder that someone else made, or that others may
// change: what lies in it may be planted (a library, links to elsewhere), so
// it is moved aside untouched and a folder of the program's own is made.
TEST_F(DriverFolder, AFolderOthersMayChangeIsMovedAsideAndMadeAnew) {
  const struct {
    const char* name;
    std::wstring sddl;
  } cases[] = {
      {"made by the user", std::wstring(kUserMadeSddl)},
      {"owned by a user", L"O:S-1-5-21-0-0-0-1000D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"},
      {"inheriting from its parent", L"O:BAD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"},
      {"users may modify", L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;BU)"},
      {"everyone may add files", L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x100002;;;WD)"},
      {"creators own what they add", L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;FA;;;CO)"},
      {"no DACL", L"O:BAD:NO_ACCESS_CONTROL"},
  };
  for (const auto& c : cases) {
    for (const bool atRoot : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (atRoot ? ", root" : ", driver folder"));
      fs::remove_all(base_);
      fs::create_directories(base_);
      folders().reset();
      madeByTheProgram();
      writeBytes(folder_ / "wintun.dll", "MZ planted");
      const fs::path untrusted = atRoot ? root_ : folder_;
      folders().setSecurity(untrusted.wstring(), c.sddl);

      auto installed = ensure();
      ASSERT_TRUE(installed) << installed.error().message();
      EXPECT_EQ(readBytes(folder_ / "wintun.dll"), kLibrary);
      EXPECT_EQ(folders().securityOf(untrusted.wstring()), safe::kAdminOnlySddl);
      const auto aside = movedAside(untrusted.parent_path(), untrusted.filename().string());
      ASSERT_EQ(aside.size(), 1u);
      const fs::path planted = atRoot ? aside[0] / "driver-0.14.1-amd64" / "wintun.dll" : aside[0] / "wintun.dll";
      EXPECT_EQ(readBytes(planted), "MZ planted");
    }
  }
}

TEST_F(DriverFolder, AFolderThatCannotBeMovedAsideIsRefused) {
  madeByTheProgram();
  writeBytes(folder_ / "wintun.dll", "MZ planted");
  folders().setSecurity(folder_.wstring(), std::wstring(kUserMadeSddl));
  // Someone keeps it open without delete sharing.
  const HANDLE busy = CreateFileW(folder_.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(busy, INVALID_HANDLE_VALUE);
  auto installed = ensure();
  CloseHandle(busy);
  ASSERT_FALSE(installed);
  const std::string want = "папку " + safe::utf8(folder_.wstring()) + " могут изменять не только администраторы";
  EXPECT_TRUE(installed.error().message().starts_with(want)) << installed.error().message();
  EXPECT_EQ(readBytes(folder_ / "wintun.dll"), "MZ planted");
  EXPECT_EQ(entries(folder_), std::vector<std::string>{"wintun.dll"});
}

TEST(DriverRoot, IsVardelInProgramData) {
  PWSTR known = nullptr;
  ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &known), S_OK);
  const fs::path want = fs::path(known) / "Vardel";
  CoTaskMemFree(known);
  auto root = programDataRoot();
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(fs::path(safe::wide(*root)), want);
}

}  // namespace
}  // namespace vardel::driver
