/*
 * Scans UTF-8 text and converts numbers, addresses and bytes to or from their written form.
 * Trimming, splitting and repair share decodeRune and advance by the size it returns; that is at
 * least 1, so their loops end, and an invalid byte is stepped over alone. The parsers return
 * nothing on bad input, not a partial value.
 */
#include "core/profile/text.h"

#include <boost/url/ipv6_address.hpp>
#include <limits>

namespace vardel::profile {

namespace {

struct Rune {
  char32_t value;
  std::size_t size;  // bytes taken; 1 for an invalid byte
  bool valid;
};

// Decodes the UTF-8 sequence at `i` strictly: no overlong forms, no
// surrogates, nothing above U+10FFFF.
Rune decodeRune(std::string_view s, std::size_t i) {
  // Needs i < s.size(). The cast matters where char is signed: a byte from 0x80 up would be
  // negative and pass for ASCII.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need = 0;
  char32_t min = 0;
  char32_t value = 0;
  // The lead byte gives the number of continuation bytes and the top bits of the value. E2 82 AC
  // starts with 2, becomes 0x82, then 0x20AC.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    need = 1, min = 0x80, value = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    need = 2, min = 0x800, value = b0 & 0x0f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    need = 3, min = 0x10000, value = b0 & 0x07;
  } else {
    return {0xfffd, 1, false};
  }
  // A sequence cut off by the end of the text is invalid; this also keeps the loop below from
  // reading past the end.
  if (s.size() - i <= need) return {0xfffd, 1, false};
  for (std::size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return {0xfffd, 1, false};
    value = (value << 6) | (b & 0x3f);
  }
  // Catches what the lead byte alone cannot: E0 80 80 decodes to 0, below its minimum of 0x800, so
  // it is overlong.
  if (value < min || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return {0xfffd, 1, false};
  return {value, need + 1, true};
}

}  // namespace

bool isSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x20:
    case 0x85: case 0xa0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

std::string_view trimSpace(std::string_view text) {
  // The text's size stands for "no visible character yet", as no index in the loop can equal it.
  // If that never changes, begin >= end and the result is empty.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Rune r = decodeRune(text, i);
    if (!(r.valid && isSpace(r.value))) {
      if (begin == text.size()) begin = i;
      end = i + r.size;
    }
    i += r.size;
  }
  if (begin >= end) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

std::vector<std::string> splitFields(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  bool inField = false;
  for (std::size_t i = 0; i < text.size();) {
    const Rune r = decodeRune(text, i);
    const bool space = r.valid && isSpace(r.value);
    if (space && inField) {
      out.emplace_back(text.substr(start, i - start));
      inField = false;
    } else if (!space && !inField) {
      start = i;
      inField = true;
    }
    i += r.size;
  }
  // The last field has no white space after it to close it.
  if (inField) out.emplace_back(text.substr(start));
  return out;
}

std::optional<std::int64_t> parseInt64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate the magnitude; the negative range is one larger.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests value * 10 + digit <= limit without computing a product that could wrap. With the
    // positive limit 9223372036854775807 and value 922337203685477580, digit 7 passes, while 8
    // lowers the bound to 922337203685477579 and is refused.
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (negative) {
    // A magnitude of 2^63 has no positive int64 form to negate, so the minimum is returned
    // directly.
    return value == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                              : -static_cast<std::int64_t>(value);
  }
  return static_cast<std::int64_t>(value);
}

std::optional<std::array<std::uint8_t, 16>> parseIPv6(std::string_view text) {
  auto parsed = boost::urls::parse_ipv6_address(text);
  if (!parsed) return std::nullopt;
  const auto bytes = parsed->to_bytes();
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = bytes[i];
  return out;
}

std::string canonicalIPv6(const std::array<std::uint8_t, 16>& address) {
  std::uint16_t groups[8];
  for (int i = 0; i < 8; ++i) {
    groups[i] = static_cast<std::uint16_t>(address[2 * i] << 8 | address[2 * i + 1]);
  }
  // The first longest run of at least two zero groups.
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the earlier of two equally long runs.
    if (j - i > bestLen) bestStart = i, bestLen = j - i;
    i = j;
  }
  if (bestLen < 2) bestStart = -1;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // With the loop's own increment this lands just past the run. For 200:0:0:0:0:0:0:1 the run
      // starts at 1 with length 6, so i goes to 6, then 7, and the text is "200::1".
      i += bestLen - 1;
      continue;
    }
    // No separator at the very start or after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    const std::uint16_t g = groups[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int nibble = (g >> shift) & 0xf;
      // Skips leading zeros but always writes the last digit, so 0x0200 gives "200" and a zero
      // group "0".
      if (nibble != 0 || started || shift == 0) {
        out += kHex[nibble];
        started = true;
      }
    }
  }
  return out;
}

std::string encodeHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

std::string repairUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Rune r = decodeRune(text, i);
    if (r.valid) {
      out.append(text.substr(i, r.size));
    } else {
      // Three bytes replace one, so the result can outgrow the space reserved above.
      out.append("\xef\xbf\xbd");
    }
    i += r.size;
  }
  return out;
}

}  // namespace vardel::profile
