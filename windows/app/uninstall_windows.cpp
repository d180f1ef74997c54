/*
 * Runs the uninstall clean-up when the arguments ask for it. uninstallIfAsked reads them, then has
 * a Cleaner go through the scheduled task, the driver folder and, when a purge folder is given,
 * the profile data. A folder is held while its files are deleted by known patterns, and the hold
 * ends before the folder itself is removed. A failed step is noted and sets the exit status to 1,
 * and the later stages still run. Folders are removed only when empty, so a file matching no
 * pattern keeps its folder in place.
 */
#include "windows/app/uninstall_windows.h"

#include <shlobj.h>

#include "core/base/context.h"
#include "core/base/safe_folder_windows.h"
#include "core/base/system_error.h"
#include "windows/app/autostart_windows.h"
#include "windows/tunnel/device_windows.h"
#include "windows/tunnel/netsh_windows.h"

namespace vardel::app {
namespace {

// What the driver step leaves in its folder.
const std::vector<std::wstring> kDriverFiles = {safe::wide(driver::kLibraryFile), safe::wide(driver::kLicenceFile),
                                                safe::wide(driver::kCacheFile)};
// What the profile store leaves in the data folder.
const std::vector<std::wstring> kProfileFiles = {L"profiles.dat", L"profiles.dat.bad-*", L"profiles-*.tmp"};

std::wstring driverFolderName() { return safe::wide(driver::kDriverFolder); }

bool gone(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// The attributes are those of a link itself, so a link whose target is missing still counts as
// existing and gets removed.
bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Gives an empty path on failure, which driverFolder refuses. The pointer is freed in both cases;
// freeing null is allowed.
std::wstring knownFolder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  std::wstring out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path))) out = path;
  CoTaskMemFree(path);
  return out;
}

// Deletes the files matching `patterns` in `folder`, which the caller holds
// so that it cannot be swapped for a link meanwhile.
Status removeFiles(const std::wstring& folder, const std::vector<std::wstring>& patterns) {
  for (const auto& pattern : patterns) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"\\" + pattern).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) continue;
    Status result;
    do {
      // In a do-while, continue goes to the FindNextFileW test, so the search moves on past a
      // folder.
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
      const std::wstring file = folder + L"\\" + found.cFileName;
      if (!DeleteFileW(file.c_str()) && !gone(GetLastError())) {
        result = fail(errorf("%s: %w", safe::utf8(file), lastSystemError()));
        break;
      }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    if (!result) return result;
  }
  return {};
}

// An empty folder, or a link in its place (the link goes, never what it
// points at).
Status removeFolder(const std::wstring& folder) {
  if (!RemoveDirectoryW(folder.c_str()) && !gone(GetLastError())) {
    return fail(errorf("%s: %w", safe::utf8(folder), lastSystemError()));
  }
  return {};
}

// Keeps references to the system and its folder calls, so both must outlive it. status_ only goes
// from 0 to 1: a later success does not hide an earlier failure.
class Cleaner {
 public:
  explicit Cleaner(const UninstallSystem& system)
      : system_(system), calls_(system.folders ? *system.folders : safe::systemFolderCalls()) {}

  int status() const { return status_; }

  void step(const std::string& what, const Status& done) {
    if (done) return;
    system_.note("uninstall: " + what + ": " + done.error().message());
    status_ = 1;
  }

  void scheduledTask() {
    // Absent when the start at logon was never on: no failure.
    auto task = tunnel::runHidden(Context::make(), system_.schtasks, deleteTaskArguments());
    // The outcome is only noted and never changes the status.
    system_.note("uninstall: scheduled task: " + (task.result ? std::string("deleted") : task.output));
  }

  // Works from the inside out: driver package, driver files, driver folder, leftover task files,
  // then the Vardel folder. The inner braces end the hold on that folder before its removal, since
  // a hold against swapping would stand in the way of deleting it.
  void driverFolder() {
    if (system_.programData.empty()) return step("driver folder", fail("the ProgramData folder is unknown"));
    const std::wstring root = system_.programData + L"\\Vardel";
    const std::wstring folder = root + L"\\" + driverFolderName();
    if (!exists(root)) return;
    {
      auto rootHeld = safe::holdFolders(calls_, system_.programData, {L"Vardel"});
      if (!rootHeld) {
        system_.note("uninstall: " + rootHeld.error().message());
        // When the folder cannot be held, its contents are left alone and only the entry itself is
        // removed, which works for a link or an empty folder.
        return step("program data folder", removeFolder(root));
      }
      if (exists(folder)) {
        if (auto held = safe::holdFolders(calls_, system_.programData, {L"Vardel", driverFolderName()}); !held) {
          system_.note("uninstall: " + held.error().message());
        } else {
          // Must come before the files go, as the removal uses the library kept in this folder.
          driverPackage();
          step("driver folder", removeFiles(folder, kDriverFiles));
        }
        // held is out of scope here, so the folder is free to go.
        step("driver folder", removeFolder(folder));
      }
      // A scheduled task's definition left by a program that ended meanwhile.
      step("program data folder", removeFiles(root, {std::wstring(kTaskFilePattern)}));
    }
    step("program data folder", removeFolder(root));
  }

  void profiles(const std::wstring& folder) {
    // A full path whose last folder is the data folder "Vardel".
    const bool named = folder.size() > 10 && folder[1] == L':' && folder[2] == L'\\' &&
                       _wcsicmp(folder.substr(folder.size() - 7).c_str(), L"\\Vardel") == 0;
    // C:\Vardel has 9 characters and is refused; C:\a\Vardel has 11 and passes. The length test
    // comes first and keeps the indexing and the substr in range.
    if (!named) return step("profiles", fail("the data folder must be a full path ending in \\Vardel"));
    if (!exists(folder)) return;
    std::vector<std::wstring> names;
    // C:\Users\a\Vardel gives Users, a and Vardel: start goes 3, 9, 11, and the last piece, with
    // no backslash after it, ends at the size, 17.
    for (std::size_t start = 3, end; start < folder.size(); start = end + 1) {
      end = folder.find(L'\\', start);
      if (end == std::wstring::npos) end = folder.size();
      names.push_back(folder.substr(start, end - start));
    }
    {
      // Every folder from the drive down: the user may have planted a link
      // anywhere on the way.
      auto held = safe::holdFolders(calls_, folder.substr(0, 3), names);
      // Unlike in driverFolder, a failed hold ends the step with nothing deleted.
      if (!held) return step("profiles", fail(std::move(held.error())));
      const std::wstring old = folder + L"\\" + driverFolderName();
      if (exists(old)) {
        if (auto oldHeld = safe::holdFolders(calls_, folder, {driverFolderName()}); !oldHeld) {
          step("old driver folder", fail(std::move(oldHeld.error())));
        } else {
          step("old driver folder", removeFiles(old, kDriverFiles));
        }
        step("old driver folder", removeFolder(old));
      }
      step("profiles", removeFiles(folder, kProfileFiles));
    }
    step("data folder", removeFolder(folder));
  }

 private:
  // Wintun's own removal of its driver package, through the library the
  // driver step verifies in the folder; nothing is downloaded for it.
  void driverPackage() {
    driver::Options options = system_.driver;
    options.urls.clear();
    options.builtIn.clear();
    options.folders = &calls_;
    auto installed = driver::Ensure(Context::make(), safe::utf8(system_.programData + L"\\Vardel"), nullptr, options);
    if (!installed) {
      // Noted without changing the status: a package left behind does not by itself make the
      // clean-up fail.
      system_.note("uninstall: the Wintun driver package is left in place: " + installed.error().message());
      return;
    }
    const Status deleted = system_.deleteDriver ? system_.deleteDriver(*installed) : Status{};
    system_.note(deleted ? std::string("uninstall: the Wintun driver package is removed")
                         : "uninstall: the Wintun driver package is left in place: " + deleted.error().message());
  }

  const UninstallSystem& system_;
  const safe::FolderCalls& calls_;
  int status_ = 0;
};

}  // namespace

UninstallSystem realUninstallSystem() {
  UninstallSystem system;
  system.programData = knownFolder(FOLDERID_ProgramData);
  system.schtasks = systemSchtasks();
  system.deleteDriver = [](const driver::Installed& installed) {
    return tunnel::DeleteDriver(tunnel::systemDeviceCalls(), installed.library, installed.librarySha256);
  };
  system.note = [](const std::string& text) { OutputDebugStringW(safe::wide("Vardel: " + text + "\n").c_str()); };
  return system;
}

std::optional<int> uninstallIfAsked(const std::vector<std::wstring>& args, const UninstallSystem& system) {
  if (args.empty() || args[0] != L"--uninstall") return std::nullopt;
  std::optional<std::wstring> dataFolder;
  if (args.size() == 3 && args[1] == L"--purge") {
    dataFolder = args[2];
  } else if (args.size() != 1) {
    // Refused before a Cleaner exists, so nothing is touched; --purge without a folder ends here
    // too.
    system.note("uninstall: unknown arguments");
    return 2;
  }
  Cleaner cleaner(system);
  cleaner.scheduledTask();
  cleaner.driverFolder();
  if (dataFolder) cleaner.profiles(*dataFolder);
  return cleaner.status();
}

}  // namespace vardel::app
