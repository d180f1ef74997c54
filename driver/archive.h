// A zip archive reader over bytes in memory: the central directory in its
// order, and each entry's content (stored or deflated) up to a limit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace vardel::driver {

struct ZipEntry {
  std::string name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t uncompressedSize = 0;  // as declared
  std::uint64_t localHeaderOffset = 0;
};

class ZipReader {
 public:
  // Reads the central directory; the bytes must outlive the reader.
  static Result<ZipReader> open(std::string_view archive);

  const std::vector<ZipEntry>& entries() const { return entries_; }
  // The entry's content, at most `limit` bytes of it. The checksum is
  // checked when the whole content was read.
  Result<std::string> read(const ZipEntry& entry, std::size_t limit) const;

 private:
  std::string_view archive_;
  std::vector<ZipEntry> entries_;
};

}  // namespace vardel::driver
