// The content descriptor text form: parse, format, code conversions.
#include <gtest/gtest.h>

#include <string>

#include "corvane-tessaly/src/store/content/content_descriptor.h"

namespace corvane::tessaly {
namespace content_descriptor_test {

const std::string kMarker(kContentDescriptorMarker);
// The parser accepts an id of 64 hex digits. The refused cases below use 63 digits, or 63 digits
// and a 'g', to break that rule.
const std::string kId(64, 'a');

// The parser returns a result around an optional. Both kinds of success, a descriptor and ordinary
// text, come back here as "<ok>", which matches none of the expected messages.
std::string parse_error(const std::string& text) {
  auto parsed = parse_content_descriptor(text);
  if (parsed) return "<ok>";
  return parsed.error().to_string();
}

TEST(ContentDescriptor, NotADescriptorWithoutTheLeadingByte) {
  auto parsed = parse_content_descriptor("TESSALY-CONTENT:u:i:" + kId + ":3:YWJj");
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->has_value());
  EXPECT_FALSE(parse_content_descriptor("plain text")->has_value());
}

// The first broken field from the left decides the error. The row with a 63-digit id also lacks
// its length and preview, yet the id is what gets reported.
TEST(ContentDescriptor, RefusesMalformedFieldsInOrder) {
  struct Case {
    std::string text;
    std::string error;
  };
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit length can hold. "AA==" fails
  // because the preview is base64 without padding. "ww" decodes to the single byte 0xC3, which
  // opens a two-byte UTF-8 sequence that never ends. The last row's trailing colon starts a field
  // too many.
  const Case cases[] = {
      {kMarker, "unknown Tessaly content logical type ''"},
      {kMarker + "x", "unknown Tessaly content logical type 'x'"},
      {kMarker + "u", "missing codec"},
      {kMarker + "u:q", "unknown Tessaly content codec 'q'"},
      {kMarker + "u:i", "missing content id"},
      {kMarker + "u:i:" + std::string(63, 'a'), "invalid BLAKE3 content id"},
      {kMarker + "u:i:" + std::string(63, 'a') + "g", "invalid BLAKE3 content id"},
      {kMarker + "u:i:" + kId, "missing raw length"},
      {kMarker + "u:i:" + kId + ":-3:", "invalid raw length"},
      {kMarker + "u:i:" + kId + ":18446744073709551616:", "invalid raw length"},
      {kMarker + "u:i:" + kId + "::", "invalid raw length"},
      {kMarker + "u:i:" + kId + ":3", "missing preview"},
      {kMarker + "u:i:" + kId + ":1:AA==", "invalid content preview"},
      {kMarker + "u:i:" + kId + ":1:ww", "content preview is not UTF-8"},
      {kMarker + "u:i:" + kId + ":3:YWJj:", "unexpected content descriptor fields"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(1));
    const std::string error = parse_error(c.text);
    // Matching the prefix leaves room for detail after the expected words.
    EXPECT_TRUE(error.starts_with(c.error)) << error;
  }
}

TEST(ContentDescriptor, AcceptsLenientNumbersAndEdgePreviews) {
  // This length is 2^64 - 1, the largest accepted. The closing colon makes the preview present but
  // empty, which differs from the "missing preview" case.
  auto big = parse_content_descriptor(kMarker + "b:z:" + kId + ":18446744073709551615:");
  ASSERT_TRUE(big) << big.error().to_string();
  EXPECT_EQ((*big)->raw_length, 18446744073709551615ull);
  EXPECT_EQ((*big)->preview, "");
  // Both spellings parse to 3 and are written back as "3", so different texts can stand for equal
  // descriptors.
  for (const char* length : {"+3", "003"}) {
    auto parsed = parse_content_descriptor(kMarker + "j:i:" + kId + ":" + length + ":YWJj");
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    EXPECT_EQ((*parsed)->raw_length, 3u);
    EXPECT_EQ((*parsed)->preview, "abc");
    EXPECT_EQ(format_content_descriptor(**parsed), kMarker + "j:i:" + kId + ":3:YWJj");
  }
  auto nul = parse_content_descriptor(kMarker + "u:i:" + kId + ":1:AA");
  ASSERT_TRUE(nul) << nul.error().to_string();
  // The string is built from a count and a character because a "\0" literal would convert to an
  // empty string.
  EXPECT_EQ((*nul)->preview, std::string(1, '\0'));
}

TEST(ContentDescriptor, FormatThenParseIsIdentityForEveryTypeAndCodec) {
  for (auto type : {StorylineContentLogicalType::Text, StorylineContentLogicalType::Json,
                    StorylineContentLogicalType::Bytes}) {
    for (auto codec : {StorylineContentCodec::Identity, StorylineContentCodec::Zstd}) {
      // The preview contains the field separator and a two-byte character, so it survives only
      // because it is encoded. The upper-case id must come back without a change of case.
      const StorylineContentDescriptor d{std::string(64, 'F'), "pr\xc3\xa9view:", 70000, codec, type};
      auto parsed = parse_content_descriptor(format_content_descriptor(d));
      ASSERT_TRUE(parsed) << parsed.error().to_string();
      ASSERT_TRUE(parsed->has_value());
      EXPECT_EQ(**parsed, d);
    }
  }
}

TEST(ContentDescriptor, CodeConversions) {
  EXPECT_EQ(*content_logical_type_from_code(2), StorylineContentLogicalType::Json);
  EXPECT_EQ(*content_codec_from_code(1), StorylineContentCodec::Zstd);
  // Codec 2 and logical type 0 are refused, so a stored code outside the known values becomes an
  // error instead of a default.
  EXPECT_EQ(content_codec_from_code(2).error().to_string(), "unknown Tessaly content codec 2");
  EXPECT_EQ(content_logical_type_from_code(0).error().to_string(), "unknown Tessaly content logical type 0");
}

}  // namespace content_descriptor_test
}  // namespace corvane::tessaly
