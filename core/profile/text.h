// Text helpers of the profile package, kept apart so that tests reach them
// directly: Unicode white space, the signed decimal port, the overlay host,
// hexadecimal seeds and UTF-8 repair for the JSON writer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vardel::profile {

// True for the code points with the Unicode White_Space property: U+0009 to
// U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000.
bool isSpace(char32_t c);

// `text` without leading and trailing white space. Bytes that are not valid
// UTF-8 are never white space.
std::string_view trimSpace(std::string_view text);

// The pieces of `text` between runs of white space; empty pieces dropped.
std::vector<std::string> splitFields(std::string_view text);

// A signed decimal integer: an optional "+" or "-", then one or more ASCII
// digits, nothing else, and a value that fits in 64 bits.
std::optional<std::int64_t> parseInt64(std::string_view text);

// The 16 bytes of an IPv6 address in RFC 3986/4291 text form (no brackets,
// no zone), or nothing.
std::optional<std::array<std::uint8_t, 16>> parseIPv6(std::string_view text);

// The RFC 5952 text of an address: lower-case hexadecimal, leading zeros of
// each group dropped, the first longest run of two or more zero groups
// written as "::". Dotted IPv4 tails are never used.
std::string canonicalIPv6(const std::array<std::uint8_t, 16>& address);

// Lower-case hexadecimal digits of `bytes`.
std::string encodeHex(std::span<const std::uint8_t> bytes);

// `text` with every byte that does not start a valid UTF-8 sequence replaced
// by U+FFFD (overlong forms and surrogates are invalid).
std::string repairUtf8(std::string_view text);

}  // namespace vardel::profile
