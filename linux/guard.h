// What keeps one connection per network namespace and cleans up after a
// run that cannot: the connect lock, and a guardian process that outlives a
// killed client long enough to undo its machine changes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.h"

namespace vardel::linuxhost {

// The inode of this process's network namespace: names per-namespace state.
Result<std::uint64_t> netnsId();

inline constexpr const char* kAlreadyRunning = "подключение уже запущено в этом сетевом пространстве";

// An exclusive lock on `path` (created if missing), held until destroyed
// and by whichever process is handed fd() meanwhile. Fails with
// kAlreadyRunning when another process holds it.
class ConnectLock {
 public:
  static Result<ConnectLock> Take(const std::filesystem::path& path);
  ConnectLock(ConnectLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ConnectLock& operator=(ConnectLock&&) = delete;
  ~ConnectLock();
  int fd() const { return fd_; }

 private:
  explicit ConnectLock(int fd) : fd_(fd) {}
  int fd_;
};

// The descriptors a guardian program finds open besides stdin (/dev/null),
// stdout and stderr: the read end of the client's pipe and, when handed
// one, the connect lock. Nothing else is inherited.
inline constexpr int kGuardPipeFd = 3;
inline constexpr int kGuardLockFd = 4;

// A process that waits for this one to end: `program` with `args`, started
// by fork and an immediate exec, since this process already runs threads
// (the overlay's runtime) and a forked copy may only exec. Holding the lock
// keeps the next connect out until the guardian has cleaned up. The
// guardian starts with SIGINT, SIGTERM, SIGHUP and SIGPIPE ignored, since
// the first three reach the whole process group from a terminal.
class Guardian {
 public:
  static Result<Guardian> Start(const std::string& program, const std::vector<std::string>& args, int lockFd = -1);
  Guardian(Guardian&& o) noexcept : pid_(std::exchange(o.pid_, -1)), pipe_(std::exchange(o.pipe_, -1)) {}
  Guardian& operator=(Guardian&&) = delete;
  // The client undid everything itself: the guardian ends without
  // cleaning, and is waited for.
  void done();
  ~Guardian() { done(); }
  pid_t pid() const { return pid_; }

 private:
  Guardian(pid_t pid, int pipe) : pid_(pid), pipe_(pipe) {}
  pid_t pid_;
  int pipe_;
};

// The guardian's side: blocks until the client writes its byte (false) or
// ends without it (true). Fails when `pipe` is not a pipe.
Result<bool> clientDied(int pipe = kGuardPipeFd);

}  // namespace vardel::linuxhost
