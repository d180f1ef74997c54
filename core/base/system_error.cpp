/*
 * Looks up the system's text for an error number, converts it from UTF-16 to UTF-8 and trims its
 * line end, falling back to the bare number when there is no text.
 */
#include "core/base/system_error.h"

#include <windows.h>

#include <string>

namespace vardel {

namespace {

std::string toUtf8(std::wstring_view text) {
  if (text.empty()) return {};
  // The first call only measures and the second fills; a failed measurement gives an empty string.
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                        nullptr);
  }
  return out;
}

}  // namespace

Error systemError(std::uint32_t code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the function stores a pointer to its own buffer in text, hence the cast
  // and the LocalFree below.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  std::wstring message;
  if (n > 0 && text) message.assign(text, n);
  if (text) LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
    message.pop_back();
  }
  std::string utf8 = toUtf8(message);
  if (utf8.empty()) utf8 = "Windows error " + std::to_string(code);
  return Error(std::move(utf8), ErrorCode{ErrorKind::System, static_cast<std::int64_t>(code)});
}

Error lastSystemError() { return systemError(GetLastError()); }

}  // namespace vardel
