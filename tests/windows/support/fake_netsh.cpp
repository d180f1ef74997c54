// A stand-in for netsh.exe: appends its arguments as one line to
// netsh.log beside itself, then does what netsh.mode beside itself says.
// When netsh.probe beside it names a handle value (in decimal) of a
// signalled event, it writes to netsh.inherited whether that handle is
// open in this process.
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

int wmain(int argc, wchar_t** argv) {
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::filesystem::path folder = std::filesystem::path(std::wstring(self, n)).parent_path();
  std::ifstream modeFile(folder / "netsh.mode");
  std::string mode;
  modeFile >> mode;
  // Printed before the run is logged: a test that kills the run once it
  // is logged finds this in the output.
  if (mode == "hang") {
    std::fputs("waiting\r\n", stdout);
    std::fflush(stdout);
  }
  {
    std::ofstream log(folder / "netsh.log", std::ios::app);
    for (int i = 1; i < argc; ++i) log << (i > 1 ? " " : "") << std::filesystem::path(argv[i]).string();
    log << "\n";
  }
  if (std::ifstream probe(folder / "netsh.probe"); probe) {
    unsigned long long value = 0;
    probe >> value;
    const auto handle = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(value));
    // The handle is a signalled event: a handle of ours that merely has
    // the same value does not count.
    DWORD flags = 0;
    const bool open = GetHandleInformation(handle, &flags) != 0 && WaitForSingleObject(handle, 0) == WAIT_OBJECT_0;
    std::ofstream(folder / "netsh.inherited", std::ios::app) << (open ? "yes" : "no") << "\n";
  }
  bool ipv6 = false;
  for (int i = 1; i < argc; ++i) ipv6 = ipv6 || std::wstring(argv[i]) == L"ipv6";
  if (mode == "noipv6" && ipv6) {
    std::fputs("Element not found.\r\n", stdout);
    return 1;
  }
  if (mode == "fail") {
    std::fputs("Element not found.\r\n", stdout);
    return 1;
  }
  if (mode == "hang") {
    // Bounded all the same: a test that fails to kill it is not left with it for long.
    Sleep(120000);
    return 3;
  }
  std::fputs("Ok.\r\n", stdout);
  return 0;
}
