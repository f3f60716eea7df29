/*
 * Parses byte sizes and durations into 64-bit counts of bytes and seconds. Both parsers trim the
 * text, split off a unit suffix, read the rest with parse_u64_decimal() and multiply with an
 * overflow check; zero is refused.
 */
#include "corvane-base/src/units.h"

#include "corvane-base/src/text.h"

#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace corvane {

namespace units_detail {

// An unsigned 64-bit decimal integer with an optional leading '+'.
std::optional<std::uint64_t> parse_u64_decimal(std::string_view s) {
  // Only one sign is taken, so "++5" fails at the second '+', and "+" alone fails as empty.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, digit, &v)) return std::nullopt;
  }
  return v;
}

}  // namespace units_detail

Result<std::uint64_t> parse_byte_size(std::string_view text) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  static constexpr std::array<std::pair<std::string_view, std::uint64_t>, 3> kUnits = {{
      {"KiB", 1024ull},
      {"MiB", 1024ull * 1024},
      {"GiB", 1024ull * 1024 * 1024},
  }};
  // Without a known suffix the whole text is the number, in bytes. White space before a unit is
  // not removed, so "64 MiB" fails on "64 ".
  std::string_view number = trimmed;
  std::uint64_t unit = 1;
  for (const auto& [suffix, multiplier] : kUnits) {
    if (trimmed.ends_with(suffix)) {
      number = trimmed.substr(0, trimmed.size() - suffix.size());
      unit = multiplier;
      break;
    }
  }
  const auto value = units_detail::parse_u64_decimal(number);
  if (!value) {
    return fail(fmt::format("invalid byte size '{}'; use an integer or KiB, MiB, GiB", trimmed));
  }
  std::uint64_t bytes = 0;
  // 17179869184GiB is 2^34 times 2^30, one past the largest 64-bit value, and fails here.
  if (__builtin_mul_overflow(*value, unit, &bytes) || bytes == 0) {
    return fail("byte size must be greater than zero and fit in usize");
  }
  return bytes;
}

Result<std::uint64_t> parse_duration_seconds(std::string_view text) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  // Must come before the 's' test, since "1500ms" also ends in 's' and would leave "1500m" as the
  // number.
  if (trimmed.ends_with("ms")) {
    const auto millis = units_detail::parse_u64_decimal(trimmed.substr(0, trimmed.size() - 2));
    if (!millis) return fail(fmt::format("invalid duration '{}'", trimmed));
    if (*millis == 0) return fail("duration must be greater than zero");
    // Rounds up without adding 999 first, which could overflow: 1500 gives 1 + 1 = 2, 2000 gives 2
    // and 1 gives 1.
    return *millis / 1000 + (*millis % 1000 != 0 ? 1 : 0);
  }
  std::string_view number = trimmed;
  std::uint64_t multiplier = 1;
  if (trimmed.ends_with('s')) {
    number.remove_suffix(1);
  } else if (trimmed.ends_with('m')) {
    number.remove_suffix(1);
    multiplier = 60;
  } else if (trimmed.ends_with('h')) {
    number.remove_suffix(1);
    multiplier = 3600;
  }
  const auto value = units_detail::parse_u64_decimal(number);
  if (!value) return fail(fmt::format("invalid duration '{}'; use ms, s, m, or h", trimmed));
  std::uint64_t seconds = 0;
  if (__builtin_mul_overflow(*value, multiplier, &seconds) || seconds == 0) {
    return fail("duration must be greater than zero and fit in u64 seconds");
  }
  return seconds;
}

}  // namespace corvane
