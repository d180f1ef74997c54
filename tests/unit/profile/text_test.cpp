// The text helpers: Unicode white space, the 64-bit port parse, RFC 5952
// hosts, hexadecimal and UTF-8 repair.
#include "core/profile/text.h"

#include <gtest/gtest.h>

namespace vardel::profile {
namespace {

TEST(Text, WhiteSpaceIsTheUnicodeSet) {
  // U+2000, U+2005 and U+200A stand for the two ends and the middle of one range. U+0085 and
  // U+00A0 lie outside ASCII, so a plain ASCII check would miss them.
  for (char32_t c : {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x20, 0x85, 0xa0, 0x1680, 0x2000, 0x2005, 0x200a, 0x2028,
                     0x2029, 0x202f, 0x205f, 0x3000}) {
    EXPECT_TRUE(isSpace(c)) << std::hex << static_cast<unsigned>(c);
  }
  // Mostly neighbours of the accepted values: 0x08 and 0x0e enclose 0x09 to 0x0d, 0x200b follows
  // 0x200a, and 0x3001 follows 0x3000. A range that is off by one fails here.
  for (char32_t c : {0x00, 0x08, 0x0e, 0x1c, 0x1f, 0x21, 0x180e, 0x200b, 0x200c, 0x2060, 0xfeff, 0x3001}) {
    EXPECT_FALSE(isSpace(c)) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(Text, Trim) {
  EXPECT_EQ(trimSpace("  a b  "), "a b");
  EXPECT_EQ(trimSpace("\u3000\u00a0ж\u2003"), "ж");
  EXPECT_EQ(trimSpace(" \t\r\n"), "");
  EXPECT_EQ(trimSpace(""), "");
  EXPECT_EQ(trimSpace("\xc2 x \xc2"), "\xc2 x \xc2");  // broken bytes are not space
  EXPECT_EQ(trimSpace("\xc0\xa0x"), "\xc0\xa0x");      // an overlong NBSP is not space
  EXPECT_EQ(trimSpace("\u200bx\u200b"), "\u200bx\u200b");
}

TEST(Text, Split) {
  using V = std::vector<std::string>;
  EXPECT_EQ(splitFields(""), V{});
  EXPECT_EQ(splitFields("  \n "), V{});
  EXPECT_EQ(splitFields("a"), V{"a"});
  EXPECT_EQ(splitFields(" a  b\tc\n\nd\u3000e "), (V{"a", "b", "c", "d", "e"}));
  // A zero width space does not separate fields, in line with isSpace, so the input stays one
  // field.
  EXPECT_EQ(splitFields("a\u200bb"), V{"a\u200bb"});
}

TEST(Text, Int64) {
  EXPECT_EQ(parseInt64("0"), 0);
  EXPECT_EQ(parseInt64("+42"), 42);
  EXPECT_EQ(parseInt64("-42"), -42);
  EXPECT_EQ(parseInt64("9223372036854775807"), INT64_MAX);
  // The magnitude of INT64_MIN is one more than INT64_MAX, so parsing the digits as a positive
  // int64 and negating afterwards would fail here.
  EXPECT_EQ(parseInt64("-9223372036854775808"), INT64_MIN);
  // Leading zeros do not count towards overflow: 29 digits still give 1, so a limit on length
  // alone would be wrong.
  EXPECT_EQ(parseInt64("00000000000000000000000000001"), 1);
  // 18446744073709551616 is 2^64, which would wrap to 0 in an unsigned 64-bit sum. White space is
  // refused too, so callers have to trim first.
  for (const char* bad : {"", "+", "-", "9223372036854775808", "-9223372036854775809",
                          "18446744073709551616", "1_000", " 1", "1 ", "0x1", "1e3", "++1", "--1"}) {
    EXPECT_FALSE(parseInt64(bad).has_value()) << bad;
  }
}

TEST(Text, CanonicalIPv6) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"0200:0000:0000:0000:0000:0000:0000:0001", "200::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"ABCD:EF01:2345:6789:ABCD:EF01:2345:6789", "abcd:ef01:2345:6789:abcd:ef01:2345:6789"},
      {"::ffff:192.0.2.1", "::ffff:c000:201"},
      {"0:0:1:0:0:0:0:0", "0:0:1::"},
  };
  for (const auto& c : cases) {
    auto a = parseIPv6(c.in);
    ASSERT_TRUE(a.has_value()) << c.in;
    EXPECT_EQ(canonicalIPv6(*a), c.want) << c.in;
  }
  // Only a bare IPv6 address parses: brackets, a zone, a trailing space or an IPv4 address must be
  // dealt with before the call.
  for (const char* bad : {"", "1.2.3.4", "[::1]", "::1%eth0", "1:2:3:4:5:6:7:8:9", "g::1", "::1 "}) {
    EXPECT_FALSE(parseIPv6(bad).has_value()) << bad;
  }
}

TEST(Text, Hex) {
  EXPECT_EQ(encodeHex(std::vector<std::uint8_t>{0x00, 0xab, 0xff}), "00abff");
}

TEST(Text, RepairUtf8) {
  EXPECT_EQ(repairUtf8("Дом ✓ 😀"), "Дом ✓ 😀");
  EXPECT_EQ(repairUtf8("a\xffz"), "a\uFFFDz");
  // Each byte of a broken sequence gets its own U+FFFD, so two bad bytes give two marks and the
  // three-byte surrogate below gives three.
  EXPECT_EQ(repairUtf8("\xc0\xaf"), "\uFFFD\uFFFD");          // overlong
  EXPECT_EQ(repairUtf8("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // a surrogate
  EXPECT_EQ(repairUtf8("\xe2\x82"), "\uFFFD\uFFFD");          // cut short
  // The length is passed explicitly because a plain literal would end at the NUL; the NUL itself
  // is valid and is kept.
  EXPECT_EQ(repairUtf8(std::string("a\0b", 3)), std::string("a\0b", 3));
}

}  // namespace
}  // namespace vardel::profile
