// The Windows connection: the shared run sequence over the Windows platform
// (Wintun adapter, IP Helper routes, WFP DNS filter, netsh DNS servers) with
// the product's endpoints. The desktop program calls Run on a background
// task; cancelling `ctx` is the only way to stop it.
#pragma once

#include <memory>
#include <string>

#include "client/node_keeper.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/profile/profile.h"
#include "core/run/run.h"

namespace vardel::tunnel {

// No error when the run ended because `ctx` was cancelled while connected;
// otherwise the failed step's error (see run::Run). `allowLan` is the
// store's "allow LAN" switch: the local network stays reachable past the
// block outside the tunnel.
Status Run(const ContextPtr& ctx, const std::string& seed, const run::StatusFunc& status,
           const profile::Profile& profile, bool allowLan);

// The program's overlay node between connections, which Run's sessions take
// over (and a test's own sessions may); the program says when it stays and
// when it ends.
std::shared_ptr<client::NodeKeeper> nodeKeeper();

}  // namespace vardel::tunnel
