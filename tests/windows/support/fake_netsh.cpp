// A stand-in for netsh.exe: appends its arguments as one line to
// netsh.log beside itself, then does what netsh.mode beside itself says.
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

int wmain(int argc, wchar_t** argv) {
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::filesystem::path folder = std::filesystem::path(std::wstring(self, n)).parent_path();
  {
    std::ofstream log(folder / "netsh.log", std::ios::app);
    for (int i = 1; i < argc; ++i) log << (i > 1 ? " " : "") << std::filesystem::path(argv[i]).string();
    log << "\n";
  }
  std::ifstream modeFile(folder / "netsh.mode");
  std::string mode;
  modeFile >> mode;
  if (mode == "fail") {
    std::fputs("Element not found.\r\n", stdout);
    return 1;
  }
  if (mode == "hang") {
    std::fputs("waiting\r\n", stdout);
    std::fflush(stdout);
    // Bounded all the same: a test that fails to kill it is not left with it for long.
    Sleep(120000);
    return 3;
  }
  std::fputs("Ok.\r\n", stdout);
  return 0;
}
