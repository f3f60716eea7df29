/*
 * Checks UUID generation, formatting and parsing against each other. Random UUIDs are tested by
 * their bits, their text and a parse back to the same value, while fixed strings pin down letter
 * case, byte order and exact error messages. The tests share no state, so their order does not
 * matter.
 */
#include "corvane-base/src/uuid.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace corvane {
namespace {

// Stricter than parse_uuid, which also takes upper case: the formatter has to emit lower-case
// digits.
bool is_canonical_lower(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    char c = s[i];
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(Uuid, V4HasVersionVariantAndCanonicalText) {
  for (int i = 0; i < 200; ++i) {
    Uuid u = new_uuid_v4();
    EXPECT_EQ(u.version(), 4);
    EXPECT_EQ(u.bytes[6] & 0xF0, 0x40);
    EXPECT_EQ(u.bytes[8] & 0xC0, 0x80);  // RFC 4122 variant 10xx
    std::string text = u.to_string();
    // ASSERT ends the test here on bad text, since the reads at offsets 14 and 19 below need the
    // full 36 characters.
    ASSERT_TRUE(is_canonical_lower(text)) << text;
    EXPECT_EQ(text[14], '4');
    // Offset 19 is the high digit of byte 8. Its top bits are 10, which leaves 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    EXPECT_EQ(parse_uuid(text).value(), u);
  }
}

TEST(Uuid, V4IsUniqueOverASample) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) seen.insert(new_uuid_v4_string());
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(Uuid, ParsesKnownTextInEitherCase) {
  auto u = parse_uuid("F81D4FAE-7DEC-11D0-A765-00A0C91E6BF6");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->bytes[0], 0xf8);
  EXPECT_EQ(u->bytes[15], 0xf6);
  EXPECT_EQ(u->version(), 1);
  EXPECT_EQ(u->to_string(), "f81d4fae-7dec-11d0-a765-00a0c91e6bf6");
  EXPECT_EQ(parse_uuid("00000000-0000-0000-0000-000000000000").value(), Uuid{});
}

TEST(Uuid, ParseRejectsNonCanonicalForms) {
  struct Case {
    std::string_view text;
    std::string message;
  };
  // The first three cases fail on length alone; the others have 36 characters and fail at a
  // zero-based text offset.
  const Case cases[] = {
      {"", "invalid UUID: expected 36 characters in 8-4-4-4-12 form, found 0"},
      {"f81d4fae7dec11d0a76500a0c91e6bf6",
       "invalid UUID: expected 36 characters in 8-4-4-4-12 form, found 32"},
      {"{f81d4fae-7dec-11d0-a765-00a0c91e6bf6}",
       "invalid UUID: expected 36 characters in 8-4-4-4-12 form, found 38"},
      {"f81d4fae_7dec-11d0-a765-00a0c91e6bf6", "invalid UUID: expected `-` at offset 8"},
      {"f81d4fae-7dec-11d0-a765+00a0c91e6bf6", "invalid UUID: expected `-` at offset 23"},
      {"g81d4fae-7dec-11d0-a765-00a0c91e6bf6", "invalid UUID: invalid hex digit at offset 0"},
      {"f81d4fae-7dec-11d0-a765-00a0c91e6bfz", "invalid UUID: invalid hex digit at offset 35"},
  };
  for (const Case& c : cases) {
    auto r = parse_uuid(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().detail(), Detail::invalid_data);
  }
}

}  // namespace
}  // namespace corvane
