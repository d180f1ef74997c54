/*
 * Finds the program's path and the ProgramData root through the Windows API, converting to UTF-8
 * on return, and holds the driver folder through the shared safe-folder code. The calls used for
 * that come from the options when given, else from the system.
 */
#include <windows.h>
#include <shlobj.h>

#include <filesystem>
#include <string>

#include "core/base/safe_folder_windows.h"
#include "core/base/system_error.h"
#include "driver/download.h"

namespace vardel::driver {

Result<std::string> executablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) {
      const DWORD err = GetLastError();
      return fail(Error("GetModuleFileNameW failed", ErrorCode{ErrorKind::System, static_cast<std::int64_t>(err)}));
    }
    // A result equal to the buffer size means the path was cut, so the buffer doubles, from 260 to
    // 520 and on, until it fits.
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  return safe::utf8(path);
}

Result<std::string> programDataRoot() {
  PWSTR known = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &known);
  if (FAILED(hr)) {
    if (known) CoTaskMemFree(known);
    return fail(systemError(static_cast<DWORD>(hr)));
  }
  std::wstring path(known);
  // The shell allocated this string, so it is freed once copied.
  CoTaskMemFree(known);
  if (!path.empty() && path.back() != L'\\') path += L'\\';
  return safe::utf8(path + L"Vardel");
}

// The root's parent is taken as it is (a known folder); the root and the
// driver folder below it are checked, made when missing, and held.
Result<std::shared_ptr<void>> holdDriverFolder(const std::string& root, const Options& options) {
  const safe::FolderCalls& calls = options.folders ? *options.folders : safe::systemFolderCalls();
  std::filesystem::path rootPath(safe::wide(root));
  // A trailing separator leaves an empty filename; dropping it makes "C:\A\B\" split into "C:\A"
  // and "B".
  if (!rootPath.has_filename()) rootPath = rootPath.parent_path();
  const std::wstring base = rootPath.parent_path().wstring();
  auto held = safe::holdAdminFolders(calls, base, {rootPath.filename().wstring(), safe::wide(kDriverFolder)});
  if (!held) return fail(std::move(held.error()));
  // The void pointer still destroys a HeldFolders, because make_shared fixed the deleter.
  return std::shared_ptr<void>(std::make_shared<safe::HeldFolders>(std::move(*held)));
}

}  // namespace vardel::driver
