#include "linux/guard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <linux/close_range.h>

namespace vardel::linuxhost {

Result<std::uint64_t> netnsId() {
  struct stat st;
  if (::stat("/proc/self/ns/net", &st) != 0) return fail(errnoError(errno, "stat /proc/self/ns/net"));
  return static_cast<std::uint64_t>(st.st_ino);
}

Result<ConnectLock> ConnectLock::Take(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(errorf("mkdir %s: %s", path.parent_path().string(), ec.message()));
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errnoError(errno, "open " + path.string()));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return fail(std::string(kAlreadyRunning));
    return fail(errnoError(err, "flock " + path.string()));
  }
  return ConnectLock(fd);
}

ConnectLock::~ConnectLock() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// The forked child's whole life: async-signal-safe calls only, since the
// parent's other threads may hold locks (malloc's among them) that no
// thread of the copy will ever release. Reports an exec failure's errno on
// `status`.
[[noreturn]] void execGuardian(const char* path, char* const* argv, int pipeRead, int lockFd, int devNull, int status,
                               int maxFd) {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    const bool ignored = sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGPIPE;
    action.sa_handler = ignored ? SIG_IGN : SIG_DFL;
    ::sigaction(sig, &action, nullptr);  // fails harmlessly for the C library's own
  }
  // Out of the way of the numbers they go to, then into place.
  int err = 0;
  const int pipeCopy = ::fcntl(pipeRead, F_DUPFD, 10);
  const int lockCopy = lockFd >= 0 ? ::fcntl(lockFd, F_DUPFD, 10) : -1;
  const int statusCopy = ::fcntl(status, F_DUPFD_CLOEXEC, 10);
  if (pipeCopy < 0 || (lockFd >= 0 && lockCopy < 0) || statusCopy < 0 || ::dup2(devNull, 0) < 0 ||
      ::dup2(pipeCopy, kGuardPipeFd) < 0 || (lockCopy >= 0 && ::dup2(lockCopy, kGuardLockFd) < 0)) {
    err = errno;
  } else {
    const unsigned first = lockCopy >= 0 ? kGuardLockFd + 1 : kGuardPipeFd + 1;
    if (::close_range(first, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = static_cast<int>(first); fd < maxFd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(path, argv);
    err = errno;
  }
  (void)!::write(statusCopy >= 0 ? statusCopy : status, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

Result<Guardian> Guardian::Start(const std::string& program, const std::vector<std::string>& args, int lockFd) {
  // Everything the child uses is made before the fork.
  std::vector<std::string> argStore = args;
  if (argStore.empty()) argStore.push_back(program);
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  struct rlimit limit {};
  const int maxFd = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536
                        ? static_cast<int>(limit.rlim_cur)
                        : 65536;

  int fds[2], status[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errnoError(errno, "pipe2"));
  if (::pipe2(status, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return fail(errnoError(err, "pipe2"));
  }
  const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devNull < 0) {
    const int err = errno;
    for (const int fd : {fds[0], fds[1], status[0], status[1]}) ::close(fd);
    return fail(errnoError(err, "open /dev/null"));
  }

  // No handler of this process may run in the child before its exec.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) execGuardian(program.c_str(), argv.data(), fds[0], lockFd, devNull, status[1], maxFd);
  const int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  for (const int fd : {fds[0], status[1], devNull}) ::close(fd);
  if (pid < 0) {
    ::close(fds[1]);
    ::close(status[0]);
    return fail(errnoError(forkErr, "fork"));
  }

  // End of file: the exec went through. An errno: it did not.
  int err = 0;
  ssize_t n;
  while ((n = ::read(status[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(status[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    ::close(fds[1]);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(errnoError(err, "exec " + program));
  }
  return Guardian(pid, fds[1]);
}

void Guardian::done() {
  if (pipe_ >= 0) {
    const char byte = 'x';
    (void)!::write(pipe_, &byte, 1);
    ::close(pipe_);
    pipe_ = -1;
  }
  if (pid_ > 0) {
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

Result<bool> clientDied(int pipe) {
  struct stat st;
  if (::fstat(pipe, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    return fail(errorf("дескриптор %d — не канал от клиента", pipe));
  }
  char byte = 0;
  ssize_t n;
  while ((n = ::read(pipe, &byte, 1)) < 0 && errno == EINTR) {
  }
  // A byte: the client finished its own clean-up. End of file: it died.
  return n != 1;
}

}  // namespace vardel::linuxhost
