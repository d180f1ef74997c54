// Word of network changes for a running connection: the system's route and
// interface notifications (IP Helper, looked up by name: older Wine lacks
// them) and resume from sleep, which only the desktop program's window
// hears and passes on through notifyResume.
#pragma once

#ifndef _WIN32
#error "network_watch_windows.h is for Windows builds"
#endif

#include <functional>
#include <memory>
#include <string>

#include "core/run/platform.h"
#include "windows/tunnel/iphelper_windows.h"
#include "windows/tunnel/routes_windows.h"

namespace vardel::tunnel {

// Calls `changed` for each route or interface change that is not one of
// `own`'s, and on each notifyResume, until the returned Undo runs. The Undo
// cancels the registrations and waits for a call in progress, so it must not
// run inside `changed`; no call starts after it. A registration the system
// refuses (or lacks) is left out and `note` says so: the connection goes on
// without it.
run::Undo watchNetwork(const IpHelper& ip, std::shared_ptr<const OwnRoutes> own, std::function<void()> changed,
                       const std::function<void(const std::string&)>& note);

// The machine resumed from sleep: each active watch calls its `changed`, on
// this thread, before this returns.
void notifyResume();

}  // namespace vardel::tunnel
