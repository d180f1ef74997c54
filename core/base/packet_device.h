// A packet device: one whole IP packet per read and per write. Close may be
// called more than once and from any thread, and unblocks a pending read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/base/error.h"

namespace vardel {

class PacketDevice {
 public:
  virtual ~PacketDevice() = default;
  // Blocks until one packet arrives; returns its length (0 is allowed and
  // means nothing was read).
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buffer) = 0;
  virtual Result<std::size_t> Write(std::span<const std::uint8_t> packet) = 0;
  // False for a device whose Write takes or drops the packet at once and
  // never waits: a stack then writes on its own thread while nothing is
  // queued, saving a thread hand-off per packet.
  virtual bool WriteMayBlock() const { return true; }
  virtual void Close() = 0;
};

}  // namespace vardel
