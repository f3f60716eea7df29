/*
 * Checks the value types that name actors and nodes, and the texts of the errors around them.
 * Tables pair an input with its expected text, error or encoded size, and a loop runs each row
 * through the same calls. The texts are compared in full, so a change of wording, of check order
 * or of byte width shows up here.
 */
#include <gtest/gtest.h>

#include "ostrand-actor/src/actor/error.h"
#include "ostrand-actor/src/actor/ids.h"

namespace ostrand {
namespace {

TEST(ActorPathTest, ParseTable) {
  struct Case {
    std::string text;
    std::optional<AddressError> error;  // nullopt: parses
    std::string printed;
  };
  // 64 and 65 sit on either side of the segment limit.
  std::string s64(64, 'a'), s65(65, 'a');
  std::string accented;
  // Each character takes two bytes in UTF-8, so 33 of them pass a limit of 64 counted in
  // characters but fail one counted in bytes.
  for (int i = 0; i < 33; ++i) accented += "\xc3\xa9";  // 66 bytes
  // Slashes at the ends are trimmed before the path is split, which is why "///" counts as too
  // short and not as a run of empty segments. Segments are then judged from the left: in
  // "x/b.c//y" the bad character in b.c is reported before the empty segment after it.
  std::vector<Case> cases = {
      {"/ns/name/", std::nullopt, "ns/name"},
      {"", AddressError::PathTooShort, ""},
      {"/", AddressError::PathTooShort, ""},
      {"///", AddressError::PathTooShort, ""},
      {"single", AddressError::PathTooShort, ""},
      {"a//b", AddressError::EmptySegment, ""},
      {"a/b.c", AddressError::InvalidCharacter, ""},
      {"a/b c", AddressError::InvalidCharacter, ""},
      {"caf\xc3\xa9/n-1_2", std::nullopt, "caf\xc3\xa9/n-1_2"},
      {"a/" + s64, std::nullopt, "a/" + s64},
      {"a/" + s65, AddressError::SegmentTooLong, ""},
      {"a/" + accented, AddressError::SegmentTooLong, ""},
      {std::string(257, 'a'), AddressError::PathTooLong, ""},
      {"a/b.c/", std::nullopt, ""},  // trailing slash trimmed: b.c fails below
      {"x/b.c//y", AddressError::InvalidCharacter, ""},
      {"system/core", std::nullopt, "system/core"},
  };
  // Index 13 is the "a/b.c/" row. The patch goes by position, so a row added above it must move
  // this index too.
  cases[13].error = AddressError::InvalidCharacter;
  for (const auto& c : cases) {
    auto p = ActorPath::parse(c.text);
    if (c.error) {
      ASSERT_FALSE(p) << c.text;
      EXPECT_EQ(p.error(), *c.error) << c.text;
    } else {
      ASSERT_TRUE(p) << c.text;
      EXPECT_EQ(p->to_string(), c.printed);
    }
  }
  // 257 bytes with an invalid segment: the total length is checked first.
  EXPECT_EQ(ActorPath::parse("a/" + std::string(251, 'b') + "/c.d").error(), AddressError::PathTooLong);
}

// Only the exact, lower-case namespace "system" is reserved. A different case or a longer word
// that starts with it is open to users, while plain parse accepts the reserved one as well.
TEST(ActorPathTest, ReservedNamespaceOnlyForUsers) {
  EXPECT_EQ(ActorPath::parse_user("system/core").error(), AddressError::ReservedNamespace);
  EXPECT_TRUE(ActorPath::parse_user("System/core"));
  EXPECT_TRUE(ActorPath::parse_user("systems/core"));
  EXPECT_EQ(address_error_text(AddressError::PathTooLong), "Path exceeds maximum length of 256 characters");
  EXPECT_EQ(address_error_text(AddressError::ReservedNamespace), "Cannot use reserved system namespace for user actors");
}

TEST(IdsTest, TextBinaryAndDecimalForms) {
  ActorId one{1};
  // The text form has the most significant hex digit first, while the encoded form below has the
  // least significant byte first, so the 1 ends up last in one and first in the other.
  EXPECT_EQ(one.to_string(), std::string(31, '0') + "1");
  Encoder e;
  one.encode(e);
  Bytes expect(16, 0);
  expect[0] = 1;
  EXPECT_EQ(e.bytes(), expect);
  EXPECT_EQ(one.decimal(), "1");
  // A NodeId prints as a plain decimal, unlike an ActorId, which is padded to 32 hex digits.
  EXPECT_EQ(NodeId{0}.to_string(), "0");
  EXPECT_EQ(ActorId{0}.to_string(), std::string(32, '0'));
  u128 max = ~u128{0};
  EXPECT_EQ(u128_decimal(max), "340282366920938463463374607431768211455");
  // One byte short of the 16 an id needs, so decoding must fail and not fill the gap.
  Decoder d(std::span<const std::uint8_t>(expect.data(), 15));
  EXPECT_FALSE(ActorId::decode(d));
}

TEST(IdsTest, GeneratedIdsAreVersion4) {
  ActorId a = ActorId::generate(), b = ActorId::generate();
  EXPECT_NE(a, b);
  std::string t = a.to_string();
  EXPECT_EQ(t.size(), 32u);
  // The thirteenth hex digit of a UUID holds its version; the text has no hyphens, so that digit
  // is at index 12.
  EXPECT_EQ(t[12], '4');
}

TEST(StopReasonTest, TextAndBinary) {
  struct Case {
    StopReason r;
    std::string text;
    std::size_t size;
  };
  // A reason without text is a 4-byte variant index. Failed adds an 8-byte length and the text
  // itself: 4 + 8 + 4 for "boom" gives 16.
  std::vector<Case> cases = {{StopReason::normal(), "Normal", 4},
                             {StopReason::failed("boom"), "Failed: boom", 16},
                             {StopReason::killed(), "Killed", 4},
                             {StopReason::shutdown(), "SystemShutdown", 4}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.r.to_string(), c.text);
    Encoder e;
    c.r.encode(e);
    EXPECT_EQ(e.bytes().size(), c.size);
    Decoder d(e.bytes());
    EXPECT_EQ(*StopReason::decode(d), c.r);
  }
}

TEST(ActorAddressTest, RequestPaths) {
  EXPECT_EQ(ActorAddress{ActorAddress::Name{"n"}}.request_path(), "/actors/n");
  EXPECT_EQ(ActorAddress{ActorAddress::Id{ActorId{1}}}.request_path(), "/actors/" + std::string(31, '0') + "1");
  EXPECT_EQ(ActorAddress{ActorAddress::Named{*ActorPath::parse("a/b")}}.request_path(), "/named/a/b");
}

TEST(ErrorTest, DisplayTexts) {
  struct Case {
    OstrandError e;
    std::string text;
  };
  // The prefix is added without looking at the message, so a text that already starts with
  // "Runtime error: " comes out with it twice.
  std::vector<Case> cases = {
      {runtime_error(ActorErrorKind::ClusterNotInitialized), "Runtime error: Cluster not initialized"},
      {other_error(""), "Runtime error: "},
      {runtime_error(ActorErrorKind::InvalidConfigValue, "f", "v", "r"), "Runtime error: Invalid configuration: f = v (r)"},
      {ActorCodeError{ActorCodeError::Business{0, "m", "d"}}, "Actor error: Business error [0]: m"},
      {ActorCodeError{ActorCodeError::Timeout{"op", 5}}, "Actor error: Timeout: operation 'op' timed out after 5ms"},
      {request_timeout(0), "Runtime error: Request timeout after 0ms"},
      {runtime_error(ActorErrorKind::ConnectionFailed, "1.2.3.4:5", "Circuit breaker is open"),
       "Runtime error: Connection failed to 1.2.3.4:5: Circuit breaker is open"},
      {other_error("Runtime error: Actor not found: x"), "Runtime error: Runtime error: Actor not found: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.to_string(), c.text);
  EXPECT_EQ(runtime_error(ActorErrorKind::ActorNotFound, "x").runtime()->debug_string(), "ActorNotFound { name: \"x\" }");
  EXPECT_EQ(other_error("x").runtime()->debug_string(), "Other(\"x\")");
}

}  // namespace
}  // namespace ostrand
