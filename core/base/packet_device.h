// A packet device: one whole IP packet per read and per write. Close may be
// called more than once and from any thread, and unblocks a pending read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/error.h"

namespace vardel {

class PacketDevice {
 public:
  using Piece = std::span<const std::uint8_t>;

  virtual ~PacketDevice() = default;
  // Blocks until one packet arrives; returns its length (0 is allowed and
  // means nothing was read).
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buffer) = 0;
  virtual Result<std::size_t> Write(std::span<const std::uint8_t> packet) = 0;
  // One packet given in pieces, in order (the packet stack's buffers are
  // chains). Devices that can gather override this; by default the pieces
  // are joined first, which only a packet of more than one piece needs.
  virtual Result<std::size_t> WriteGather(std::span<const Piece> pieces) {
    if (pieces.size() == 1) return Write(pieces[0]);
    thread_local std::vector<std::uint8_t> joined;
    joined.clear();
    for (const Piece& p : pieces) joined.insert(joined.end(), p.begin(), p.end());
    return Write(joined);
  }
  virtual void Close() = 0;
};

}  // namespace vardel
