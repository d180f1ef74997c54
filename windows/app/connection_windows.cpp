#include "windows/app/connection_windows.h"

#include "windows/tunnel/network_watch_windows.h"
#include "windows/tunnel/session_windows.h"

namespace vardel::app {

Status runTunnel(const ContextPtr& ctx, const std::string& seed, const run::StatusFunc& status,
                 const profile::Profile& profile) {
  return tunnel::Run(ctx, seed, status, profile);
}

void networkResumed() { tunnel::notifyResume(); }

}  // namespace vardel::app
