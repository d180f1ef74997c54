// Tells the program's main window that the machine resumed from sleep, as
// the system does, and exits 0 when the window answered TRUE (1 when it
// answered otherwise, 2 when there was no window or no answer).
#include <windows.h>

#include <cstdio>

int wmain() {
  HWND window = FindWindowW(L"Vardel.Main", nullptr);
  if (!window) {
    std::fprintf(stderr, "no main window\n");
    return 2;
  }
  DWORD_PTR answer = 0;
  if (!SendMessageTimeoutW(window, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0, SMTO_ABORTIFHUNG, 10000, &answer)) {
    std::fprintf(stderr, "no answer: %lu\n", GetLastError());
    return 2;
  }
  std::printf("%llu\n", static_cast<unsigned long long>(answer));
  return answer == TRUE ? 0 : 1;
}
