// What keeps one connection per network namespace and cleans up after a
// run that cannot: the connect lock, and a guardian process that outlives a
// killed client long enough to undo its machine changes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <utility>

#include "core/base/error.h"

namespace vardel::linuxhost {

// The inode of this process's network namespace: names per-namespace state.
Result<std::uint64_t> netnsId();

inline constexpr const char* kAlreadyRunning = "подключение уже запущено в этом сетевом пространстве";

// An exclusive lock on `path` (created if missing), held until destroyed
// and shared with child processes forked meanwhile. Fails with
// kAlreadyRunning when another process holds it.
class ConnectLock {
 public:
  static Result<ConnectLock> Take(const std::filesystem::path& path);
  ConnectLock(ConnectLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ConnectLock& operator=(ConnectLock&&) = delete;
  ~ConnectLock();

 private:
  explicit ConnectLock(int fd) : fd_(fd) {}
  int fd_;
};

// A child process that waits for this one to end. If it ends without
// calling done() (killed), the child runs `cleanup` and exits. Start it
// before any thread: the child is a fork. It ignores SIGINT, SIGTERM and
// SIGHUP, which reach the whole process group from a terminal.
class Guardian {
 public:
  static Result<Guardian> Start(const std::function<void()>& cleanup);
  Guardian(Guardian&& o) noexcept : pid_(std::exchange(o.pid_, -1)), pipe_(std::exchange(o.pipe_, -1)) {}
  Guardian& operator=(Guardian&&) = delete;
  // The client undid everything itself: the child ends without cleaning,
  // and is waited for.
  void done();
  ~Guardian() { done(); }

 private:
  Guardian(pid_t pid, int pipe) : pid_(pid), pipe_(pipe) {}
  pid_t pid_;
  int pipe_;
};

}  // namespace vardel::linuxhost
