// The engine's sessions for the run: the settings checked, the overlay node
// started with their seed and peers (or lent by a keeper), and the session
// made on that node.
// The core takes the node already running; starting it is the hosts'.
#pragma once

#include <memory>
#include <string_view>

#include "client/node_keeper.h"
#include "core/base/error.h"
#include "core/engine/session.h"
#include "core/run/run.h"

namespace vardel::client {

// One started session on a node of its own; the settings' checks come
// first, in the session's order. On failure nothing is left running.
Result<std::shared_ptr<engine::Session>> startSession(std::string_view settings, engine::SessionOptions options = {});

// Sessions of the engine with these endpoints, for run::Config::newSession;
// each on a node of its own, or on one that `keeper` lends.
run::SessionFactory engineSessions(engine::SessionOptions options = {}, std::shared_ptr<NodeKeeper> keeper = nullptr);

}  // namespace vardel::client
