// The one call from the window into the tunnel: a whole connection run,
// blocking until it ends (see tunnel::Run).
#pragma once

#include <string>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/run/run.h"
#include "profile/profile.h"

namespace vardel::app {

Status runTunnel(const ContextPtr& ctx, const std::string& seed, const run::StatusFunc& status,
                 const profile::Profile& profile);

}  // namespace vardel::app
