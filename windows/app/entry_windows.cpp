#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

#include "windows/app/autostart_windows.h"
#include "windows/app/main_windows.h"
#include "windows/app/uninstall_windows.h"

namespace {

// The arguments after the program's name.
std::vector<std::wstring> arguments() {
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::wstring> args;
  for (int i = 1; argv && i < count; ++i) args.emplace_back(argv[i]);
  LocalFree(argv);
  return args;
}

}  // namespace

int main() {
  // The package's clean-up runs without a window; --autostart (the start
  // at logon) starts the program hidden in the notification area; any
  // other argument is ignored and the program starts as usual.
  const auto args = arguments();
  if (auto status = vardel::app::uninstallIfAsked(args, vardel::app::realUninstallSystem())) return *status;
  bool autostart = false;
  for (const auto& arg : args) autostart = autostart || arg == vardel::app::kAutostartArgument;
  return vardel::app::runProgram(autostart);
}
