#include "windows/app/autostart_windows.h"

#include <windows.h>

#include <shlobj.h>

#include <chrono>

#include "core/base/context.h"
#include "core/base/safe_folder_windows.h"
#include "windows/tunnel/netsh_windows.h"

namespace vardel::app {

namespace {

// schtasks answers in about a second; a hung one is not waited for.
constexpr auto kSchtasksLimit = std::chrono::seconds(30);

Status runSchtasks(const std::wstring& schtasks, const std::vector<std::string>& args) {
  auto run = tunnel::runHidden(Context::withTimeout(Context::make(), kSchtasksLimit), schtasks, args);
  if (run.result) return {};
  if (run.output.empty()) return fail(std::move(run.result.error()));
  return fail(errorf("%s (%w)", run.output, run.result.error()));
}

}  // namespace

std::wstring quotedPath(const std::wstring& path) {
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (const wchar_t c : path) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out.push_back(c);
  }
  out.append(slashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring taskCommand(const std::wstring& program) {
  return quotedPath(program) + L" " + std::wstring(kAutostartArgument);
}

std::vector<std::string> createTaskArguments(const std::wstring& program) {
  // ONLOGON with /RL HIGHEST: at the logon of the user who made the task,
  // elevated without a prompt. /F replaces a task left by an older path.
  return {"/Create", "/TN",     safe::utf8(std::wstring(kTaskName)), "/TR", safe::utf8(taskCommand(program)),
          "/SC",     "ONLOGON", "/RL",                               "HIGHEST", "/F"};
}

std::vector<std::string> deleteTaskArguments() { return {"/Delete", "/TN", safe::utf8(std::wstring(kTaskName)), "/F"}; }

Status createTask(const std::wstring& schtasks, const std::wstring& program) {
  return runSchtasks(schtasks, createTaskArguments(program));
}

Status deleteTask(const std::wstring& schtasks) { return runSchtasks(schtasks, deleteTaskArguments()); }

std::wstring systemSchtasks() {
  PWSTR folder = nullptr;
  std::wstring out;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_System, 0, nullptr, &folder))) out = std::wstring(folder) + L"\\schtasks.exe";
  CoTaskMemFree(folder);
  return out;
}

std::wstring thisProgram() {
  std::wstring path(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n < path.size() ? n : 0);
  return path;
}

}  // namespace vardel::app
