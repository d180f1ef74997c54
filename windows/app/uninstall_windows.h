// `Vardel.exe --uninstall [--purge DATA_FOLDER]`: what the package runs,
// elevated, before it removes the program's files. It takes away what the
// program made outside its own folder: the scheduled task of the start at
// logon, the Wintun driver package (when no adapter uses it) and the driver
// folder under ProgramData. With --purge it also removes the user's profile
// file and the data folder that held it. It never follows a reparse point:
// a link planted on the way goes as a link, and nothing behind it is
// touched or loaded.
#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "driver/download.h"

namespace vardel::app {

// The machine, as the clean-up sees it; tests point it at their own folders,
// programs and folder double.
struct UninstallSystem {
  std::wstring programData;  // %ProgramData%
  std::wstring schtasks;     // full path of schtasks.exe
  // Opening and checking folders; the system's when null.
  const safe::FolderCalls* folders = nullptr;
  // What the driver step trusts; nothing is downloaded here.
  driver::Options driver;
  // Asks the verified library to remove the driver package.
  std::function<Status(const driver::Installed&)> deleteDriver;
  std::function<void(const std::string&)> note;
};

UninstallSystem realUninstallSystem();

// Runs the clean-up for the arguments after the program's name; nullopt when
// they do not ask for it (the program then starts as usual). The result is
// the process exit status: 0 when everything is gone, 1 when something
// stays, 2 for arguments it does not know.
std::optional<int> uninstallIfAsked(const std::vector<std::wstring>& args, const UninstallSystem& system);

}  // namespace vardel::app
