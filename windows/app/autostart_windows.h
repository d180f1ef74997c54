// The start at logon: a scheduled task "Vardel" that runs the program with
// the highest privileges when the user logs on (a Run key cannot start a
// program that needs administrator rights), made and removed with
// schtasks.exe, run hidden. The name and the command live here only: the
// settings window makes the task and the package's clean-up removes it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace vardel::app {

inline constexpr std::wstring_view kTaskName = L"Vardel";
// The task's one argument: the program starts hidden in the notification area.
inline constexpr std::wstring_view kAutostartArgument = L"--autostart";

// `path` quoted for CommandLineToArgvW even without spaces in it; a quote
// inside and backslashes before one are escaped.
std::wstring quotedPath(const std::wstring& path);

// What the task runs: the program's full path, quoted, and the argument.
std::wstring taskCommand(const std::wstring& program);

// schtasks.exe's arguments (UTF-8, each one argument) to make the task,
// replacing one of the same name, and to delete it.
std::vector<std::string> createTaskArguments(const std::wstring& program);
std::vector<std::string> deleteTaskArguments();

// Runs `schtasks` (a full path) with those arguments; a failure carries
// what schtasks printed.
Status createTask(const std::wstring& schtasks, const std::wstring& program);
Status deleteTask(const std::wstring& schtasks);

// %SystemRoot%\System32\schtasks.exe and this program's full path.
std::wstring systemSchtasks();
std::wstring thisProgram();

}  // namespace vardel::app
