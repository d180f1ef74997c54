// The calls from the window into the tunnel: a whole connection run,
// blocking until it ends (see tunnel::Run), and word that the machine woke.
#pragma once

#include <string>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/profile/profile.h"
#include "core/run/run.h"

namespace vardel::app {

Status runTunnel(const ContextPtr& ctx, const std::string& seed, const run::StatusFunc& status,
                 const profile::Profile& profile, bool allowLan);

// The machine resumed from sleep: a running connection checks its routes and
// peers at once. Returns when it has been told.
void networkResumed();

}  // namespace vardel::app
