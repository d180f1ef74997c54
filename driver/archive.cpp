/*
 * Reads a zip from its tail: open() finds the end record, follows it to the central directory and
 * copies each record into an entry. read() then takes one entry, goes to its local header to find
 * where the data starts, and copies or inflates it up to the limit. Offsets and lengths come from
 * the archive itself, so they are compared with the bounds before the bytes behind them are used.
 */
#include "driver/archive.h"

#include <zlib.h>

#include <algorithm>

namespace vardel::driver {

namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;

Error formatError() { return Error("zip: not a valid zip file"); }

// Little-endian, whatever the host's order: bytes 50 4b give 0x4b50. There is no bounds check
// here, so the caller must have made sure that at + 1 is inside.
std::uint16_t u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t u32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(u16(b, at)) | static_cast<std::uint32_t>(u16(b, at + 2)) << 16;
}

}  // namespace

Result<ZipReader> ZipReader::open(std::string_view archive) {
  if (archive.size() < kEndSize) return fail(formatError());
  // The end record sits in the last 22 bytes plus at most a 65535-byte
  // comment.
  const std::size_t lowest = archive.size() > kEndSize + 0xffff ? archive.size() - kEndSize - 0xffff : 0;
  std::size_t end = std::string_view::npos;
  // The decrement happens inside the test, so the start is one above the highest candidate and
  // `lowest` itself is still tried. For a 22-byte archive, at starts at 1 and the body runs once
  // with 0.
  for (std::size_t at = archive.size() - kEndSize + 1; at-- > lowest;) {
    // The signature may also occur by chance, so a match counts only when its declared comment
    // fits in the archive. Going backwards, the last match wins.
    if (u32(archive, at) == kEndSignature && at + kEndSize + u16(archive, at + 20) <= archive.size()) {
      end = at;
      break;
    }
  }
  if (end == std::string_view::npos) return fail(formatError());
  const std::uint16_t count = u16(archive, end + 10);
  const std::uint32_t size = u32(archive, end + 12);
  const std::uint32_t offset = u32(archive, end + 16);
  // Added in 64 bits, because offset 0xffffffff plus size 1 would wrap to 0 in 32 bits and pass.
  if (static_cast<std::uint64_t>(offset) + size > end) return fail(formatError());

  ZipReader reader;
  reader.archive_ = archive;
  std::size_t at = offset;
  for (std::uint16_t i = 0; i < count; ++i) {
    // The fixed part must fit before the end record before its fields are read; the check on
    // `next` below covers the variable part.
    if (at + kCentralSize > end || u32(archive, at) != kCentralSignature) return fail(formatError());
    ZipEntry entry;
    entry.flags = u16(archive, at + 8);
    entry.method = u16(archive, at + 10);
    entry.crc32 = u32(archive, at + 16);
    entry.compressedSize = u32(archive, at + 20);
    entry.uncompressedSize = u32(archive, at + 24);
    const std::size_t nameLength = u16(archive, at + 28);
    const std::size_t extraLength = u16(archive, at + 30);
    const std::size_t commentLength = u16(archive, at + 32);
    entry.localHeaderOffset = u32(archive, at + 42);
    const std::size_t next = at + kCentralSize + nameLength + extraLength + commentLength;
    if (next > end) return fail(formatError());
    entry.name = std::string(archive.substr(at + kCentralSize, nameLength));
    reader.entries_.push_back(std::move(entry));
    at = next;
  }
  return reader;
}

Result<std::string> ZipReader::read(const ZipEntry& entry, std::size_t limit) const {
  const std::size_t at = entry.localHeaderOffset;
  if (at + kLocalSize > archive_.size() || u32(archive_, at) != kLocalSignature) return fail(formatError());
  if (entry.flags & 0x1) return fail("zip: encrypted entries are not supported");
  // The name and extra lengths are read again from the local header, since its extra field may
  // differ in length from the one in the central directory.
  const std::size_t data = at + kLocalSize + u16(archive_, at + 26) + u16(archive_, at + 28);
  // The order matters: once data is known to be inside the archive, the subtraction cannot wrap
  // below zero.
  if (data > archive_.size() || entry.compressedSize > archive_.size() - data) return fail(formatError());
  const std::string_view compressed = archive_.substr(data, entry.compressedSize);

  std::string out;
  bool complete = false;
  if (entry.method == 0) {
    out.assign(compressed.substr(0, std::min<std::size_t>(compressed.size(), limit)));
    complete = out.size() == compressed.size();
  } else if (entry.method == 8) {
    z_stream z{};
    // Negative window bits select raw deflate, the form zip uses, with no zlib header or trailer.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return fail("zip: inflate: cannot start");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    z.avail_in = static_cast<uInt>(compressed.size());
    constexpr std::size_t kChunk = 64 * 1024;
    int rc = Z_OK;
    while (out.size() < limit) {
      const std::size_t old = out.size();
      // The last step is cut to what the limit leaves: with a limit of 100000, the steps are 65536
      // and then 34464 bytes.
      const std::size_t room = std::min(kChunk, limit - old);
      out.resize(old + room);
      z.next_out = reinterpret_cast<Bytef*>(out.data() + old);
      z.avail_out = static_cast<uInt>(room);
      rc = inflate(&z, Z_NO_FLUSH);
      // inflate may fill only part of the room, so the unused tail is dropped and out.size() stays
      // the true count.
      out.resize(old + room - z.avail_out);
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK && !(rc == Z_BUF_ERROR && z.avail_out == 0)) break;
      if (z.avail_in == 0 && z.avail_out != 0) break;  // input ended early
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END && rc != Z_OK && rc != Z_BUF_ERROR) return fail("zip: flate: corrupt input");
    complete = rc == Z_STREAM_END;
    // Stopping short of the limit without the stream's end means missing input; stopping at the
    // limit is a normal cut and returns what was read.
    if (!complete && out.size() < limit) return fail("unexpected EOF");
  } else {
    return fail("zip: unsupported compression algorithm");
  }
  if (complete) {
    const auto crc = ::crc32(0L, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size()));
    if (crc != entry.crc32 || out.size() != entry.uncompressedSize) return fail("zip: checksum error");
  }
  return out;
}

}  // namespace vardel::driver
