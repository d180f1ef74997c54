#include "windows/app/autostart_windows.h"

#include <windows.h>

#include <sddl.h>
#include <shlobj.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include "core/base/cleanup.h"
#include "core/base/context.h"
#include "core/base/system_error.h"
#include "driver/download.h"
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

// Tries at a file name nobody has taken.
constexpr int kNameAttempts = 100;

// The data folder held open, as the driver step holds it, while the
// definition lies in it.
Result<safe::HeldFolders> holdDataFolder(const TaskFolder& folder) {
  std::wstring root = folder.root;
  if (root.empty()) {
    auto known = driver::programDataRoot();
    if (!known) return fail(std::move(known.error()));
    root = safe::wide(*known);
  }
  std::filesystem::path rootPath(root);
  if (!rootPath.has_filename()) rootPath = rootPath.parent_path();
  const safe::FolderCalls& calls = folder.folders ? *folder.folders : safe::systemFolderCalls();
  return safe::holdAdminFolders(calls, rootPath.parent_path().wstring(), {rootPath.filename().wstring()});
}

// Writes `xml` as UTF-16 LE with a byte order mark, as schtasks reads it,
// to a new file in `folder`; never over an existing one.
Result<std::wstring> writeTaskFile(const std::wstring& folder, const std::wstring& xml) {
  static std::atomic<unsigned> counter{0};
  std::wstring contents = L"\uFEFF" + xml;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::wstring path = folder + L"\\" + std::wstring(kTaskFilePrefix) + std::to_wstring(GetCurrentProcessId()) +
                              L"-" + std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(++counter) + L".xml";
    const HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      return fail(errorf("%s: %w", safe::utf8(path), lastSystemError()));
    }
    const auto bytes = static_cast<DWORD>(contents.size() * sizeof(wchar_t));
    DWORD written = 0;
    const bool ok = WriteFile(h, contents.data(), bytes, &written, nullptr) && written == bytes;
    Error failure = ok ? Error() : lastSystemError();
    CloseHandle(h);
    if (!ok) {
      DeleteFileW(path.c_str());
      return fail(errorf("%s: %w", safe::utf8(path), failure));
    }
    return path;
  }
  return fail(errorf("%s: %w", safe::utf8(folder), systemError(ERROR_FILE_EXISTS)));
}

std::wstring element(std::wstring_view name, const std::wstring& escaped) {
  return L"<" + std::wstring(name) + L">" + escaped + L"</" + std::wstring(name) + L">";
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

Result<std::wstring> xmlEscaped(std::wstring_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    switch (c) {
      case L'&': out += L"&amp;"; continue;
      case L'<': out += L"&lt;"; continue;
      case L'>': out += L"&gt;"; continue;
      case L'"': out += L"&quot;"; continue;
      case L'\'': out += L"&apos;"; continue;
      // Kept as they are: a parser would turn a bare CR into LF.
      case L'\t': out += L"&#9;"; continue;
      case L'\n': out += L"&#10;"; continue;
      case L'\r': out += L"&#13;"; continue;
      default: break;
    }
    const bool high = c >= 0xD800 && c <= 0xDBFF, low = c >= 0xDC00 && c <= 0xDFFF;
    if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      out += c;
      out += text[++i];
      continue;
    }
    if (c < 0x20 || high || low || c == 0xFFFE || c == 0xFFFF) {
      return fail(errorf("«%s»: символ U+%04X нельзя записать в задачу планировщика", safe::utf8(text),
                         static_cast<unsigned>(c)));
    }
    out += c;
  }
  return out;
}

Result<std::wstring> taskXml(const std::wstring& program, const std::wstring& user) {
  auto command = xmlEscaped(program);
  if (!command) return fail(std::move(command.error()));
  auto userId = xmlEscaped(user);
  if (!userId) return fail(std::move(userId.error()));
  // The logon of this user alone, as this user with the highest rights
  // (elevated without a prompt). Battery power neither holds back the start
  // nor stops the task, and no time limit ends it: the connection runs for
  // days. A second start while the program runs is ignored.
  return L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"
         L"<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\r\n"
         L"  <RegistrationInfo>" + element(L"Description", L"Vardel: запуск при входе в Windows") +
         L"</RegistrationInfo>\r\n"
         L"  <Triggers>\r\n"
         L"    <LogonTrigger>" + element(L"Enabled", L"true") + element(L"UserId", *userId) + L"</LogonTrigger>\r\n"
         L"  </Triggers>\r\n"
         L"  <Principals>\r\n"
         L"    <Principal id=\"Author\">" + element(L"UserId", *userId) + element(L"LogonType", L"InteractiveToken") +
         element(L"RunLevel", L"HighestAvailable") + L"</Principal>\r\n"
         L"  </Principals>\r\n"
         L"  <Settings>\r\n"
         L"    " + element(L"MultipleInstancesPolicy", L"IgnoreNew") + L"\r\n"
         L"    " + element(L"DisallowStartIfOnBatteries", L"false") + L"\r\n"
         L"    " + element(L"StopIfGoingOnBatteries", L"false") + L"\r\n"
         L"    " + element(L"AllowHardTerminate", L"true") + L"\r\n"
         L"    " + element(L"StartWhenAvailable", L"false") + L"\r\n"
         L"    " + element(L"AllowStartOnDemand", L"true") + L"\r\n"
         L"    " + element(L"Enabled", L"true") + L"\r\n"
         L"    " + element(L"Hidden", L"false") + L"\r\n"
         L"    " + element(L"ExecutionTimeLimit", L"PT0S") + L"\r\n"
         L"  </Settings>\r\n"
         L"  <Actions Context=\"Author\">\r\n"
         L"    <Exec>" + element(L"Command", *command) + element(L"Arguments", std::wstring(kAutostartArgument)) +
         L"</Exec>\r\n"
         L"  </Actions>\r\n"
         L"</Task>\r\n";
}

Result<std::wstring> tokenUser() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return fail(lastSystemError());
  Cleanup close;
  close.add([token] { CloseHandle(token); });
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size ? size : 1);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return fail(lastSystemError());
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  wchar_t name[256], domain[256];
  DWORD nameSize = 256, domainSize = 256;
  SID_NAME_USE use{};
  if (LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) {
    return domainSize ? std::wstring(domain) + L"\\" + name : std::wstring(name);
  }
  // An account whose name cannot be looked up now (a domain out of reach)
  // is still named by its SID.
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return fail(lastSystemError());
  std::wstring out(text);
  LocalFree(text);
  return out;
}

std::vector<std::string> createTaskArguments(const std::wstring& xmlFile) {
  // /F replaces a task left by an older path or definition.
  return {"/Create", "/TN", safe::utf8(std::wstring(kTaskName)), "/XML", safe::utf8(xmlFile), "/F"};
}

std::vector<std::string> deleteTaskArguments() { return {"/Delete", "/TN", safe::utf8(std::wstring(kTaskName)), "/F"}; }

Status createTask(const std::wstring& schtasks, const std::wstring& program, const TaskFolder& folder) {
  auto user = tokenUser();
  if (!user) return fail(errorf("пользователь процесса: %w", user.error()));
  auto xml = taskXml(program, *user);
  if (!xml) return fail(std::move(xml.error()));
  // Never %TEMP%: whoever may change the file before schtasks reads it
  // chooses what runs elevated at the next logon.
  auto held = holdDataFolder(folder);
  if (!held) return fail(std::move(held.error()));
  auto file = writeTaskFile(held->path(), *xml);
  if (!file) return fail(std::move(file.error()));
  Status made = runSchtasks(schtasks, createTaskArguments(*file));
  DeleteFileW(file->c_str());
  return made;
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
