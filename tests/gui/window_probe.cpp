// Reads and drives the program's windows from outside, by their classes,
// as the system and Explorer would: the test's way to the notification
// icon's messages, which Wine's notification area cannot click.
//   post CLASS MESSAGE WPARAM LPARAM   posts a message (numbers in decimal)
//   check CLASS ID                     prints the check state of a check box
//   visible CLASS                      prints 1 when the window is visible
// Exits 0, or 2 when there is no such window or control.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  const std::wstring verb = argv[1];
  HWND window = FindWindowW(argv[2], nullptr);
  if (!window) {
    std::fprintf(stderr, "no window\n");
    return 2;
  }
  if (verb == L"post" && argc == 6) {
    const auto number = [](const wchar_t* text) { return std::wcstoull(text, nullptr, 10); };
    return PostMessageW(window, static_cast<UINT>(number(argv[3])), static_cast<WPARAM>(number(argv[4])),
                        static_cast<LPARAM>(number(argv[5])))
               ? 0
               : 2;
  }
  if (verb == L"check" && argc == 4) {
    HWND item = GetDlgItem(window, static_cast<int>(std::wcstol(argv[3], nullptr, 10)));
    if (!item) return 2;
    DWORD_PTR state = 0;
    if (!SendMessageTimeoutW(item, BM_GETCHECK, 0, 0, SMTO_ABORTIFHUNG, 10000, &state)) return 2;
    std::printf("%llu\n", static_cast<unsigned long long>(state));
    return 0;
  }
  if (verb == L"visible" && argc == 3) {
    std::printf("%d\n", IsWindowVisible(window) ? 1 : 0);
    return 0;
  }
  return 2;
}
