// A stand-in for netsh.exe: appends its arguments as one line to
// netsh.log beside itself, then does what netsh.mode beside itself says.
#include <windows.h>

#include <fstream>
#include <string>

int wmain(int argc, wchar_t** argv) {
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring folder(self, n);
  folder = folder.substr(0, folder.find_last_of(L"\\/"));
  {
    std::wofstream log(folder + L"\\netsh.log", std::ios::app);
    for (int i = 1; i < argc; ++i) log << (i > 1 ? L" " : L"") << argv[i];
    log << L"\n";
  }
  std::wifstream modeFile(folder + L"\\netsh.mode");
  std::wstring mode;
  modeFile >> mode;
  if (mode == L"fail") {
    std::fputs("Element not found.\r\n", stdout);
    return 1;
  }
  if (mode == L"hang") {
    std::fputs("waiting\r\n", stdout);
    std::fflush(stdout);
    // Bounded all the same: a killed parent must not leave this behind for long.
    Sleep(120000);
    return 3;
  }
  std::fputs("Ok.\r\n", stdout);
  return 0;
}
