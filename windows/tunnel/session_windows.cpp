#include "windows/tunnel/session_windows.h"

#include "windows/tunnel/machine_lock_windows.h"
#include "windows/tunnel/platform_windows.h"
#include "windows/tunnel/test_hooks_windows.h"

namespace vardel::tunnel {

TestHooks& testHooks() {
  static TestHooks hooks;
  return hooks;
}

Status Run(const ContextPtr& ctx, const std::string& seed, const run::StatusFunc& status,
           const profile::Profile& profile, bool allowLan) {
  // The adapter, the routes and the DNS filter are the machine's: one run
  // at a time across all logon sessions, held until the run has undone
  // everything.
  auto lock = MachineLock::acquire();
  if (!lock) return fail(lock.error());
  const TestHooks& hooks = testHooks();
  WindowsPlatform::Options options;
  if (hooks.driver) options.driver = *hooks.driver;
  options.driverRoot = hooks.driverRoot;
  options.openDevice = hooks.openDevice;
  WindowsPlatform platform(hooks.system ? *hooks.system : realSystem(), std::move(options));

  run::Config config;
  config.seed = seed;
  config.profile = profile;  // no extra roots on Windows: the system's store serves
  config.allowLan = allowLan;
  config.newSession = hooks.sessions;
  return run::Run(ctx, platform, status, config);
}

}  // namespace vardel::tunnel
