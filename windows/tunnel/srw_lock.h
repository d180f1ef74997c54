// A reader/writer lock on the system's slim reader/writer lock. MinGW's
// std::shared_mutex sits on winpthreads' rwlock, which under contention can
// let a writer in beside readers (seen as a Wintun send after the session
// ended); the device's close path relies on that never happening.
#pragma once

#ifndef _WIN32
#error "srw_lock.h is for Windows builds"
#endif

#include <windows.h>

namespace vardel::tunnel {

class SrwLock {
 public:
  SrwLock() = default;
  SrwLock(const SrwLock&) = delete;
  SrwLock& operator=(const SrwLock&) = delete;

  void lock() { AcquireSRWLockExclusive(&lock_); }
  bool try_lock() { return TryAcquireSRWLockExclusive(&lock_) != 0; }
  void unlock() { ReleaseSRWLockExclusive(&lock_); }
  void lock_shared() { AcquireSRWLockShared(&lock_); }
  bool try_lock_shared() { return TryAcquireSRWLockShared(&lock_) != 0; }
  void unlock_shared() { ReleaseSRWLockShared(&lock_); }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
};

}  // namespace vardel::tunnel
