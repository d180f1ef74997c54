#include "windows/app/uninstall_windows.h"

#include <shlobj.h>

#include <fmt/format.h>

#include "core/base/context.h"
#include "driver/download.h"
#include "windows/tunnel/netsh_windows.h"

namespace vardel::app {
namespace {

constexpr std::wstring_view kTaskName = L"Vardel";
// What the driver step leaves in its folder.
const std::vector<std::wstring> kDriverFiles = {L"wintun.dll", L"LICENSE.txt", L"wintun.zip"};

std::string narrow(const std::wstring& text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                       nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring driverFolderName() {
  const std::string_view name = driver::kDriverFolder;
  return std::wstring(name.begin(), name.end());
}

Error systemError(const std::string& what, DWORD code) {
  return Error(fmt::format("{}: error {}", what, code), ErrorCode{ErrorKind::System, static_cast<std::int64_t>(code)});
}

bool gone(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// The first folder on `path` below `base` (or from the drive down) that is
// a reparse point: removing "inside" it would touch another place on the
// disk.
std::optional<std::wstring> firstReparse(const std::wstring& path, const std::wstring& base = {}) {
  std::size_t start = base.empty() ? 3 : base.size() + 1;
  if (start > path.size()) return std::nullopt;
  for (std::size_t end = path.find(L'\\', start);; end = path.find(L'\\', end + 1)) {
    const std::wstring part = path.substr(0, end);
    const DWORD attributes = GetFileAttributesW(part.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return part;
    if (end == std::wstring::npos) return std::nullopt;
  }
}

std::wstring knownFolder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  std::wstring out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path))) out = path;
  CoTaskMemFree(path);
  return out;
}

std::string deleteWintunDriver(const std::wstring& driverFolder) {
  (void)driverFolder;
  return "the Wintun driver package is left in place";
}

}  // namespace

Status removeFolder(const std::wstring& folder, const std::vector<std::wstring>& names) {
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    if (gone(code)) return {};
    return fail(systemError("GetFileAttributesW " + narrow(folder), code));
  }
  if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    for (const auto& name : names) {
      WIN32_FIND_DATAW found;
      HANDLE search = FindFirstFileW((folder + L"\\" + name).c_str(), &found);
      if (search == INVALID_HANDLE_VALUE) continue;
      do {
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        const std::wstring file = folder + L"\\" + found.cFileName;
        if (!DeleteFileW(file.c_str()) && !gone(GetLastError())) {
          const DWORD code = GetLastError();
          FindClose(search);
          return fail(systemError("DeleteFileW " + narrow(file), code));
        }
      } while (FindNextFileW(search, &found));
      FindClose(search);
    }
  }
  // A junction or a symbolic link to a folder goes as a link; its target
  // stays untouched.
  if (!RemoveDirectoryW(folder.c_str()) && !gone(GetLastError())) {
    return fail(systemError("RemoveDirectoryW " + narrow(folder), GetLastError()));
  }
  return {};
}

UninstallSystem realUninstallSystem() {
  UninstallSystem system;
  system.programData = knownFolder(FOLDERID_ProgramData);
  system.schtasks = knownFolder(FOLDERID_System) + L"\\schtasks.exe";
  system.deleteDriver = deleteWintunDriver;
  system.note = [](const std::string& text) { OutputDebugStringA(("Vardel: " + text + "\n").c_str()); };
  return system;
}

std::optional<int> uninstallIfAsked(const std::vector<std::wstring>& args, const UninstallSystem& system) {
  if (args.empty() || args[0] != L"--uninstall") return std::nullopt;
  std::optional<std::wstring> dataFolder;
  if (args.size() == 3 && args[1] == L"--purge") {
    dataFolder = args[2];
  } else if (args.size() != 1) {
    system.note("uninstall: unknown arguments");
    return 2;
  }

  int status = 0;
  auto check = [&](const std::string& step, const Status& done) {
    if (done) {
      system.note("uninstall: " + step + ": done");
    } else {
      system.note("uninstall: " + step + ": " + done.error().message());
      status = 1;
    }
  };

  // The task of the start at logon; its absence is no failure.
  auto task = tunnel::runHidden(Context::make(), system.schtasks, {"/Delete", "/TN", narrow(std::wstring(kTaskName)), "/F"});
  system.note("uninstall: scheduled task: " + (task.result ? std::string("deleted") : task.output));

  if (system.programData.empty()) {
    check("driver folder", fail("the ProgramData folder is unknown"));
  } else {
    const std::wstring root = system.programData + L"\\Vardel";
    const std::wstring folder = root + L"\\" + driverFolderName();
    if (auto link = firstReparse(folder, system.programData)) {
      // Only the link goes: nothing behind it is touched.
      check("driver folder", removeFolder(*link, {}));
    } else {
      if (system.deleteDriver) system.note("uninstall: " + system.deleteDriver(folder));
      check("driver folder", removeFolder(folder, kDriverFiles));
    }
    if (!firstReparse(root, system.programData)) check("program data folder", removeFolder(root, {}));
  }

  if (dataFolder) {
    const std::wstring& folder = *dataFolder;
    const bool named = folder.size() > 7 && folder.substr(folder.size() - 7) == L"\\Vardel" && folder[1] == L':';
    if (!named) {
      check("profiles", fail("the data folder must be a full path ending in \\Vardel"));
    } else if (firstReparse(folder)) {
      check("profiles", fail("a reparse point is on the data folder's path; nothing removed"));
    } else {
      check("old driver folder", removeFolder(folder + L"\\" + driverFolderName(), kDriverFiles));
      check("profiles", removeFolder(folder, {L"profiles.dat", L"profiles.dat.bad-*", L"profiles-*.tmp"}));
    }
  }
  return status;
}

}  // namespace vardel::app
