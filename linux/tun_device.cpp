#include "linux/tun_device.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace vardel::linuxhost {

Result<std::unique_ptr<TunDevice>> TunDevice::Open(const std::string& name) {
  if (name.size() >= IFNAMSIZ) return fail(errorf("TUN %s: name too long", name));
  // Non-blocking: a read is tried first and poll waits only when nothing is
  // there, so a busy device costs one system call per packet.
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(errorf("open /dev/net/tun: %w", errnoError(errno)));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    const int err = errno;
    ::close(fd);
    return fail(errorf("TUNSETIFF %s: %w", name, errnoError(err)));
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    ::close(fd);
    return fail(errorf("eventfd: %w", errnoError(err)));
  }
  return std::unique_ptr<TunDevice>(new TunDevice(fd, wake, ifr.ifr_name));
}

TunDevice::~TunDevice() {
  Close();
  ::close(fd_);
  ::close(wake_);
}

Result<std::size_t> TunDevice::Read(std::span<std::uint8_t> buffer) {
  for (;;) {
    if (closed_) return fail(Error("TUN closed", ErrorCode{ErrorKind::Errno, EBADF}));
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return fail(errnoError(errno));
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return fail(errorf("TUN poll: %w", errnoError(errno)));
  }
}

Result<std::size_t> TunDevice::Write(std::span<const std::uint8_t> packet) {
  const iovec one{const_cast<std::uint8_t*>(packet.data()), packet.size()};
  return writeVector(&one, 1);
}

Result<std::size_t> TunDevice::WriteGather(std::span<const Piece> pieces) {
  constexpr std::size_t kMaxPieces = 64;
  if (pieces.size() > kMaxPieces) return PacketDevice::WriteGather(pieces);  // joined first
  iovec iov[kMaxPieces];
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    iov[i] = {const_cast<std::uint8_t*>(pieces[i].data()), pieces[i].size()};
  }
  return writeVector(iov, static_cast<int>(pieces.size()));
}

Result<std::size_t> TunDevice::writeVector(const iovec* iov, int count) {
  for (;;) {
    if (closed_) return fail(Error("TUN closed", ErrorCode{ErrorKind::Errno, EBADF}));
    const ssize_t n = ::writev(fd_, iov, count);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return fail(errnoError(errno));
    pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return fail(errorf("TUN poll: %w", errnoError(errno)));
  }
}

void TunDevice::Close() {
  if (closed_.exchange(true)) return;
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

}  // namespace vardel::linuxhost
