// Display text of single values, as Arrow prints them:
//   Boolean "true"/"false"; integers in decimal; floats in the shortest form
//   that reads back ("1.0", "0.1", "1e20", "NaN", "inf", "-inf"); Utf8 as is;
//   Binary as lower-case hex; Date32 "2024-03-01"; Timestamp in ISO 8601 with
//   as many fraction digits as the unit needs, dropping zero fractions
//   ("2024-03-01T12:00:00", "2024-03-01T12:00:00.250"); with a time zone the
//   instant is shown with its zone: "UTC" (and every zone name, which this
//   library does not resolve) as "...Z", a fixed offset "+02:00" as local time
//   "...T14:00:00+02:00"; lists "[1, 2, null]"; structs "{a: 1, b: x}"; null as
//   `null_text`.
// Thread safety: pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "corvane-arrow/src/array/array.h"

namespace corvane::arrow {

// The text of slot i.
std::string format_value(const Array& array, std::int64_t i, std::string_view null_text = "null");

// Calendar helpers shared with casts and JSON.
// "YYYY-MM-DD" of days since 1970-01-01.
std::string format_date32(std::int32_t days);
// ISO 8601 text of a timestamp value; `with_zone` appends "Z".
std::string format_timestamp(std::int64_t value, TimeUnit unit, bool with_zone);
// Same for a value of a type with time zone `timezone` (empty: none), as
// format_value shows it.
std::string format_timestamp_in_zone(std::int64_t value, TimeUnit unit, std::string_view timezone);
// Parses "YYYY-MM-DD" into days since 1970-01-01.
Result<std::int32_t> parse_date32(std::string_view text);
// Parses RFC 3339 / ISO 8601 date-time text ("2024-03-01T12:00:00Z",
// "2024-03-01 12:00:00.5+02:00", a bare date "2024-03-01"; no offset means
// UTC) into units since the epoch; fails on malformed text or overflow.
Result<std::int64_t> parse_timestamp(std::string_view text, TimeUnit unit);

}  // namespace corvane::arrow
