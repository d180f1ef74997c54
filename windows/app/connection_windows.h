// The calls from the window into the tunnel: a whole connection run,
// blocking until it ends (see tunnel::Run), the overlay node kept between
// runs, and word that the machine woke.
#pragma once

#include <string>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/profile/profile.h"
#include "core/run/run.h"

namespace vardel::app {

Status runTunnel(const ContextPtr& ctx, const std::string& seed, const run::StatusFunc& status,
                 const profile::Profile& profile, bool allowLan);

// The overlay node after a run: after the user's disconnect it stays up for
// a minute for the next connect with the same peers (true when it does: the
// log says so); a failed run, the program's exit, the end of the Windows
// session and the choice of a profile with other peers end it.
bool keepNode(const profile::Profile& profile);
void endNode();
void endNodeForGood();
void profileChosen(const profile::Profile& profile);

// The machine resumed from sleep: a running connection checks its routes and
// peers at once. Returns when it has been told.
void networkResumed();

}  // namespace vardel::app
