// The start at logon: a scheduled task "Vardel" that runs the program with
// the highest privileges when this user logs on (a Run key cannot start a
// program that needs administrator rights), made from an XML definition
// and removed with schtasks.exe, run hidden. The definition sets what
// schtasks' command-line switches cannot: the task also starts and keeps
// running on battery power, and has no time limit. The name and the
// definition live here only: the settings window makes the task and the
// package's clean-up removes it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/safe_folder_windows.h"

namespace vardel::app {

inline constexpr std::wstring_view kTaskName = L"Vardel";
// The task's one argument: the program starts hidden in the notification area.
inline constexpr std::wstring_view kAutostartArgument = L"--autostart";

// The files the definition is written to in the data folder, each under a
// new name; one is left only by a program that ended while schtasks ran.
inline constexpr std::wstring_view kTaskFilePrefix = L"task-";
inline constexpr std::wstring_view kTaskFilePattern = L"task-*.xml";

// `path` quoted for CommandLineToArgvW even without spaces in it; a quote
// inside and backslashes before one are escaped.
std::wstring quotedPath(const std::wstring& path);

// What the task runs, as one command line: the program's full path,
// quoted, and the argument.
std::wstring taskCommand(const std::wstring& program);

// `text` for XML content or an attribute: &, <, >, both quotes and the
// line breaks and tab as references. A character XML cannot carry at all
// (other control characters, a lone surrogate half) is an error.
Result<std::wstring> xmlEscaped(std::wstring_view text);

// The task's definition (Task Scheduler schema 1.2): started at the logon
// of `user` (DOMAIN\name or a SID) only, as that user with the highest
// rights, on battery power too, never stopped by a time limit, one copy at
// a time; it runs `program` (a full path) with the argument.
Result<std::wstring> taskXml(const std::wstring& program, const std::wstring& user);

// DOMAIN\name of this process's token, or its SID when the name cannot be
// looked up.
Result<std::wstring> tokenUser();

// Where the definition is written while schtasks reads it: the admin-only
// data folder, checked and held as the driver step does.
struct TaskFolder {
  std::wstring root;                           // %ProgramData%\Vardel when empty
  const safe::FolderCalls* folders = nullptr;  // the system's when null
};

// schtasks.exe's arguments (UTF-8, each one argument) to make the task
// from the definition in `xmlFile`, replacing one of the same name, and
// to delete it.
std::vector<std::string> createTaskArguments(const std::wstring& xmlFile);
std::vector<std::string> deleteTaskArguments();

// Runs `schtasks` (a full path) with those arguments; a failure carries
// what schtasks printed. The definition is written, UTF-16 with a byte
// order mark, to a file of a new name in the data folder and deleted once
// schtasks has returned, whatever it answered.
Status createTask(const std::wstring& schtasks, const std::wstring& program, const TaskFolder& folder = {});
Status deleteTask(const std::wstring& schtasks);

// %SystemRoot%\System32\schtasks.exe and this program's full path.
std::wstring systemSchtasks();
std::wstring thisProgram();

}  // namespace vardel::app
