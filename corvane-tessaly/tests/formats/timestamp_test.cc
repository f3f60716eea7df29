/*
 * Pins down how timestamps are read from JSON values and text, and how they are written back.
 * Parsing yields an instant in nanoseconds since the Unix epoch, the UTC calendar fields, and the
 * raw JSON input. Rendering draws on all three: a string raw is returned as it stands, while a
 * numeric one is rendered as a date. The tables run from ordinary forms to the exact ends of the
 * 64-bit nanosecond range, roughly the years 1677 to 2262. Expected error texts are compared in
 * full.
 */
#include "corvane-tessaly/src/formats/timestamp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <variant>

#include "corvane-base/src/json/parse.h"

namespace corvane::tessaly {
namespace timestamp_test {

constexpr std::int64_t kMay1Noon = 1714564800;  // 2024-05-01T12:00:00Z
// Shared by the failures of string input, whatever went wrong inside, except for values outside
// the nanosecond range, which keep their own message.
constexpr std::string_view kStringForm =
    "timestamp string must be RFC3339 or a recognized date/time / Unix form";
constexpr std::string_view kOutOfRange = "timestamp is outside nanosecond range";

// Builds the input from JSON text so numbers keep their exact source text.
json::Value json_input(std::string_view json_text) {
  auto v = json::parse(json_text);
  EXPECT_TRUE(v.has_value()) << json_text;
  return v ? *v : json::Value();
}

// The type held in the variant decides the outcome: a pair means success, a plain string means the
// error message.
struct ValueCase {
  std::string json_text;  // the input as JSON text ("\"...\"" for strings)
  // Expected nanoseconds and RFC 3339 text, or the expected error message.
  std::variant<std::pair<std::int64_t, std::string>, std::string> expected;
};

TEST(TimestampParse, ValuesTable) {
  // Spells out the variant type so that each row builds the intended alternative; err does the
  // same for messages.
  const auto ok = [](std::int64_t nanos, std::string text) {
    return std::variant<std::pair<std::int64_t, std::string>, std::string>(
        std::pair<std::int64_t, std::string>(nanos, std::move(text)));
  };
  const auto err = [](std::string_view message) {
    return std::variant<std::pair<std::int64_t, std::string>, std::string>(std::string(message));
  };
  const std::int64_t noon = kMay1Noon * 1'000'000'000;
  // Integer text is scaled by its size. "99999999999" is still read as seconds and overflows, but
  // "100000000000" is read as milliseconds, giving 100,000,000 seconds, in 1973. The sign does not
  // matter: "-100000000500" is -100,000,000.5 seconds. JSON numbers get no such scaling, so
  // 1714564800000 is a valid string but out of range as a number. An offset is subtracted to reach
  // UTC: 12:00:00+0200 becomes 10:00:00Z.
  const std::vector<ValueCase> cases = {
      // RFC 3339 separators and zone letters.
      {R"("2024-05-01T12:00:00Z")", ok(noon, "2024-05-01T12:00:00Z")},
      {R"("2024-05-01 12:00:00Z")", ok(noon, "2024-05-01T12:00:00Z")},
      {R"("2024-05-01t12:00:00z")", ok(noon, "2024-05-01T12:00:00Z")},
      {R"("  2024-05-01T12:00:00Z  ")", ok(noon, "2024-05-01T12:00:00Z")},
      {R"("2024-05-01T14:00:00+02:00")", ok(noon, "2024-05-01T12:00:00Z")},
      {"\"2024-05-01T10:00:00\xE2\x88\x92" "02:00\"", ok(noon, "2024-05-01T12:00:00Z")},
      {R"("2024-05-01T12:00:00.25Z")", ok(noon + 250'000'000, "2024-05-01T12:00:00.250Z")},
      {R"("2024-05-01T12:00:00.1234567899Z")", ok(noon + 123'456'789, "2024-05-01T12:00:00.123456789Z")},
      // A leap second is the same instant as the next second.
      {R"("2016-12-31T23:59:60Z")", ok(1483228800LL * 1'000'000'000, "2016-12-31T23:59:60Z")},
      // The normalised copy: slashes, a space separator, "Z" appended.
      {R"("2024/05/01 12:00:00")", ok(noon, "2024-05-01T12:00:00Z")},
      {R"("2024-05-01T12:00:00")", ok(noon, "2024-05-01T12:00:00Z")},
      {R"("2024/05/01T12:00:00.5")", ok(noon + 500'000'000, "2024-05-01T12:00:00.500Z")},
      // Offset patterns, then patterns without offset.
      {R"("2024-05-01 12:00:00+0200")", ok(noon - 7200LL * 1'000'000'000, "2024-05-01T10:00:00Z")},
      {R"("2024-05-01T12:00:00.5-0130")", ok(noon + 5400LL * 1'000'000'000 + 500'000'000, "2024-05-01T13:30:00.500Z")},
      {R"("2024-5-1 12:00:00")", ok(noon, "2024-05-01T12:00:00Z")},
      // Unix integers in text: seconds, milliseconds, microseconds.
      {R"("1714564800")", ok(noon, "2024-05-01T12:00:00Z")},
      {R"("1714564800000")", ok(noon, "2024-05-01T12:00:00Z")},
      {R"("1714564800000000")", ok(noon, "2024-05-01T12:00:00Z")},
      {R"("+1714564800")", ok(noon, "2024-05-01T12:00:00Z")},
      {R"("99999999999")", err(kOutOfRange)},  // seconds, beyond 2262
      {R"("100000000000")", ok(100'000'000LL * 1'000'000'000, "1973-03-03T09:46:40Z")},
      {R"("-1500")", ok(-1500LL * 1'000'000'000, "1969-12-31T23:35:00Z")},
      {R"("-100000000500")", ok(-100'000'000'500'000'000LL, "1966-10-31T14:13:19.500Z")},
      // Decimal seconds in text go through the Unix-seconds parser.
      {R"("1714564800.5")", ok(noon + 500'000'000, "2024-05-01T12:00:00.500Z")},
      {R"("17e8")", err(kStringForm)},
      {R"("1714564800.5x")", err(kStringForm)},
      {R"("1.0000000001")", err(kStringForm)},  // finer than a nanosecond, message replaced
      {R"("")", err(kStringForm)},
      {R"("   ")", err(kStringForm)},
      {R"("yesterday")", err(kStringForm)},
      {R"("2024-02-30T12:00:00Z")", err(kStringForm)},
      // JSON numbers are always seconds, exact.
      {"1714564800.25", ok(noon + 250'000'000, "2024-05-01T12:00:00.250Z")},
      {"1714564800000", err(kOutOfRange)},
      {"1.7145648e9", ok(noon, "2024-05-01T12:00:00Z")},
      {"1E3", ok(1000LL * 1'000'000'000, "1970-01-01T00:16:40Z")},
      {"-0.000000001", ok(-1, "1969-12-31T23:59:59.999999999Z")},
      {"1e-10", err("timestamp has precision finer than one nanosecond")},
      {"0.30000000000000004", err("timestamp has precision finer than one nanosecond")},
      {"5e2147483647", err("timestamp number exponent is out of range")},
      {"5e99999999999", err("timestamp number has an invalid exponent")},
      // Other JSON kinds.
      {"true", err("timestamp must be an RFC3339 string or Unix-seconds number")},
      {"null", err("timestamp must be an RFC3339 string or Unix-seconds number")},
      {"[1]", err("timestamp must be an RFC3339 string or Unix-seconds number")},
      // The nanosecond range ends.
      {R"("2262-04-12T00:00:00Z")", err(kOutOfRange)},
      {R"("2262-04-11T23:47:16.854775807Z")", ok(INT64_MAX, "2262-04-11T23:47:16.854775807Z")},
      {R"("2262-04-11T23:47:16.854775808Z")", err(kOutOfRange)},
      {R"("1677-09-21T00:12:43.145224192Z")", ok(INT64_MIN, "1677-09-21T00:12:43.145224192Z")},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.json_text);
    // Goes through the JSON parser because a value built from a double could not keep the digits
    // of 0.30000000000000004, which must fail for being finer than a nanosecond.
    const json::Value input = json_input(c.json_text);
    const Result<Timestamp> got = parse_timestamp_value(input);
    if (const auto* want = std::get_if<std::pair<std::int64_t, std::string>>(&c.expected)) {
      // The streamed error() is evaluated only when the assertion fails, so a successful result is
      // not asked for its error. The failure branch reads unix_nanos in the same way.
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(got->unix_nanos, want->first);
      // For the leap second this text ends in :60 although the nanoseconds equal those of the next
      // second, so the text cannot be derived from unix_nanos alone.
      EXPECT_EQ(timestamp_rfc3339_text(*got), want->second);
      EXPECT_EQ(got->raw, input);  // kept exactly as given, untrimmed
    } else {
      ASSERT_FALSE(got.has_value()) << got->unix_nanos;
      EXPECT_EQ(got.error().to_string(), std::get<std::string>(c.expected));
    }
  }
}

TEST(TimestampParse, TextIsReadAsJsonString) {
  const auto ts = parse_timestamp_text(" 2024-05-01 12:00:00Z ");
  ASSERT_TRUE(ts.has_value());
  // Trimming applies only to parsing. The spaces around the text stay in raw, and timestamp_text
  // returns them too.
  EXPECT_EQ(ts->raw, json::Value(" 2024-05-01 12:00:00Z "));
  EXPECT_EQ(ts->unix_nanos, kMay1Noon * 1'000'000'000);
  EXPECT_EQ(ts->utc, (UtcDateTime{2024, 5, 1, 12, 0, 0, 0}));
  EXPECT_EQ(timestamp_text(*ts), " 2024-05-01 12:00:00Z ");
}

struct UnixSecondsCase {
  std::string text;
  std::variant<std::int64_t, std::string> expected;
};

TEST(TimestampParse, UnixSecondsTextTable) {
  // Exponents are held to 32 bits, and nine is added to get nanoseconds. 1e2147483638 just fits,
  // since 2147483638 + 9 = 2147483647, and then fails as a value out of range; 1e2147483639 fails
  // on the exponent itself. At the low end, the fraction digit of 1.5e-2147483648 would take the
  // exponent to -2147483649, below the minimum. Zero is accepted with a huge exponent, and neither
  // leading nor trailing zeros cause an overflow or a precision error. A leading '+' is refused
  // here, though integer text in the table above may have one.
  const std::vector<UnixSecondsCase> cases = {
      {"0", std::int64_t{0}},
      {"5.", std::int64_t{5'000'000'000}},
      {"-0.5", std::int64_t{-500'000'000}},
      {"1.5e+2", std::int64_t{150'000'000'000}},
      {"15E-1", std::int64_t{1'500'000'000}},
      {"0000000000000000000000000000000000000001", std::int64_t{1'000'000'000}},
      {"1.000000000000000000000000000000", std::int64_t{1'000'000'000}},
      {"0e2147483600", std::int64_t{0}},
      {"9223372036.854775807", std::int64_t{INT64_MAX}},
      {"-9223372036.854775808", std::int64_t{INT64_MIN}},
      {"9223372036.854775808", std::string(kOutOfRange)},
      {"1e40", std::string(kOutOfRange)},
      {"99999999999999999999999999999999999999999", std::string(kOutOfRange)},
      {".5", std::string("timestamp number is invalid")},
      {"+5", std::string("timestamp number is invalid")},
      {"", std::string("timestamp number is invalid")},
      {"--5", std::string("timestamp number is invalid")},
      {"1.2.3", std::string("timestamp number is invalid")},
      {"1e", std::string("timestamp number has an invalid exponent")},
      {"1e+", std::string("timestamp number has an invalid exponent")},
      {"1e5x", std::string("timestamp number has an invalid exponent")},
      {"1e2147483648", std::string("timestamp number has an invalid exponent")},
      {"1.5e-2147483648", std::string("timestamp number exponent is out of range")},
      {"1e-2147483648", std::string("timestamp has precision finer than one nanosecond")},
      {"1e2147483639", std::string("timestamp number exponent is out of range")},
      {"1e2147483638", std::string(kOutOfRange)},
  };
  for (const UnixSecondsCase& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_unix_seconds_text(c.text);
    // Integer rows are written as std::int64_t{...} so that they select the number alternative,
    // which this test for the type relies on.
    if (const auto* want = std::get_if<std::int64_t>(&c.expected)) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, *want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().to_string(), std::get<std::string>(c.expected));
    }
  }
}

TEST(TimestampParse, OptionalMember) {
  // A null pointer stands for an absent member. Both it and a JSON null are read successfully as
  // no timestamp, which is distinct from a failed read.
  auto missing = read_optional_timestamp_member(nullptr);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  const json::Value null_value;
  auto null_read = read_optional_timestamp_member(&null_value);
  ASSERT_TRUE(null_read.has_value());
  EXPECT_FALSE(null_read->has_value());
  EXPECT_TRUE(optional_timestamp_json(*null_read).is_null());

  const json::Value number = json_input("1714564800");
  auto present = read_optional_timestamp_member(&number);
  ASSERT_TRUE(present.has_value());
  ASSERT_TRUE(present->has_value());
  // Writing back gives the raw value, so a timestamp that came as a number leaves as the same
  // number, not as RFC 3339 text.
  EXPECT_EQ(optional_timestamp_json(*present), number);

  const json::Value bad("soon");
  // A member that is present but unreadable is an error; treating it as missing would lose the
  // input without notice.
  auto failed = read_optional_timestamp_member(&bad);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), kStringForm);
}

TEST(TimestampRender, TextsTable) {
  struct Case {
    std::int64_t nanos;
    std::string rfc3339;
    std::string display;
  };
  const std::int64_t noon = kMay1Noon * 1'000'000'000;
  // Fractions are printed with 3, 6 or 9 digits, whichever is the shortest that loses nothing, and
  // left out when zero: 250,000,000 ns gives .250 and 1,000 ns gives .000001. For -1 the seconds
  // must round down, to 23:59:59 plus 999,999,999 ns; rounding toward zero would land in 1970.
  const std::vector<Case> cases = {
      {noon, "2024-05-01T12:00:00Z", "2024-05-01 12:00:00+00:00"},
      {noon + 250'000'000, "2024-05-01T12:00:00.250Z", "2024-05-01 12:00:00.250+00:00"},
      {noon + 1'000, "2024-05-01T12:00:00.000001Z", "2024-05-01 12:00:00.000001+00:00"},
      {noon + 1, "2024-05-01T12:00:00.000000001Z", "2024-05-01 12:00:00.000000001+00:00"},
      {-1, "1969-12-31T23:59:59.999999999Z", "1969-12-31 23:59:59.999999999+00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rfc3339);
    const Timestamp ts = timestamp_from_unix_nanos(c.nanos);
    EXPECT_EQ(timestamp_rfc3339_text(ts), c.rfc3339);
    // With no input text to keep, raw is filled with the rendered RFC 3339 string.
    EXPECT_EQ(ts.raw, json::Value(c.rfc3339));
    // A number-valued raw renders from the instant; a string raw is kept.
    Timestamp numeric = ts;
    // Zero deliberately disagrees with the instant, so a renderer that read the number in raw
    // would print 1970 and fail.
    numeric.raw = json::Value(std::int64_t{0});
    EXPECT_EQ(timestamp_text(numeric), c.rfc3339);
    EXPECT_EQ(timestamp_display_text(numeric), c.display);
    // ts still has a string raw, so even the display form returns that string unchanged instead of
    // the variant with a space and +00:00.
    EXPECT_EQ(timestamp_display_text(ts), c.rfc3339);
  }
  // No timestamp gives no text, rather than an empty string.
  EXPECT_EQ(timestamp_display_text(std::nullopt), std::nullopt);
}

TEST(TimestampRender, FromUtc) {
  auto ts = timestamp_from_utc(UtcDateTime{2024, 5, 1, 12, 0, 0, 250'000'000});
  ASSERT_TRUE(ts.has_value());
  EXPECT_EQ(ts->unix_nanos, kMay1Noon * 1'000'000'000 + 250'000'000);
  // Raw is again the rendered text, here with the three-digit fraction.
  EXPECT_EQ(ts->raw, json::Value("2024-05-01T12:00:00.250Z"));

  auto leap = timestamp_from_utc(UtcDateTime{2016, 12, 31, 23, 59, 60, 0});
  ASSERT_TRUE(leap.has_value());
  // Second 60 counts as the first second of 2017, and the calendar fields still keep the 60 for
  // the text checked next.
  EXPECT_EQ(leap->unix_nanos, 1483228800LL * 1'000'000'000);
  EXPECT_EQ(timestamp_rfc3339_text(*leap), "2016-12-31T23:59:60Z");

  // The last instant that fits is 23:47:16.854775807 on the day before, so this midnight is less
  // than 13 minutes too late. Valid calendar fields are therefore not enough, and callers must
  // handle a failed result.
  auto late = timestamp_from_utc(UtcDateTime{2262, 4, 12, 0, 0, 0, 0});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().to_string(), kOutOfRange);
}

}  // namespace timestamp_test
}  // namespace corvane::tessaly
