#include "linux/guard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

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

Result<Guardian> Guardian::Start(const std::function<void()>& cleanup) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errnoError(errno, "pipe2"));
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return fail(errnoError(err, "fork"));
  }
  if (pid == 0) {
    ::close(fds[1]);
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGTERM, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    ::prctl(PR_SET_NAME, "vardel-guard");
    char byte = 0;
    ssize_t n;
    while ((n = ::read(fds[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    // A byte: the client finished its own clean-up. End of file: it died.
    if (n != 1) cleanup();
    ::_exit(0);
  }
  ::close(fds[0]);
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

}  // namespace vardel::linuxhost
