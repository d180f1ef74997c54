// The package's clean-up (`Vardel.exe --uninstall`) on temporary folders
// under Wine: the fake netsh stands in for schtasks.exe, the folder double
// for the reparse points and folder security Wine lacks. What it removes,
// that the driver package is removed only through the verified library, and
// that a link planted on the way makes it remove the link alone, never what
// lies behind it.
#include "windows/app/uninstall_windows.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/zip_writer.h"
#include "tests/windows/support/folder_double.h"

namespace vardel::app {
namespace {

namespace fs = std::filesystem;
using vardel::testing::FolderDouble;

// Makes a one-byte file and the folders above it, since opening a stream creates no folders. An
// existing file is emptied first.
void touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
}

std::string readAll(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Uninstall : public ::testing::Test {
 protected:
  void SetUp() override {
    FolderDouble::get().reset();
    // Process id and test name together keep two runs, or two tests of one run, out of each
    // other's folders. Process ids come round again, so a folder left under the same name is
    // cleared below.
    root = fs::temp_directory_path() / ("vardel-uninstall-" + std::to_string(GetCurrentProcessId()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "tools");
    fs::create_directories(root / "ProgramData");
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    // The fake runs under the name schtasks.exe, but its log beside it is still called netsh.log,
    // which is the file the tests read.
    fs::copy_file(fs::path(std::wstring(self, n)).parent_path() / "fake_netsh" / "netsh.exe",
                  root / "tools" / "schtasks.exe");
    system.programData = (root / "ProgramData").wstring();
    system.schtasks = (root / "tools" / "schtasks.exe").wstring();
    system.folders = &FolderDouble::get().calls();
    // The digest is taken from the test's own archive, so a provisioned wintun.zip passes the
    // check until a test changes its bytes.
    system.driver.digest = driver::sha256Hex(archive);
    // Stands in for loading the library: it notes the path it was given and reports success. An
    // empty `deleted` therefore means that the clean-up never got as far as the library.
    system.deleteDriver = [this](const driver::Installed& installed) -> Status {
      deleted.push_back(installed.library);
      return {};
    };
    system.note = [this](const std::string& text) { notes += text + "\n"; };
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  fs::path driverFolder() const { return root / "ProgramData" / "Vardel" / "driver-0.14.1-amd64"; }

  // The driver folder as the driver step leaves it.
  void provision() {
    // Both sides must use the same archive, digest and folder double, or the clean-up would not
    // accept what was provisioned. `installed` is local, so its hold on the folders ends on
    // return; while held, they could not be renamed.
    driver::Options options;
    options.builtIn = archive;
    options.digest = driver::sha256Hex(archive);
    options.folders = &FolderDouble::get().calls();
    auto installed = driver::Ensure(nullptr, (root / "ProgramData" / "Vardel").string(), nullptr, options);
    ASSERT_TRUE(installed) << installed.error().message();
  }

  // No value means that the arguments are not for the clean-up. Otherwise the number is the exit
  // code: 0 done, 1 refused, 2 arguments not understood.
  std::optional<int> uninstall(std::vector<std::wstring> args) { return uninstallIfAsked(args, system); }

  const std::string archive = vardel::testing::makeZip(
      {{"wintun/LICENSE.txt", "licence"}, {"wintun/bin/amd64/wintun.dll", "MZ the verified library"}});
  fs::path root;
  UninstallSystem system;
  std::vector<std::string> deleted;
  std::string notes;
};

TEST_F(Uninstall, OnlyItsOwnArgumentsStartIt) {
  EXPECT_EQ(uninstall({}), std::nullopt);
  EXPECT_EQ(uninstall({L"--autostart"}), std::nullopt);
  // Once --uninstall is there, the rest must fit too: --purge without its folder and a stray word
  // both give 2, not nullopt.
  EXPECT_EQ(uninstall({L"--uninstall", L"--purge"}), 2);
  EXPECT_EQ(uninstall({L"--uninstall", L"extra"}), 2);
  EXPECT_FALSE(fs::exists(root / "tools" / "netsh.log")) << "nothing runs for arguments it does not know";
}

TEST_F(Uninstall, RemovesTaskDriverPackageAndFolders) {
  provision();
  // The start at logon's definition, left by a program that ended while
  // schtasks ran.
  touch(root / "ProgramData" / "Vardel" / "task-1234-5678-1.xml");
  EXPECT_EQ(uninstall({L"--uninstall"}), 0) << notes;
  // The whole log is compared, so a second call or another argument would fail here as well.
  EXPECT_EQ(readAll(root / "tools" / "netsh.log"), "/Delete /TN Vardel /F\n");
  ASSERT_EQ(deleted.size(), 1u) << notes;
  // Compared as paths, so a slash in place of a backslash makes no difference.
  EXPECT_EQ(fs::path(deleted[0]), driverFolder() / "wintun.dll");
  EXPECT_FALSE(fs::exists(root / "ProgramData" / "Vardel"));
  EXPECT_TRUE(fs::exists(root / "ProgramData"));
}

TEST_F(Uninstall, NothingThereIsNoFailure) {
  // SetUp makes ProgramData but no Vardel folder in it, so the clean-up meets missing folders and
  // must still answer 0.
  EXPECT_EQ(uninstall({L"--uninstall"}), 0) << notes;
  EXPECT_TRUE(deleted.empty());
}

TEST_F(Uninstall, AnArchiveThatFailsItsDigestLoadsNothingButTheFolderGoes) {
  provision();
  // Opening the stream empties the archive, so its digest no longer matches, while wintun.dll
  // beside it is unchanged. The driver package is then left, with a note, but the exit code stays
  // 0 and the folders go.
  std::ofstream(driverFolder() / "wintun.zip", std::ios::binary) << "changed";
  EXPECT_EQ(uninstall({L"--uninstall"}), 0) << notes;
  EXPECT_TRUE(deleted.empty());
  EXPECT_NE(notes.find("left in place"), std::string::npos) << notes;
  EXPECT_FALSE(fs::exists(root / "ProgramData" / "Vardel"));
}

TEST_F(Uninstall, ALinkOnTheDriverPathLoadsNothingAndLeavesWhatIsBehindIt) {
  struct Case {
    const char* name;
    fs::path link;
  };
  const Case cases[] = {
      {"driver folder", driverFolder()},
      {"program data folder", root / "ProgramData" / "Vardel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgets the junction of the case before; with it still marked, provision() would be refused.
    FolderDouble::get().reset();
    provision();
    // The double reports the folder as a junction; its files stand for
    // what lies elsewhere on the disk.
    FolderDouble::get().junction(c.link.wstring());
    deleted.clear();
    uninstall({L"--uninstall"});
    EXPECT_TRUE(deleted.empty()) << "a library behind a link must not be loaded";
    EXPECT_TRUE(fs::exists(driverFolder() / "wintun.dll")) << notes;
    EXPECT_TRUE(fs::exists(driverFolder() / "wintun.zip"));
    // The clean-up had to leave these files, so the test removes them itself before the next case
    // provisions again.
    fs::remove_all(root / "ProgramData" / "Vardel");
  }
}

TEST_F(Uninstall, PurgeTakesTheProfileFileAndTheOldDriverFolder) {
  const fs::path data = root / "Local" / "Vardel";
  for (const char* name : {"profiles.dat", "profiles.dat.bad-20261216-010203", "profiles-123.tmp",
                           "driver-0.14.1-amd64/wintun.dll", "driver-0.14.1-amd64/wintun.zip"}) {
    touch(data / name);
  }
  EXPECT_EQ(uninstall({L"--uninstall"}), 0) << notes;
  EXPECT_TRUE(fs::exists(data / "profiles.dat")) << "the user's data stays without --purge";
  // The same folder is used for both runs: the first proves that the files survive without
  // --purge, the second that they go with it, and the emptied folder too.
  EXPECT_EQ(uninstall({L"--uninstall", L"--purge", data.wstring()}), 0) << notes;
  EXPECT_FALSE(fs::exists(data));
  EXPECT_TRUE(fs::exists(root / "Local"));
}

TEST_F(Uninstall, PurgeRefusesAFolderItCannotTrust) {
  touch(root / "Local" / "Vardel" / "profiles.dat");
  touch(root / "Other" / "profiles.dat");
  // The link is the parent, not the Vardel folder named in the argument, so checking the last
  // folder alone would not be enough.
  FolderDouble::get().junction((root / "Local").wstring());
  const std::vector<std::wstring> refused[] = {
      {L"--uninstall", L"--purge", (root / "Local" / "Vardel").wstring()},  // a link on the way
      {L"--uninstall", L"--purge", (root / "Other").wstring()},              // not a data folder
      {L"--uninstall", L"--purge", L"Vardel"},                                // not a full path
  };
  for (const auto& args : refused) {
    // These arguments are well formed, so the answer is 1, not the 2 given for arguments that are
    // not understood.
    EXPECT_EQ(uninstall(args), 1) << notes;
  }
  EXPECT_TRUE(fs::exists(root / "Local" / "Vardel" / "profiles.dat"));
  EXPECT_TRUE(fs::exists(root / "Other" / "profiles.dat"));
}

}  // namespace
}  // namespace vardel::app
