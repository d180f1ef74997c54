// The one way a test build of the program swaps the machine for doubles:
// the driver's sources (a built-in archive and its digest), the system
// tables, the adapter and the session factory. Only a test translation unit
// sets these, before the first connection; the shipped program never
// touches them, and nothing at run time (no flag, variable or file) does.
#pragma once

#ifndef _WIN32
#error "test_hooks_windows.h is for Windows builds"
#endif

#include <optional>
#include <string>

#include "core/run/run.h"
#include "driver/download.h"
#include "windows/tunnel/configure_windows.h"
#include "windows/tunnel/platform_windows.h"

namespace vardel::tunnel {

struct TestHooks {
  std::optional<driver::Options> driver;
  std::optional<std::string> driverRoot;
  const System* system = nullptr;  // realSystem() when null
  DeviceOpener openDevice;         // the Wintun adapter when empty
  run::SessionFactory sessions;    // the engine's sessions when empty
};
TestHooks& testHooks();

}  // namespace vardel::tunnel
