// `Vardel.exe --uninstall [--purge DATA_FOLDER]`: what the package runs,
// elevated, before it removes the program's files. It takes away what the
// program made outside its own folder: the scheduled task of the start at
// logon, the Wintun driver package (when no other adapter uses it) and the
// driver folder under ProgramData. With --purge it also removes the user's
// profile file and the data folder that held it.
#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace vardel::app {

// The machine, as the clean-up sees it; tests point it at their own folders
// and programs.
struct UninstallSystem {
  std::wstring programData;  // %ProgramData%
  std::wstring schtasks;     // full path of schtasks.exe
  // Removes the Wintun driver package if the library offers that and no
  // adapter uses it; says what happened.
  std::function<std::string(const std::wstring& driverFolder)> deleteDriver;
  std::function<void(const std::string&)> note;
};

UninstallSystem realUninstallSystem();

// Runs the clean-up for the arguments after the program's name; nullopt when
// they do not ask for it (the program then starts as usual). The result is
// the process exit status: 0 when everything is gone, 1 when something stays.
std::optional<int> uninstallIfAsked(const std::vector<std::wstring>& args, const UninstallSystem& system);

// Removes `names` from `folder` and then the folder, never following a
// reparse point: a folder that is one loses only the link. Absent files and
// an absent folder count as removed.
Status removeFolder(const std::wstring& folder, const std::vector<std::wstring>& names);

}  // namespace vardel::app
