#include "windows/tunnel/machine_lock_windows.h"

#include <sddl.h>

#include "core/base/system_error.h"

namespace vardel::tunnel {

Result<MachineLock> MachineLock::acquire(const wchar_t* name) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kMachineLockSddl, SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    return fail(errorf("блокировка подключения: %w", lastSystemError()));
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  HANDLE mutex = CreateMutexW(&attributes, FALSE, name);
  const DWORD created = GetLastError();
  LocalFree(descriptor);
  if (!mutex) {
    // A mutex of that name whose DACL shuts us out: held by a run we
    // cannot even look at.
    if (created == ERROR_ACCESS_DENIED) return fail(errorf("%s (%w)", kAlreadyConnected, systemError(created)));
    return fail(errorf("блокировка подключения: %w", systemError(created)));
  }
  // Ownership, not existence, is the lock: a handle another run opened
  // only to look does not count. An abandoned mutex (a run that died)
  // is ours.
  switch (WaitForSingleObject(mutex, 0)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:
      return MachineLock(mutex);
    case WAIT_TIMEOUT:
      CloseHandle(mutex);
      return fail(std::string(kAlreadyConnected));
    default: {
      const DWORD err = GetLastError();
      CloseHandle(mutex);
      return fail(errorf("блокировка подключения: %w", systemError(err)));
    }
  }
}

MachineLock::~MachineLock() {
  if (!mutex_) return;
  ReleaseMutex(mutex_);
  CloseHandle(mutex_);
}

}  // namespace vardel::tunnel
