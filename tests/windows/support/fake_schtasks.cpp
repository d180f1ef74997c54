// A stand-in for schtasks.exe: reads its command line back as Windows
// programs do (CommandLineToArgvW) and appends "run" and then each argument
// on a line of its own, UTF-8, to schtasks.log beside itself. The file named
// after /XML is copied byte for byte to schtasks.xml beside it while it runs
// (nothing is copied when it cannot be read). With "fail" in schtasks.mode
// beside it, it refuses as schtasks does without rights.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <cwchar>

namespace {

std::string utf8(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 1), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.pop_back();
  return out;
}

}  // namespace

int wmain() {
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::filesystem::path folder = std::filesystem::path(std::wstring(self, n)).parent_path();
  int count = 0;
  LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
  {
    std::ofstream log(folder / "schtasks.log", std::ios::app | std::ios::binary);
    log << "run\n";
    for (int i = 1; args && i < count; ++i) log << utf8(args[i]) << "\n";
  }
  for (int i = 1; args && i + 1 < count; ++i) {
    if (_wcsicmp(args[i], L"/XML") != 0) continue;
    std::ifstream xml(std::filesystem::path(args[i + 1]), std::ios::binary);
    if (!xml) break;
    std::ofstream(folder / "schtasks.xml", std::ios::binary) << xml.rdbuf();
  }
  LocalFree(args);
  std::string mode;
  std::ifstream(folder / "schtasks.mode") >> mode;
  if (mode == "fail") {
    std::fputs("ERROR: Access is denied.\r\n", stdout);
    return 1;
  }
  std::fputs("SUCCESS: The scheduled task \"Vardel\" has successfully been created.\r\n", stdout);
  return 0;
}
