// Runs a test process in a network namespace of its own, so TUN devices,
// addresses and routes it makes vanish with it and never touch the host.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace vardel::testing {

// Moves the calling thread (call it before any other thread starts) into a
// new network namespace with loopback up. False when not permitted.
inline bool enterPrivateNetns() {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
  return std::system("ip link set lo up") == 0;
}

inline bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

}  // namespace vardel::testing
