#include "windows/tunnel/session_windows.h"

#include <memory>

#include "client/client.h"
#include "client/sessions.h"
#include "windows/tunnel/machine_lock_windows.h"
#include "windows/tunnel/platform_windows.h"
#include "windows/tunnel/test_hooks_windows.h"

namespace vardel::tunnel {

namespace {

// The adapter, the routes and the DNS filter are the machine's: one run at
// a time across all logon sessions, held until the run has undone
// everything. Taken and released on the run's own thread.
class MachineHost final : public client::Host {
 public:
  Status starting() override {
    auto lock = MachineLock::acquire();
    if (!lock) return fail(lock.error());
    lock_ = std::make_unique<MachineLock>(std::move(*lock));
    return {};
  }
  void finished() override { lock_.reset(); }

 private:
  std::unique_ptr<MachineLock> lock_;
};

}  // namespace

std::shared_ptr<client::NodeKeeper> nodeKeeper() {
  // Never destroyed: the program ends it (shutdown) before it exits, and a
  // run's thread may still hold it then.
  static auto* keeper = new std::shared_ptr<client::NodeKeeper>(std::make_shared<client::NodeKeeper>());
  return *keeper;
}

TestHooks& testHooks() {
  static TestHooks hooks;
  return hooks;
}

Status Run(const ContextPtr& ctx, const std::string& seed, const run::StatusFunc& status,
           const profile::Profile& profile, bool allowLan) {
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
  config.newSession = hooks.sessions ? hooks.sessions : client::engineSessions({}, nodeKeeper());
  MachineHost host;
  const auto outcome = client::connect(ctx, platform, host, status, config);
  if (outcome.kind == client::Outcome::Kind::Stopped) return {};
  return fail(*outcome.error);
}

}  // namespace vardel::tunnel
