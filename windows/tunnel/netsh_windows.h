// Runs a console program of the system (netsh) without a window, collects
// what it prints and kills it when the caller's context is cancelled.
#pragma once

#ifndef _WIN32
#error "netsh_windows.h is for Windows builds"
#endif

#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"

namespace vardel::tunnel {

struct ProgramRun {
  Status result;       // the start failure, the kill, or a non-zero exit status
  std::string output;  // standard output and standard error together, as text
};

// Starts `program` (a full path) with `args`, its window hidden, and waits
// for its end.
ProgramRun runHidden(const ContextPtr& ctx, const std::wstring& program, const std::vector<std::string>& args);

// One argument as the C runtime's command-line parser reads it back.
std::wstring quoteArgument(const std::wstring& arg);

}  // namespace vardel::tunnel
