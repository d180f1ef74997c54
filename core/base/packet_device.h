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
  virtual void Close() = 0;
};

}  // namespace vardel
