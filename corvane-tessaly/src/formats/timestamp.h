// Normalised timestamps: every time shape trajectory files use (RFC 3339 text,
// date-times with a space or slashes, with or without an offset, Unix seconds,
// milliseconds or microseconds as text, Unix seconds as JSON numbers) read into
// one value that keeps the form it was given in.
//
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane-base/src/error.h"
#include "corvane-base/src/json/value.h"

namespace corvane::tessaly {

// A calendar date-time in UTC (proleptic Gregorian). A leap second is held as
// second 60; it denotes the same instant as second 0 of the following minute.
struct UtcDateTime {
  std::int32_t year = 1970;
  std::uint32_t month = 1;       // 1..12
  std::uint32_t day = 1;         // 1..days in month
  std::uint32_t hour = 0;        // 0..23
  std::uint32_t minute = 0;      // 0..59
  std::uint32_t second = 0;      // 0..60
  std::uint32_t nanosecond = 0;  // 0..999999999

  bool operator==(const UtcDateTime&) const = default;
};

// A normalised timestamp. `unix_nanos` and `utc` always denote the same
// instant, which lies within the signed 64-bit nanosecond range. `raw` is the
// value exactly as given (an untrimmed JSON string or a JSON number) and is
// what gets written back when the holding record is serialised.
struct Timestamp {
  json::Value raw;
  std::int64_t unix_nanos = 0;
  UtcDateTime utc;

  bool operator==(const Timestamp&) const = default;
};

// Reads a JSON number (always Unix seconds, exact) or a JSON string in any of
// the accepted shapes. Fails with the fixed messages of the timestamp rules,
// e.g. "timestamp is outside nanosecond range" or "timestamp string must be
// RFC3339 or a recognized date/time / Unix form".
Result<Timestamp> parse_timestamp_value(const json::Value& value);

// Parses `text` as if it were a JSON string value; `raw` is that string.
Result<Timestamp> parse_timestamp_text(std::string_view text);

// Reads an optional timestamp member of a record: `member` is nullptr when the
// key is missing. Missing or null gives nullopt; any other value goes through
// parse_timestamp_value and its error is returned unchanged.
Result<std::optional<Timestamp>> read_optional_timestamp_member(const json::Value* member);

// The JSON form of an optional timestamp member: its raw value, or null when
// absent (records that omit absent members test for absence first).
json::Value optional_timestamp_json(const std::optional<Timestamp>& timestamp);

// Exact decimal Unix seconds ("1714564800.25", "1.7145648e9", "-5") to
// nanoseconds; no rounding: digits finer than a nanosecond must be zeros.
Result<std::int64_t> parse_unix_seconds_text(std::string_view text);

// Builds a timestamp from a calendar date-time; `raw` is its RFC 3339 text.
// `utc` must be a valid date-time (fields within the ranges noted above).
// Fails with "timestamp is outside nanosecond range".
Result<Timestamp> timestamp_from_utc(const UtcDateTime& utc);

// Builds a timestamp from nanoseconds since the epoch; `raw` is its RFC 3339
// text. Every int64 value is in range, so this cannot fail.
Timestamp timestamp_from_unix_nanos(std::int64_t unix_nanos);

// RFC 3339 in UTC with "Z": no fraction when the nanoseconds are zero, else
// the fewest of 3, 6 or 9 digits that show the value exactly.
std::string timestamp_rfc3339_text(const Timestamp& timestamp);

// The raw string when `raw` is a JSON string, else timestamp_rfc3339_text.
std::string timestamp_text(const Timestamp& timestamp);

// Absent stays absent; a raw string is returned unchanged; otherwise
// "YYYY-MM-DD HH:MM:SS[.fff|.ffffff|.fffffffff]+00:00".
std::optional<std::string> timestamp_display_text(const std::optional<Timestamp>& timestamp);

// Strict RFC 3339 text to milliseconds since the epoch (finer digits cut).
// Fails with the RFC 3339 reader's message.
Result<std::int64_t> parse_rfc3339_unix_ms(std::string_view text);

}  // namespace corvane::tessaly
