// The package's clean-up (`Vardel.exe --uninstall`) on temporary folders
// under Wine, with the fake netsh standing in for schtasks.exe: what it
// removes, and that a symbolic link planted on the way makes it remove only
// the link and never what lies behind it.
#include "windows/app/uninstall_windows.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vardel::app {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
}

std::string readAll(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void link(const fs::path& at, const fs::path& target) {
  fs::create_directories(at.parent_path());
  ASSERT_TRUE(CreateSymbolicLinkW(at.wstring().c_str(), target.wstring().c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY))
      << GetLastError();
  ASSERT_TRUE(GetFileAttributesW(at.wstring().c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
}

class Uninstall : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("vardel-uninstall-" + std::to_string(GetCurrentProcessId()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "tools");
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    fs::copy_file(fs::path(std::wstring(self, n)).parent_path() / "fake_netsh" / "netsh.exe",
                  root / "tools" / "schtasks.exe");
    system.programData = (root / "ProgramData").wstring();
    system.schtasks = (root / "tools" / "schtasks.exe").wstring();
    system.deleteDriver = [this](const std::wstring& folder) {
      driverAsked.push_back(folder);
      return std::string("driver: asked");
    };
    system.note = [this](const std::string& text) { notes += text + "\n"; };
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  fs::path driverFolder() const { return root / "ProgramData" / "Vardel" / "driver-0.14.1-amd64"; }
  std::optional<int> uninstall(std::vector<std::wstring> args) { return uninstallIfAsked(args, system); }

  fs::path root;
  UninstallSystem system;
  std::vector<std::wstring> driverAsked;
  std::string notes;
};

TEST_F(Uninstall, OnlyItsOwnArgumentsStartIt) {
  EXPECT_EQ(uninstall({}), std::nullopt);
  EXPECT_EQ(uninstall({L"--autostart"}), std::nullopt);
  EXPECT_EQ(uninstall({L"--uninstall", L"--purge"}), 2);
  EXPECT_EQ(uninstall({L"--uninstall", L"extra"}), 2);
  EXPECT_FALSE(fs::exists(root / "tools" / "netsh.log")) << "nothing runs for arguments it does not know";
}

TEST_F(Uninstall, RemovesTaskDriverAndFolders) {
  for (const char* name : {"wintun.dll", "LICENSE.txt", "wintun.zip"}) touch(driverFolder() / name);
  EXPECT_EQ(uninstall({L"--uninstall"}), 0) << notes;
  EXPECT_EQ(readAll(root / "tools" / "netsh.log"), "/Delete /TN Vardel /F\n");
  ASSERT_EQ(driverAsked.size(), 1u);
  EXPECT_EQ(fs::path(driverAsked[0]), driverFolder());
  EXPECT_FALSE(fs::exists(root / "ProgramData" / "Vardel"));
  EXPECT_TRUE(fs::exists(root / "ProgramData"));
}

TEST_F(Uninstall, NothingThereIsNoFailure) {
  EXPECT_EQ(uninstall({L"--uninstall"}), 0) << notes;
}

TEST_F(Uninstall, LinkOnTheDriverPathGoesAloneAndNoLibraryIsLoaded) {
  struct Case {
    const char* name;
    fs::path linkAt;
  };
  const Case cases[] = {
      {"driver folder", driverFolder()},
      {"program data folder", root / "ProgramData" / "Vardel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path outside = root / "outside";
    touch(outside / "wintun.dll");
    touch(outside / "driver-0.14.1-amd64" / "wintun.dll");
    link(c.linkAt, outside);
    driverAsked.clear();
    EXPECT_EQ(uninstall({L"--uninstall"}), 0) << notes;
    EXPECT_TRUE(driverAsked.empty()) << "a library behind a link must not be loaded";
    EXPECT_FALSE(fs::exists(fs::symlink_status(c.linkAt))) << "the link stays";
    EXPECT_TRUE(fs::exists(outside / "wintun.dll"));
    EXPECT_TRUE(fs::exists(outside / "driver-0.14.1-amd64" / "wintun.dll"));
    fs::remove_all(root / "ProgramData");
    fs::remove_all(outside);
  }
}

TEST_F(Uninstall, PurgeTakesTheProfileFileAndTheOldDriverFolder) {
  const fs::path data = root / "Local" / "Vardel";
  for (const char* name : {"profiles.dat", "profiles.dat.bad-2026-12-16", "profiles-123.tmp",
                           "driver-0.14.1-amd64/wintun.dll", "driver-0.14.1-amd64/wintun.zip"}) {
    touch(data / name);
  }
  EXPECT_EQ(uninstall({L"--uninstall"}), 0) << notes;
  EXPECT_TRUE(fs::exists(data / "profiles.dat")) << "the user's data stays without --purge";
  EXPECT_EQ(uninstall({L"--uninstall", L"--purge", data.wstring()}), 0) << notes;
  EXPECT_FALSE(fs::exists(data));
  EXPECT_TRUE(fs::exists(root / "Local"));
}

TEST_F(Uninstall, PurgeRefusesAFolderItCannotTrust) {
  const fs::path outside = root / "outside";
  touch(outside / "Vardel" / "profiles.dat");
  link(root / "Local", outside);
  touch(root / "Other" / "profiles.dat");
  const std::vector<std::wstring> refused[] = {
      {L"--uninstall", L"--purge", (root / "Local" / "Vardel").wstring()},  // a link on the way
      {L"--uninstall", L"--purge", (root / "Other").wstring()},              // not a data folder
      {L"--uninstall", L"--purge", L"Vardel"},                                // not a full path
  };
  for (const auto& args : refused) {
    EXPECT_EQ(uninstall(args), 1) << notes;
  }
  EXPECT_TRUE(fs::exists(outside / "Vardel" / "profiles.dat"));
  EXPECT_TRUE(fs::exists(root / "Other" / "profiles.dat"));
}

}  // namespace
}  // namespace vardel::app
