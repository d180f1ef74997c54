/*
 * Forwards the window's calls to the tunnel code: a run goes straight to tunnel::Run, the node
 * calls go to what nodeKeeper() returns, which is given a profile's Peers and no other field, and
 * a wake-up goes to notifyResume.
 */
#include "windows/app/connection_windows.h"

#include "windows/tunnel/network_watch_windows.h"
#include "windows/tunnel/session_windows.h"

namespace vardel::app {

Status runTunnel(const ContextPtr& ctx, const std::string& seed, const run::StatusFunc& status,
                 const profile::Profile& profile, bool allowLan) {
  return tunnel::Run(ctx, seed, status, profile, allowLan);
}

bool keepNode(const profile::Profile& profile) { return tunnel::nodeKeeper()->keep(profile.Peers); }

void endNode() { tunnel::nodeKeeper()->end(); }

void endNodeForGood() { tunnel::nodeKeeper()->shutdown(); }

void profileChosen(const profile::Profile& profile) { tunnel::nodeKeeper()->chosen(profile.Peers); }

void networkResumed() { tunnel::notifyResume(); }

}  // namespace vardel::app
