// Builds small zip archives in memory for tests: stored or deflated
// entries, and a declared size that may lie.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vardel::testing {

// Assembles a zip archive in one string. makeZip goes over the items once, appending each local
// header and its data to out while gathering the matching directory entries in central; the
// directory and the end record follow. Offsets are the length of out at that moment, so the order
// of appending matters. A declaredSize changes only the recorded uncompressed size, while the
// checksum, compressed size and data still come from the real content.
struct ZipItem {
  ZipItem(std::string n, std::string c, bool d = true, std::optional<std::uint32_t> size = std::nullopt)
      : name(std::move(n)), content(std::move(c)), deflate(d), declaredSize(size) {}
  std::string name;
  std::string content;
  bool deflate = true;
  std::optional<std::uint32_t> declaredSize;  // instead of the real size
};

namespace detail {
// Low byte first, as zip requires: 0x1234 is written as 34 12. Bits above the low 16 are dropped.
inline void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}
inline std::string rawDeflate(const std::string& in) {
  z_stream z{};
  // Negative window bits give bare deflate data without zlib's header and trailer, which is the
  // form zip entries hold.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound is an upper limit, so one Z_FINISH call has room for all the output; the resize
  // below trims the rest.
  std::string out(deflateBound(&z, static_cast<uLong>(in.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}
}  // namespace detail

inline std::string makeZip(const std::vector<ZipItem>& items) {
  std::string out, central;
  for (const auto& item : items) {
    const std::string data = item.deflate ? detail::rawDeflate(item.content) : item.content;
    // The checksum covers the uncompressed content, also for deflated entries.
    const auto crc = static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(item.content.data()), static_cast<uInt>(item.content.size())));
    const std::uint32_t size = item.declaredSize.value_or(static_cast<std::uint32_t>(item.content.size()));
    // Taken before the local header is added, so it points at that header. After a first item with
    // a one-letter name and 5 data bytes, the second starts at 30 + 1 + 5 = 36.
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    // Zip's method codes: 8 for deflate, 0 for stored.
    const std::uint16_t method = item.deflate ? 8 : 0;
    // Local header.
    detail::put32(out, 0x04034b50);
    detail::put16(out, 20);
    detail::put16(out, 0);
    detail::put16(out, method);
    detail::put32(out, 0);  // time and date
    detail::put32(out, crc);
    detail::put32(out, static_cast<std::uint32_t>(data.size()));
    detail::put32(out, size);
    detail::put16(out, static_cast<std::uint32_t>(item.name.size()));
    detail::put16(out, 0);
    out += item.name;
    out += data;
    // Central directory entry.
    detail::put32(central, 0x02014b50);
    detail::put16(central, 20);
    detail::put16(central, 20);
    detail::put16(central, 0);
    detail::put16(central, method);
    detail::put32(central, 0);
    detail::put32(central, crc);
    detail::put32(central, static_cast<std::uint32_t>(data.size()));
    detail::put32(central, size);
    detail::put16(central, static_cast<std::uint32_t>(item.name.size()));
    // No extra field, no comment, disk 0 and no attributes.
    detail::put16(central, 0);
    detail::put16(central, 0);
    detail::put16(central, 0);
    detail::put16(central, 0);
    detail::put32(central, 0);
    detail::put32(central, offset);
    central += item.name;
  }
  // Must be read before central is appended, since it marks where the directory starts.
  const auto centralOffset = static_cast<std::uint32_t>(out.size());
  out += central;
  detail::put32(out, 0x06054b50);
  detail::put16(out, 0);
  detail::put16(out, 0);
  // Entries on this disk and entries in total, equal because the archive has one disk.
  detail::put16(out, static_cast<std::uint32_t>(items.size()));
  detail::put16(out, static_cast<std::uint32_t>(items.size()));
  detail::put32(out, static_cast<std::uint32_t>(central.size()));
  detail::put32(out, centralOffset);
  detail::put16(out, 0);
  return out;
}

}  // namespace vardel::testing
