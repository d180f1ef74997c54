// The store's JSON text: compact writing in the records' member order,
// lenient reading, and the reader's own errors.
#include "profile/json.h"

#include <gtest/gtest.h>

namespace vardel::profile {
namespace {

// 64 hex digits, which make 32 bytes. ReadStoreValidates cuts this to 62 digits to get a seed that
// still decodes as a string but fails validation.
const std::string kSeedHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// A store that passes validation, as ReadStoreValidates shows, so a test can copy it and change
// just the fields it is about. Selected is 1 rather than 0, so a lost member would not look like
// the default.
Store sample() {
  return Store{kSeedHex,
               1,
               {Profile{"Дом", "200::1", 3128, {"tcp://198.51.100.1:9001", "TLS://[200::2]:443?sni=x"}},
                Profile{"[300::1]:2080", "300::1", 2080, {"quic://host:1"}}}};
}

// A text that decodes by mistake gives "<ok>", so the comparison fails with readable output
// instead of asking a successful result for its error.
std::string errorOf(std::string_view text) {
  auto r = decodeStore(text);
  return r ? std::string("<ok>") : r.error().message();
}

// The tail of an encoded store whose Options were left alone. The second closing brace belongs to
// the store object, so this must come last in an expected text. Settings are written out even when
// they all hold their defaults.
const std::string kDefaultSettings =
    "\"settings\":{\"allow_lan\":true,\"minimize_to_tray\":true,\"start_at_logon\":false,\"connect_at_start\":false}}";

// The whole text is compared, so a change in spacing, member order or escaping breaks it. Slashes
// stay unescaped and Cyrillic letters go out as plain UTF-8.
TEST(StoreJson, WritesCompactTextInMemberOrder) {
  auto text = encodeStore(sample());
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "{\"seed\":\"" + kSeedHex +
                       "\",\"selected\":1,\"profiles\":["
                       "{\"name\":\"Дом\",\"host\":\"200::1\",\"port\":3128,"
                       "\"peers\":[\"tcp://198.51.100.1:9001\",\"TLS://[200::2]:443?sni=x\"]},"
                       "{\"name\":\"[300::1]:2080\",\"host\":\"300::1\",\"port\":2080,"
                       "\"peers\":[\"quic://host:1\"]}]," + kDefaultSettings);
}

// Encoding does not validate: a selection of -3, port 0 and empty strings are written as they
// stand. An empty list must come out as [] and not as null.
TEST(StoreJson, EmptyListsAreArrays) {
  auto text = encodeStore(Store{kSeedHex, -3, {Profile{"", "", 0, {}}}});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"seed\":\"" + kSeedHex +
                       "\",\"selected\":-3,\"profiles\":"
                       "[{\"name\":\"\",\"host\":\"\",\"port\":0,\"peers\":[]}]," + kDefaultSettings);
  EXPECT_EQ(*encodeStore(Store{}), "{\"seed\":\"\",\"selected\":0,\"profiles\":[]," + kDefaultSettings);
}

TEST(StoreJson, RoundTrips) {
  Store s = sample();
  // Each flag is the opposite of its default. A flag lost on the way would fall back to the
  // default and show up as a difference.
  s.Options = Settings{false, false, true, true};
  // The length is given because the text holds a zero byte after its first 15 bytes; without it
  // the string would end there and the rest would go untested.
  s.Profiles[0].Name = std::string("q\"b\\s/\n\t\x01\x1f end \0 x", 18);
  // The two ends of the 64-bit range must survive exactly. A reader that went through double would
  // fail on INT64_MAX, which has no exact double.
  s.Selected = INT64_MIN;
  s.Profiles[1].Port = INT64_MAX;
  auto text = encodeStore(s);
  ASSERT_TRUE(text);
  auto back = decodeStore(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
}

// Each of the two bad bytes becomes one U+FFFD. The reader refuses raw broken UTF-8, so the writer
// has to replace it or the store could not be read back. Such a name therefore does not round trip
// unchanged.
TEST(StoreJson, BrokenUtf8IsWrittenReadably) {
  Store s = sample();
  s.Profiles[0].Name = "a\xff\xc0z";
  auto text = encodeStore(s);
  ASSERT_TRUE(text);
  auto back = decodeStore(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Profiles[0].Name, "a\uFFFD\uFFFDz");
}

// Skipping covers nested objects, arrays, nulls and fractions, both in the store and inside a
// profile. White space is allowed before and after the object.
TEST(StoreJson, MemberNamesIgnoreCaseAndUnknownOnesAreSkipped) {
  auto s = decodeStore(" {\"Seed\":\"" + kSeedHex +
                       "\",\"SELECTED\":2,\"colour\":{\"deep\":[[1,{\"x\":null}]],\"n\":1.5},"
                       "\"PROFILES\":[{\"NAME\":\"n\",\"Host\":\"200::1\",\"pOrT\":1,"
                       "\"PEERS\":[\"tcp://h:1\"],"
                       "\"extra\":true}]}\r\n\t ");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Seed, kSeedHex);
  EXPECT_EQ(s->Selected, 2);
  ASSERT_EQ(s->Profiles.size(), 1u);
  EXPECT_EQ(s->Profiles[0], (Profile{"n", "200::1", 1, {"tcp://h:1"}}));
}

// Null counts as absent, for the whole settings object and for one flag inside it. In the last
// case allow_lan is null and stays true, while connect_at_start is given and becomes true.
TEST(StoreJson, SettingsKeepTheirDefaultsUnlessGiven) {
  struct Case {
    std::string text;
    Settings want;
  };
  const Case cases[] = {
      {"{}", Settings{}},
      {"{\"settings\":null}", Settings{}},
      {"{\"settings\":{}}", Settings{}},
      {"{\"settings\":{\"allow_lan\":false}}", Settings{false, true, false, false}},
      {"{\"SETTINGS\":{\"Minimize_To_Tray\":false,\"start_at_logon\":true,\"x\":[1]}}",
       Settings{true, false, true, false}},
      {"{\"settings\":{\"connect_at_start\":true,\"allow_lan\":null}}", Settings{true, true, false, true}},
  };
  for (const auto& c : cases) {
    auto s = decodeStore(c.text);
    ASSERT_TRUE(s) << c.text << ": " << s.error().message();
    EXPECT_EQ(s->Options, c.want) << c.text;
  }
  // A value of the wrong type is an error and does not fall back to the default. The message names
  // the member by its dotted path.
  EXPECT_EQ(errorOf("{\"settings\":[]}"), "json: settings: expected an object, found an array");
  EXPECT_EQ(errorOf("{\"settings\":{\"allow_lan\":1}}"),
            "json: settings.allow_lan: expected a boolean, found a number");
  EXPECT_EQ(errorOf("{\"settings\":{\"start_at_logon\":\"yes\"}}"),
            "json: settings.start_at_logon: expected a boolean, found a string");
}

TEST(StoreJson, NullAndAbsentMembersLeaveZero) {
  auto s = decodeStore("{\"seed\":null,\"selected\":null,\"profiles\":null}");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, Store{});
  s = decodeStore("{}");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, Store{});
  // A bare null reads as an empty store, although other values that are not objects are refused at
  // the top level.
  s = decodeStore("null");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, Store{});
  // A null inside a list keeps its place and becomes an empty element. Three entries give three
  // profiles, and a peers list of one null gives one empty string, not an empty list.
  s = decodeStore("{\"profiles\":[null,{\"peers\":null,\"port\":null,\"name\":null},{\"peers\":[null]}]}");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Profiles, (std::vector<Profile>{Profile{}, Profile{}, Profile{"", "", 0, {""}}}));
}

// Type errors give a path with indexes counted from 0; syntax errors give a byte offset. In
// {"seed":"a",} the comma is at 11 and the unexpected brace at 12. Integers are judged by how they
// are written, so 1.0 and 1e3 are refused though their values are whole, while
// 9223372036854775808, one above INT64_MAX, is well formed but out of range.
TEST(StoreJson, ReaderErrors) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"{\"profiles\":[{\"port\":\"8080\"}]}", "json: profiles[0].port: expected an integer, found a string"},
      {"{\"profiles\":[{},{\"port\":8080.5}]}", "json: profiles[1].port: number is not an integer"},
      {"{\"selected\":1.0}", "json: selected: number is not an integer"},
      {"{\"selected\":1e3}", "json: selected: number is not an integer"},
      {"{\"selected\":1e400}", "json: selected: number is not an integer"},
      {"{\"selected\":9223372036854775808}", "json: selected: integer out of range"},
      {"{\"selected\":18446744073709551616}", "json: selected: integer out of range"},
      {"{\"selected\":-9223372036854775809}", "json: selected: integer out of range"},
      {"{\"selected\":true}", "json: selected: expected an integer, found a boolean"},
      {"{\"seed\":5}", "json: seed: expected a string, found a number"},
      {"{\"seed\":[]}", "json: seed: expected a string, found an array"},
      {"{\"profiles\":{}}", "json: profiles: expected an array, found an object"},
      {"{\"profiles\":[1]}", "json: profiles[0]: expected an object, found a number"},
      {"{\"profiles\":[{\"peers\":\"tcp://h:1\"}]}",
       "json: profiles[0].peers: expected an array, found a string"},
      {"{\"profiles\":[{\"peers\":[\"a\",1]}]}",
       "json: profiles[0].peers[1]: expected a string, found a number"},
      {"{\"profiles\":[{\"name\":{}}]}", "json: profiles[0].name: expected a string, found an object"},
      {"[]", "json: store: expected an object, found an array"},
      {"\"x\"", "json: store: expected an object, found a string"},
      {"{} x", "json: extra data (offset 3)"},
      {"{}{}", "json: extra data (offset 2)"},
      {"{\"seed\":\"a\",}", "json: syntax error (offset 12)"},
      {"", "json: incomplete JSON (offset 0)"},
      {"{\"seed\":", "json: incomplete JSON (offset 8)"},
      {"{\"seed\":\"\xff\"}", "json: syntax error (offset 9)"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.text), c.want) << c.text;
}

// The member after the 500 nested arrays must still be read, which shows that skipping stops at
// the matching bracket.
TEST(StoreJson, DeeplyNestedUnknownMembersAreSkipped) {
  std::string deep = "{\"x\":" + std::string(500, '[') + std::string(500, ']') + ",\"selected\":4}";
  auto s = decodeStore(deep);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Selected, 4);
}

TEST(StoreJson, ReadStoreValidates) {
  // readStore decodes first and validates afterwards. 62 digits are only 31 bytes, so this text
  // decodes and then fails the seed rule, while the next one fails in decoding and keeps the
  // reader's own message.
  EXPECT_EQ(readStore("{\"seed\":\"" + kSeedHex.substr(0, 62) + "\"}").error().message(),
            "повреждён ключ встроенного узла");
  EXPECT_EQ(readStore("{\"seed\":5}").error().message(), "json: seed: expected a string, found a number");
  auto s = readStore(*encodeStore(sample()));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*s, sample());
}

}  // namespace
}  // namespace vardel::profile
