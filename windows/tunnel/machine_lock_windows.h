// One connection per machine. The adapter, the routes and the DNS filter
// belong to the whole machine, not to a logon session, so a run holds a
// named mutex in the global namespace for its whole length: a run started
// in any other session (another user, a remote desktop) finds it held and
// stops before it changes anything. The mutex carries its own DACL
// (SYSTEM and Administrators), so that another user's elevated process
// can open it rather than fail on the first owner's default DACL.
#pragma once

#ifndef _WIN32
#error "machine_lock_windows.h is for Windows builds"
#endif

#include <windows.h>

#include <string_view>

#include "core/base/error.h"

namespace vardel::tunnel {

inline constexpr const wchar_t* kMachineLockName = L"Global\\Vardel-Windows-Tunnel";
inline constexpr std::string_view kAlreadyConnected =
    "Vardel уже подключён на этом компьютере, возможно в сеансе другого пользователя. Сначала отключите "
    "то подключение.";
// The mutex's security descriptor: full access for SYSTEM and the
// Administrators group, no one else, inheritance from above blocked.
inline constexpr const wchar_t* kMachineLockSddl = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)";

// Held by the thread that acquired it and released by that thread.
class MachineLock {
 public:
  // Takes the lock at once or fails with kAlreadyConnected when a run
  // anywhere on the machine holds it; never waits.
  static Result<MachineLock> acquire(const wchar_t* name = kMachineLockName);

  MachineLock(MachineLock&& other) noexcept : mutex_(other.mutex_) { other.mutex_ = nullptr; }
  MachineLock& operator=(MachineLock&&) = delete;
  MachineLock(const MachineLock&) = delete;
  ~MachineLock();

  HANDLE handle() const { return mutex_; }

 private:
  explicit MachineLock(HANDLE mutex) : mutex_(mutex) {}
  HANDLE mutex_;
};

}  // namespace vardel::tunnel
