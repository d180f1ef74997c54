// Hand-made IPv4/IPv6 TCP and UDP packets with valid checksums, and a
// parser for what a stack sends back: enough to drive a packet stack
// through its packet device in tests.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace vardel::testing {

using Bytes = std::vector<std::uint8_t>;
using boost::asio::ip::address;

namespace tcpflag {
// Turns a Segment into raw IP packet bytes and back. build lays out the TCP or UDP header and
// payload first, then the IP header, and fills in the transport checksum last, because that sum
// also covers the addresses and the transport length. sum16 and fold are the two halves of the
// Internet checksum: partial sums are chained through acc and folded once at the end. parse goes
// by the version nibble and the buffer's size, and does not verify checksums.
constexpr std::uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10;
}

// Adds big-endian 16-bit words without folding. An odd last byte counts as the high half of a
// word: {0x12, 0x34, 0x56} gives 0x1234 + 0x5600 = 0x6834. In a chain only the last piece may have
// an odd length, since padding in the middle would misalign the rest.
inline std::uint32_t sum16(const std::uint8_t* p, std::size_t n, std::uint32_t acc = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) acc += (p[i] << 8) | p[i + 1];
  if (n % 2) acc += p[n - 1] << 8;
  return acc;
}
// Adds the carries back into the low 16 bits, then inverts. It takes a loop because the addition
// can carry again: 0x1ffff becomes 0x10000, then 1.
inline std::uint16_t fold(std::uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<std::uint16_t>(~acc);
}

struct Segment {
  address src, dst;
  std::uint16_t sport = 0, dport = 0;
  std::uint8_t proto = 6;  // 6 TCP, 17 UDP
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  Bytes payload;
};

inline Bytes build(const Segment& s) {
  Bytes l4;
  if (s.proto == 6) {
    l4.assign(20, 0);
    l4[0] = s.sport >> 8, l4[1] = s.sport & 0xff, l4[2] = s.dport >> 8, l4[3] = s.dport & 0xff;
    for (int i = 0; i < 4; ++i) l4[4 + i] = (s.seq >> (24 - 8 * i)) & 0xff, l4[8 + i] = (s.ack >> (24 - 8 * i)) & 0xff;
    // The header length is 5 four-byte words, so no options; the window is 0xffff, the largest
    // possible without scaling.
    l4[12] = 5 << 4, l4[13] = s.flags, l4[14] = 0xff, l4[15] = 0xff;
  } else {
    l4.assign(8, 0);
    const std::size_t len = 8 + s.payload.size();
    l4[0] = s.sport >> 8, l4[1] = s.sport & 0xff, l4[2] = s.dport >> 8, l4[3] = s.dport & 0xff;
    l4[4] = len >> 8, l4[5] = len & 0xff;
  }
  l4.insert(l4.end(), s.payload.begin(), s.payload.end());
  // Where the checksum sits in the transport header. Those two bytes must still be zero when the
  // sum is taken.
  const std::size_t ck = s.proto == 6 ? 16 : 6;
  Bytes pkt;
  std::uint32_t pseudo = 0;
  // The source picks the IP version; a destination of the other family makes the conversion below
  // throw.
  if (s.src.is_v4()) {
    const auto a = s.src.to_v4().to_bytes(), b = s.dst.to_v4().to_bytes();
    pkt.assign(20, 0);
    const std::size_t total = 20 + l4.size();
    pkt[0] = 0x45, pkt[2] = total >> 8, pkt[3] = total & 0xff, pkt[8] = 64, pkt[9] = s.proto;
    std::memcpy(&pkt[12], a.data(), 4);
    std::memcpy(&pkt[16], b.data(), 4);
    const std::uint16_t h = fold(sum16(pkt.data(), 20));
    pkt[10] = h >> 8, pkt[11] = h & 0xff;
    pseudo = sum16(a.data(), 4, sum16(b.data(), 4)) + s.proto + static_cast<std::uint32_t>(l4.size());
  } else {
    const auto a = s.src.to_v6().to_bytes(), b = s.dst.to_v6().to_bytes();
    pkt.assign(40, 0);
    // Unlike IPv4's total, this length leaves out the 40-byte IP header, and IPv6 has no header
    // checksum to fill in.
    pkt[0] = 0x60, pkt[4] = l4.size() >> 8, pkt[5] = l4.size() & 0xff, pkt[6] = s.proto, pkt[7] = 64;
    std::memcpy(&pkt[8], a.data(), 16);
    std::memcpy(&pkt[24], b.data(), 16);
    pseudo = sum16(a.data(), 16, sum16(b.data(), 16)) + s.proto + static_cast<std::uint32_t>(l4.size());
  }
  const std::uint16_t c = fold(sum16(l4.data(), l4.size(), pseudo));
  l4[ck] = c >> 8, l4[ck + 1] = c & 0xff;
  pkt.insert(pkt.end(), l4.begin(), l4.end());
  return pkt;
}

// Gives nothing for an empty buffer, another IP version or a cut-off IP header. With fewer than 8
// bytes after the IP header, only the addresses and protocol are set.
inline std::optional<Segment> parse(const Bytes& p) {
  if (p.empty()) return std::nullopt;
  Segment s;
  std::size_t off = 0;
  if (p[0] >> 4 == 4 && p.size() >= 20) {
    boost::asio::ip::address_v4::bytes_type a, b;
    std::memcpy(a.data(), &p[12], 4), std::memcpy(b.data(), &p[16], 4);
    s.src = boost::asio::ip::address_v4(a), s.dst = boost::asio::ip::address_v4(b);
    s.proto = p[9];
    // The low nibble counts four-byte words, so 0x45 gives 20 and any IPv4 options are skipped.
    off = (p[0] & 0x0f) * 4;
  } else if (p[0] >> 4 == 6 && p.size() >= 40) {
    boost::asio::ip::address_v6::bytes_type a, b;
    std::memcpy(a.data(), &p[8], 16), std::memcpy(b.data(), &p[24], 16);
    s.src = boost::asio::ip::address_v6(a), s.dst = boost::asio::ip::address_v6(b);
    s.proto = p[6];
    off = 40;
  } else {
    return std::nullopt;
  }
  if (p.size() < off + 8) return s;
  s.sport = (p[off] << 8) | p[off + 1], s.dport = (p[off + 2] << 8) | p[off + 3];
  if (s.proto == 6 && p.size() >= off + 20) {
    for (int i = 0; i < 4; ++i) s.seq = (s.seq << 8) | p[off + 4 + i], s.ack = (s.ack << 8) | p[off + 8 + i];
    s.flags = p[off + 13];
    const std::size_t hl = (p[off + 12] >> 4) * 4;
    s.payload.assign(p.begin() + static_cast<std::ptrdiff_t>(off + hl), p.end());
  } else if (s.proto == 17) {
    s.payload.assign(p.begin() + static_cast<std::ptrdiff_t>(off + 8), p.end());
  }
  return s;
}

}  // namespace vardel::testing
