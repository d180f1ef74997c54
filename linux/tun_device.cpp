#include "linux/tun_device.h"

#include <algorithm>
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

namespace {

// The virtio-net header (the kernel's layout) that leads each packet with
// offload. Reads only skip it; on writes all of it is zero: a whole packet,
// its checksums made.
struct VirtioNetHeader {
  std::uint8_t flags, gsoType;
  std::uint16_t headerLength, gsoSize, checksumStart, checksumOffset;
};
static_assert(sizeof(VirtioNetHeader) == 10);
constexpr std::size_t kHeaderSize = sizeof(VirtioNetHeader);

}  // namespace

Result<std::unique_ptr<TunDevice>> TunDevice::Open(const std::string& name, Offload offload) {
  if (name.size() >= IFNAMSIZ) return fail(errorf("TUN %s: name too long", name));
  // Non-blocking: a read is tried first and poll waits only when nothing is
  // there, so a busy device costs one system call per packet.
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(errorf("open /dev/net/tun: %w", errnoError(errno)));
  ifreq ifr{};
  const bool header = offload == Offload::Segments;
  ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (header ? IFF_VNET_HDR : 0));
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    const int err = errno;
    ::close(fd);
    return fail(errorf("TUNSETIFF %s: %w", name, errnoError(err)));
  }
  // TCP segments merged, both families; the checksums of what comes in are
  // partial. A kernel that refuses sends whole packets behind the header.
  if (header) (void)::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6);
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    ::close(fd);
    return fail(errorf("eventfd: %w", errnoError(err)));
  }
  return std::unique_ptr<TunDevice>(new TunDevice(fd, wake, ifr.ifr_name, header));
}

TunDevice::~TunDevice() {
  Close();
  ::close(fd_);
  ::close(wake_);
}

Result<std::size_t> TunDevice::Read(std::span<std::uint8_t> buffer) {
  for (;;) {
    if (closed_) return fail(Error("TUN closed", ErrorCode{ErrorKind::Errno, EBADF}));
    VirtioNetHeader header;
    const iovec iov[2] = {{&header, kHeaderSize}, {buffer.data(), buffer.size()}};
    const ssize_t n = header_ ? ::readv(fd_, iov, 2) : ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n) - (header_ ? std::min(static_cast<std::size_t>(n), kHeaderSize) : 0);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return fail(errnoError(errno));
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return fail(errorf("TUN poll: %w", errnoError(errno)));
  }
}

Result<std::size_t> TunDevice::Write(std::span<const std::uint8_t> packet) {
  const Piece one[] = {packet};
  return WriteGather(one);
}

Result<std::size_t> TunDevice::WriteGather(std::span<const Piece> pieces) {
  constexpr std::size_t kMaxPieces = 64;
  if (pieces.size() > kMaxPieces) return PacketDevice::WriteGather(pieces);  // joined first
  static const VirtioNetHeader kWhole{};
  iovec iov[kMaxPieces + 1];
  int count = 0;
  if (header_) iov[count++] = {const_cast<VirtioNetHeader*>(&kWhole), kHeaderSize};
  for (const Piece& p : pieces) iov[count++] = {const_cast<std::uint8_t*>(p.data()), p.size()};
  auto n = writeVector(iov, count);
  if (n && header_) *n -= std::min(*n, kHeaderSize);
  return n;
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
