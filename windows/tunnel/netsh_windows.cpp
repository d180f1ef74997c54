/*
 * Runs a program without a window, waits for it to end and returns its output as UTF-8 together
 * with a result. runHidden joins the quoted arguments into one command line, sends the child's
 * output and error streams into one pipe, and drains that pipe on a second thread while the
 * calling thread waits. Cancelling the context ends the child through Killer, whose mutex guards
 * the process handle. At the end the order matters: the callback is unregistered, the handle
 * forgotten and the reader joined before the handles are closed and the text is used.
 */
#include "windows/tunnel/netsh_windows.h"

#include <windows.h>

#include <cstddef>
#include <memory>
#include <vector>
#include <mutex>
#include <thread>

#include "windows/tunnel/iphelper_windows.h"

namespace vardel::tunnel {

namespace {

// The first call only measures and the second fills the buffer. Empty text returns early because
// the API rejects a length of 0; a failed measurement gives an empty string.
std::wstring widen(const std::string& text, UINT codePage) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                    nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// Console programs print in the OEM code page.
std::string consoleText(const std::string& bytes) {
  // The conversion goes through UTF-16, since the Windows calls do not convert directly between
  // two byte encodings.
  std::string text = narrow(widen(bytes, CP_OEMCP));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// The process handle, shared with the cancellation callback, which may
// run on another thread at any moment until it is unregistered.
class Killer {
 public:
  explicit Killer(HANDLE process) : process_(process) {}
  // The lock is held across TerminateProcess, so forget() cannot return while the handle is in use
  // here.
  void kill() {
    std::lock_guard lock(mu_);
    if (process_) {
      TerminateProcess(process_, 1);
      killed_ = true;
    }
  }
  // Must run before the handle is closed, as Windows may reuse its value. A later kill() does
  // nothing and leaves killed_ as it was.
  void forget() {
    std::lock_guard lock(mu_);
    process_ = nullptr;
  }
  bool killed() {
    std::lock_guard lock(mu_);
    return killed_;
  }

 private:
  std::mutex mu_;
  HANDLE process_;     // mu_
  bool killed_ = false;  // mu_
};

}  // namespace

// Follows the Microsoft C runtime's rules for splitting a command line, where backslashes are
// special only before a quote. An empty argument becomes "" so that it is not lost.
std::wstring quoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"') {
      // Doubled backslashes are read back as the original run, and the extra one escapes the
      // quote: one backslash before a quote becomes three.
      out.append(slashes * 2 + 1, L'\\');
    } else {
      out.append(slashes, L'\\');
    }
    slashes = 0;
    out.push_back(c);
  }
  // A run at the end now stands before the closing quote, so it is doubled to keep that quote from
  // being escaped.
  out.append(slashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

ProgramRun runHidden(const ContextPtr& ctx, const std::wstring& program, const std::vector<std::string>& args) {
  if (auto why = ctx->err()) return {fail(*why), {}};
  std::wstring line = quoteArgument(program);
  for (const auto& a : args) line += L" " + quoteArgument(widen(a, CP_UTF8));

  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return {fail(systemError(GetLastError())), {}};
  // Both ends were created inheritable; only the write end may stay so, as the handle list
  // requires it.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

  // The child inherits the write end of its pipe and nothing else: no
  // other inheritable handle of ours, opened by any thread meanwhile, goes
  // with it (nor keeps a pipe of somebody else's open).
  SIZE_T listSize = 0;
  // This call is expected to fail: it only reports the size needed for one attribute.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
  std::vector<std::byte> listMemory(listSize);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listMemory.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &listSize)) {
    const DWORD code = GetLastError();
    CloseHandle(readEnd);
    CloseHandle(writeEnd);
    return {fail(systemError(code)), {}};
  }
  // The list stores a pointer to this array, not a copy, so the array must outlive the list.
  HANDLE inherited[] = {writeEnd};
  const BOOL listed = UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                sizeof(inherited), nullptr, nullptr);
  STARTUPINFOEXW start{};
  start.StartupInfo.cb = sizeof(start);
  start.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  start.StartupInfo.wShowWindow = SW_HIDE;
  start.StartupInfo.hStdInput = nullptr;
  start.StartupInfo.hStdOutput = writeEnd;
  start.StartupInfo.hStdError = writeEnd;
  start.lpAttributeList = list;
  PROCESS_INFORMATION info{};
  // CreateProcessW may modify the command line, hence the writable buffer. Inheritance must be
  // TRUE for the handle list to be accepted.
  const BOOL started = listed && CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                                CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                                &start.StartupInfo, &info);
  // Read before the cleanup calls below can overwrite it.
  const DWORD startError = GetLastError();
  DeleteProcThreadAttributeList(list);
  CloseHandle(writeEnd);  // the child holds its own copy; EOF comes when it ends
  if (!started) {
    CloseHandle(readEnd);
    return {fail(systemError(startError)), {}};
  }
  CloseHandle(info.hThread);

  std::string bytes;
  // Reading has to go on during the wait: a child that fills the pipe blocks on its next write and
  // would never exit.
  std::thread reader([&] {
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(readEnd, buffer, sizeof(buffer), &n, nullptr) && n > 0) bytes.append(buffer, n);
  });

  // Shared: a cancellation callback already running may outlive this call.
  auto killer = std::make_shared<Killer>(info.hProcess);
  {
    auto registration = ctx->onCancel([killer](const Error&) { killer->kill(); });
    WaitForSingleObject(info.hProcess, INFINITE);
    registration.reset();
  }
  killer->forget();
  // Only after the join is bytes complete and free of the other thread.
  reader.join();
  CloseHandle(readEnd);

  DWORD exitCode = 0;
  const BOOL haveCode = GetExitCodeProcess(info.hProcess, &exitCode);
  CloseHandle(info.hProcess);
  ProgramRun out{{}, consoleText(bytes)};
  // Tested before the exit code, because a killed child ends with code 1 and would otherwise look
  // like an ordinary failure.
  if (killer->killed()) {
    out.result = fail(errorf("%w: процесс остановлен", ctx->err().value_or(cancelledError())));
  } else if (!haveCode) {
    out.result = fail(systemError(GetLastError()));
  } else if (exitCode != 0) {
    out.result = fail(errorf("код завершения %d", static_cast<std::uint64_t>(exitCode)));
  }
  return out;
}

}  // namespace vardel::tunnel
