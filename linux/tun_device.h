// A Linux TUN device as a packet device: one IP packet per read and per
// write (IFF_TUN, no packet information header). Close may be called many
// times and from any thread, and wakes a blocked Read.
//
// With segment offload the kernel hands over a TCP stream's segments merged
// into packets of up to 64 KiB (each led by a virtio-net header, which the
// device strips and adds), so an upload costs one read per 64 KiB instead
// of one per MTU. The checksums of such packets are left to the receiver,
// and the packet stack does not check them.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <sys/uio.h>

#include "core/base/packet_device.h"

namespace vardel::linuxhost {

class TunDevice final : public PacketDevice {
 public:
  // Creates (or attaches to) the TUN interface `name`; the kernel may pick
  // the name when it holds a pattern such as "vardel%d".
  enum class Offload { None, Segments };
  static Result<std::unique_ptr<TunDevice>> Open(const std::string& name, Offload offload = Offload::None);
  ~TunDevice() override;

  const std::string& name() const { return name_; }
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override;
  Result<std::size_t> Write(std::span<const std::uint8_t> packet) override;
  // One writev: the kernel takes the packet's pieces as one packet.
  Result<std::size_t> WriteGather(std::span<const Piece> pieces) override;
  void Close() override;

 private:
  Result<std::size_t> writeVector(const iovec* iov, int count);
  TunDevice(int fd, int wake, std::string name, bool header)
      : fd_(fd), wake_(wake), name_(std::move(name)), header_(header) {}
  int fd_;
  int wake_;  // eventfd that ends a blocked Read
  std::string name_;
  const bool header_;  // each packet led by a virtio-net header
  std::atomic<bool> closed_{false};
};

}  // namespace vardel::linuxhost
