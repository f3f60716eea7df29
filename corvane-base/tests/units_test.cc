/*
 * Runs tables of texts through the byte-size and duration parsers. Both have the same signature,
 * so one helper takes the parser as a function pointer and checks either the number or the exact
 * error text. Each table pairs accepted forms with near misses and with values at the edge of 64
 * bits.
 */
#include "corvane-base/src/units.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace units_test {

struct UnitCase {
  std::string text;
  std::uint64_t value;  // expected result when `error` is empty
  std::string error;
};

// An empty error field selects the success branch, so a failing case must give its message. A
// failed ASSERT returns from this helper and skips the rest of the table. The trace puts quotes
// around the text to make outer blanks visible.
void expect_unit_cases(const std::vector<UnitCase>& cases, Result<std::uint64_t> (*fn)(std::string_view)) {
  for (const UnitCase& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    const auto got = fn(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, c.value);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().to_string(), c.error);
    }
  }
}

// Outer blanks and a leading plus are accepted; a blank before the unit or a unit in other case is
// not. 17179869183 is 2^34 - 1, so in GiB it still fits, while one more gives exactly 2^64. Such a
// product gets the range message, but a number that is itself too large counts as invalid.
TEST(Units, ParseByteSize) {
  const std::string zero = "byte size must be greater than zero and fit in usize";
  const auto invalid = [](std::string trimmed) {
    return "invalid byte size '" + trimmed + "'; use an integer or KiB, MiB, GiB";
  };
  expect_unit_cases(
      {
          {"1024", 1024, ""},
          {"+7", 7, ""},
          {" 2MiB\t", 2097152, ""},
          {"64MiB", 67108864, ""},
          {"1KiB", 1024, ""},
          {"3GiB", 3221225472ull, ""},
          {"17179869183GiB", 17179869183ull << 30, ""},
          {"18446744073709551615", 18446744073709551615ull, ""},
          {"2mib", 0, invalid("2mib")},
          {"2 MiB", 0, invalid("2 MiB")},
          {"2MB", 0, invalid("2MB")},
          {"1.5GiB", 0, invalid("1.5GiB")},
          {"-1", 0, invalid("-1")},
          {"", 0, invalid("")},
          {"KiB", 0, invalid("KiB")},
          {"18446744073709551616", 0, invalid("18446744073709551616")},
          {"0", 0, zero},
          {"0KiB", 0, zero},
          {"18446744073709551615GiB", 0, zero},
          {"17179869184GiB", 0, zero},
      },
      &parse_byte_size);
}

// Milliseconds round up to whole seconds: 1000 gives 1, 1001 gives 2, and 1 gives 1. For hours,
// 5124095576030431 * 3600 is 18446744073709551600 and would fit, so the listed value is the first
// that overflows. Texts ending in ms have their own messages, without the list of units.
TEST(Units, ParseDurationSeconds) {
  const std::string overflow = "duration must be greater than zero and fit in u64 seconds";
  const auto invalid = [](std::string trimmed) {
    return "invalid duration '" + trimmed + "'; use ms, s, m, or h";
  };
  const auto invalid_ms = [](std::string trimmed) { return "invalid duration '" + trimmed + "'"; };
  expect_unit_cases(
      {
          {"30s", 30, ""},
          {"30", 30, ""},
          {"2m", 120, ""},
          {"1h", 3600, ""},
          {"+5m", 300, ""},
          {"1500ms", 2, ""},
          {"1ms", 1, ""},
          {"1000ms", 1, ""},
          {"1001ms", 2, ""},
          {" 45s ", 45, ""},
          {"0", 0, overflow},
          {"0s", 0, overflow},
          {"0m", 0, overflow},
          {"5124095576030432h", 0, overflow},
          {"0ms", 0, "duration must be greater than zero"},
          {"5S", 0, invalid("5S")},
          {"1.5h", 0, invalid("1.5h")},
          {"1d", 0, invalid("1d")},
          {"5 s", 0, invalid("5 s")},
          {"1h30m", 0, invalid("1h30m")},
          {"", 0, invalid("")},
          {"5 ms", 0, invalid_ms("5 ms")},
          {"-5ms", 0, invalid_ms("-5ms")},
          {"ms", 0, invalid_ms("ms")},
      },
      &parse_duration_seconds);
}

}  // namespace units_test
}  // namespace corvane
