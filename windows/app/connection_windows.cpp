#include "windows/app/connection_windows.h"

#include "windows/tunnel/network_watch_windows.h"
#include "windows/tunnel/session_windows.h"

namespace vardel::app {

Status runTunnel(const ContextPtr& ctx, const std::string& seed, const run::StatusFunc& status,
                 const profile::Profile& profile, bool allowLan) {
  return tunnel::Run(ctx, seed, status, profile, allowLan);
}

void networkResumed() { tunnel::notifyResume(); }

}  // namespace vardel::app
