/*
 * Turns JSON numbers and strings into Timestamp values and writes Timestamps back as text.
 * parse_timestamp_value sends numbers to parse_unix_seconds_text, which works on the decimal
 * digits, and strings to parse_timestamp_string, which tries several grammars in a fixed order,
 * strict RFC 3339 first. The calendar grammars fill a LocalDateTime, which is range-checked and
 * then turned into an Instant. An Instant becomes a Timestamp only if its nanosecond count fits in
 * 64 bits. The value as given stays in raw, beside the count and the UTC fields, so that it can be
 * written back unchanged.
 */
#include "corvane-tessaly/src/formats/timestamp.h"

#include <fmt/format.h>

#include "corvane-base/src/text.h"
#include "corvane-base/src/utf8.h"

#include <array>
#include <chrono>
#include <limits>

namespace corvane::tessaly {

// File-local helpers live in a namespace named after this file so that unity
// batches of the library do not collide on them.
namespace timestamp_detail {

constexpr std::string_view kStringFormMessage =
    "timestamp string must be RFC3339 or a recognized date/time / Unix form";
constexpr std::string_view kOutOfRangeMessage = "timestamp is outside nanosecond range";
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// The calendar covers these years; Unix integers beyond them are not dates.
constexpr std::int64_t kMinCalendarYear = -262143;
constexpr std::int64_t kMaxCalendarYear = 262142;

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's
// days_from_civil).
std::int64_t days_from_civil(std::int64_t y, std::uint32_t m, std::uint32_t d) {
  // January and February count as the end of the previous year, which puts the leap day last and
  // lets one month formula serve every year.
  y -= m <= 2 ? 1 : 0;
  // Subtracting 399 makes the division round down for negative years: -1 gives era -1, not 0, so
  // yoe stays in its range.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;                                    // [0, 399]
  const std::int64_t mp = m > 2 ? m - 3 : m + 9;                             // [0, 11]
  // Days before the month, counted from March: April has mp 1 and (153 + 2) / 5 = 31, the length
  // of March.
  const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;                       // [0, 365]
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
  // 1970-01-01 becomes year 1969 with era 4, yoe 369 and doy 306, so doe is 135080 and 4 * 146097
  // + 135080 - 719468 is 0.
  return era * 146097 + doe - 719468;
}

struct CivilDate {
  std::int64_t year;
  std::uint32_t month;
  std::uint32_t day;
};

// Inverse of days_from_civil (Howard Hinnant's civil_from_days).
CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;                                   // [0, 146096]
  // Takes out the leap days before dividing by 365. For day 0, doe is 135080 and (135080 - 92 + 3
  // - 0) / 365 gives 369, the yoe that days_from_civil started from.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);            // [0, 365]
  const std::int64_t mp = (5 * doy + 2) / 153;                                 // [0, 11]
  const auto d = static_cast<std::uint32_t>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<std::uint32_t>(mp < 10 ? mp + 3 : mp - 9);
  // Gives January and February back to the following calendar year, undoing the shift made in
  // days_from_civil.
  return CivilDate{yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

bool is_leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::uint32_t days_in_month(std::int64_t y, std::uint32_t m) {
  static constexpr std::array<std::uint32_t, 12> kDays = {31, 28, 31, 30, 31, 30,
                                                          31, 31, 30, 31, 30, 31};
  // The month must already be 1 to 12, since it indexes the table directly.
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

// Division that rounds toward negative infinity, so times before 1970 get a non-negative
// remainder. Second -1 divided by 86400 gives day -1, leaving second 86399 of that day, where
// plain division would give day 0 and a negative time of day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// A date-time as written, before its offset is applied.
struct LocalDateTime {
  std::int64_t year = 0;
  std::uint32_t month = 0, day = 0, hour = 0, minute = 0, second = 0, nanosecond = 0;
};

bool local_fields_in_range(const LocalDateTime& t) {
  // The month tests must come before days_in_month, which would otherwise index outside its table.
  // Second 60 is accepted in any minute, not just at the end of a day.
  return t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= days_in_month(t.year, t.month) &&
         t.hour <= 23 && t.minute <= 59 && t.second <= 60 && t.nanosecond < kNanosPerSecond;
}

// An instant: whole seconds since the epoch (a leap second counts as the
// following second), the sub-second nanoseconds, and the UTC calendar form.
struct Instant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  UtcDateTime utc;
};

// Applies `offset_seconds` (east of UTC) to a validated local date-time.
// Fails when the UTC year leaves the calendar.
std::optional<Instant> instant_from_local(const LocalDateTime& t, std::int64_t offset_seconds) {
  // Allows one year beyond each end, because the offset can still move the date back into the
  // calendar. Turning away larger years here also keeps the multiplications below from
  // overflowing, as a signed %Y can carry 18 digits.
  if (t.year < kMinCalendarYear - 1 || t.year > kMaxCalendarYear + 1) return std::nullopt;
  const bool leap_second = t.second == 60;
  // A leap second is computed as second 59 and adjusted afterwards. The calendar fields then stay
  // in the minute that was written, while the count moves on by one: 2016-12-31T23:59:60Z gives
  // seconds 1483228800, the same as 2017-01-01T00:00:00Z, but utc still says second 60.
  const std::int64_t sec = leap_second ? 59 : t.second;
  // The offset is subtracted because it is east of UTC: 12:00 at +05:30 is 06:30 UTC.
  const std::int64_t epoch_seconds = days_from_civil(t.year, t.month, t.day) * 86400 +
                                     t.hour * 3600 + t.minute * 60 + sec - offset_seconds;
  const std::int64_t days = floor_div(epoch_seconds, 86400);
  const std::int64_t sod = epoch_seconds - days * 86400;
  const CivilDate date = civil_from_days(days);
  // The exact check, made on the UTC year once the offset has been applied. It also guarantees
  // that the year fits the 32-bit field below.
  if (date.year < kMinCalendarYear || date.year > kMaxCalendarYear) return std::nullopt;
  Instant out;
  out.seconds = epoch_seconds + (leap_second ? 1 : 0);
  out.nanos = t.nanosecond;
  out.utc = UtcDateTime{static_cast<std::int32_t>(date.year),
                        date.month,
                        date.day,
                        static_cast<std::uint32_t>(sod / 3600),
                        static_cast<std::uint32_t>(sod / 60 % 60),
                        leap_second ? 60u : static_cast<std::uint32_t>(sod % 60),
                        t.nanosecond};
  return out;
}

// The instant of whole seconds plus nanoseconds, when its date is in the calendar.
std::optional<Instant> instant_from_unix(std::int64_t seconds, std::uint32_t nanos) {
  const std::int64_t days = floor_div(seconds, 86400);
  const std::int64_t sod = seconds - days * 86400;
  const CivilDate date = civil_from_days(days);
  if (date.year < kMinCalendarYear || date.year > kMaxCalendarYear) return std::nullopt;
  Instant out;
  out.seconds = seconds;
  out.nanos = nanos;
  out.utc = UtcDateTime{static_cast<std::int32_t>(date.year),
                        date.month,
                        date.day,
                        static_cast<std::uint32_t>(sod / 3600),
                        static_cast<std::uint32_t>(sod / 60 % 60),
                        static_cast<std::uint32_t>(sod % 60),
                        nanos};
  return out;
}

std::optional<std::int64_t> instant_unix_nanos(const Instant& instant) {
  // The calendar reaches much further than 64-bit nanoseconds, which cover roughly the years 1677
  // to 2262, so the product needs 128 bits before it can be tested.
  const __int128 total = static_cast<__int128>(instant.seconds) * kNanosPerSecond + instant.nanos;
  if (total < std::numeric_limits<std::int64_t>::min() ||
      total > std::numeric_limits<std::int64_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(total);
}

// The caller passes the value as it was read, and it is stored untouched in raw. A date that is
// valid but outside the nanosecond range fails here.
Result<Timestamp> timestamp_from_instant(const Instant& instant, json::Value raw) {
  const auto nanos = instant_unix_nanos(instant);
  if (!nanos) return fail(std::string(kOutOfRangeMessage));
  return Timestamp{std::move(raw), *nanos, instant.utc};
}

// --- Small scanners --------------------------------------------------------

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A cursor over text for the hand-written date-time grammars.
struct Cursor {
  std::string_view s;
  std::size_t pos = 0;

  bool at_end() const { return pos >= s.size(); }
  bool eat(char c) {
    if (!at_end() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  bool eat(std::string_view word) {
    if (s.substr(pos).starts_with(word)) {
      pos += word.size();
      return true;
    }
    return false;
  }
  // Reads between min and max digits (greedy); nullopt when fewer than min.
  std::optional<std::int64_t> digits(std::size_t min, std::size_t max) {
    // On failure the cursor stays where it was. Callers pass at most 18 as max, which keeps the
    // value within 64 bits.
    std::size_t n = 0;
    std::int64_t v = 0;
    while (n < max && pos + n < s.size() && is_digit(s[pos + n])) {
      v = v * 10 + (s[pos + n] - '0');
      ++n;
    }
    if (n < min) return std::nullopt;
    pos += n;
    return v;
  }
  // Reads fraction digits after a '.': at least one; digits past the ninth
  // are read and ignored. Returns nanoseconds.
  std::optional<std::uint32_t> fraction() {
    std::size_t n = 0;
    std::uint32_t v = 0;
    while (pos < s.size() && is_digit(s[pos])) {
      // Nine digits are at most 999999999, which fits 32 bits; taking in more could overflow.
      if (n < 9) v = v * 10 + static_cast<std::uint32_t>(s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return std::nullopt;
    // Scales short fractions up to nanoseconds: "5" is multiplied by ten eight times and gives
    // 500000000.
    for (std::size_t k = n; k < 9; ++k) v *= 10;
    return v;
  }
  // '+', '-' or U+2212 MINUS SIGN: +1 or -1, or 0 when none is here.
  int sign() {
    if (eat('+')) return 1;
    if (eat('-') || eat("\xE2\x88\x92")) return -1;
    return 0;
  }
};

// Offset hours and minutes to seconds east of UTC; nullopt when out of range.
std::optional<std::int64_t> offset_seconds(int sign, std::int64_t hours, std::int64_t minutes) {
  if (hours > 23 || minutes > 59) return std::nullopt;
  // The sign covers the minutes too: -03:30 is -(3 * 3600 + 30 * 60) = -12600.
  return sign * (hours * 3600 + minutes * 60);
}

// The strict RFC 3339 date-time grammar (separator 'T', 't' or a space;
// second 60 allowed; offset 'Z', 'z' or a sign with hh:mm). The error names
// the reason the text does not match.
Result<Instant> parse_rfc3339_instant(std::string_view text) {
  Cursor c{text};
  LocalDateTime t;
  const auto premature = [&]() -> Result<Instant> { return fail("premature end of input"); };
  const auto invalid = [&]() -> Result<Instant> {
    // Where the cursor stands picks the message: at the end of the text the input was too short,
    // elsewhere a character did not fit.
    return c.at_end() ? premature() : fail("input contains invalid characters");
  };
  const auto out_of_range = []() -> Result<Instant> { return fail("input is out of range"); };

  auto y = c.digits(4, 4);
  if (!y) return invalid();
  t.year = *y;
  if (!c.eat('-')) return invalid();
  auto mo = c.digits(2, 2);
  if (!mo) return invalid();
  if (!c.eat('-')) return invalid();
  auto d = c.digits(2, 2);
  if (!d) return invalid();
  if (!(c.eat('T') || c.eat('t') || c.eat(' '))) return invalid();
  auto h = c.digits(2, 2);
  if (!h) return invalid();
  if (!c.eat(':')) return invalid();
  auto mi = c.digits(2, 2);
  if (!mi) return invalid();
  if (!c.eat(':')) return invalid();
  auto se = c.digits(2, 2);
  if (!se) return invalid();
  t.month = static_cast<std::uint32_t>(*mo);
  t.day = static_cast<std::uint32_t>(*d);
  t.hour = static_cast<std::uint32_t>(*h);
  t.minute = static_cast<std::uint32_t>(*mi);
  t.second = static_cast<std::uint32_t>(*se);
  if (c.eat('.')) {
    auto f = c.fraction();
    if (!f) return invalid();
    t.nanosecond = *f;
  }
  std::int64_t offset = 0;
  if (!(c.eat('Z') || c.eat('z'))) {
    const int sign = c.sign();
    if (sign == 0) return invalid();
    auto oh = c.digits(2, 2);
    if (!oh) return invalid();
    if (!c.eat(':')) return invalid();
    auto om = c.digits(2, 2);
    if (!om) return invalid();
    auto off = offset_seconds(sign, *oh, *om);
    if (!off) return out_of_range();
    offset = *off;
  }
  // The syntax must be complete before the date and time fields are judged, so a text with both a
  // month 13 and extra characters reports the trailing input.
  if (!c.at_end()) return fail("trailing input");
  if (!local_fields_in_range(t)) return out_of_range();
  auto instant = instant_from_local(t, offset);
  if (!instant) return out_of_range();
  return *instant;
}

// Matches `text` against a strftime-style pattern made of %Y %m %d %H %M %S
// %.f %:z %z and literal bytes. Without an offset item the time is UTC.
std::optional<Instant> match_time_pattern(std::string_view text, std::string_view pattern) {
  Cursor c{text};
  LocalDateTime t;
  std::int64_t offset = 0;
  const auto two_digits = [&c](std::uint32_t& field) {
    // One digit is enough here, unlike in the strict grammar, so "2024/3/7 9:05:00" matches a
    // pattern although parse_rfc3339_instant refuses its tidied copy.
    auto v = c.digits(1, 2);
    if (!v) return false;
    field = static_cast<std::uint32_t>(*v);
    return true;
  };
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') {
      if (!c.eat(pattern[i])) return std::nullopt;
      continue;
    }
    const std::string_view item = pattern.substr(i + 1);
    if (item.starts_with("Y")) {
      // The look ahead limits a year's sign to ASCII, since sign() alone would also take U+2212. A
      // signed year may have up to 18 digits and an unsigned one at most four.
      const int sign = (!c.at_end() && (c.s[c.pos] == '+' || c.s[c.pos] == '-')) ? c.sign() : 0;
      auto v = sign != 0 ? c.digits(1, 18) : c.digits(1, 4);
      if (!v) return std::nullopt;
      t.year = sign < 0 ? -*v : *v;
      i += 1;
    } else if (item.starts_with("m")) {
      if (!two_digits(t.month)) return std::nullopt;
      i += 1;
    } else if (item.starts_with("d")) {
      if (!two_digits(t.day)) return std::nullopt;
      i += 1;
    } else if (item.starts_with("H")) {
      if (!two_digits(t.hour)) return std::nullopt;
      i += 1;
    } else if (item.starts_with("M")) {
      if (!two_digits(t.minute)) return std::nullopt;
      i += 1;
    } else if (item.starts_with("S")) {
      if (!two_digits(t.second)) return std::nullopt;
      i += 1;
    } else if (item.starts_with(".f")) {
      // The fraction is optional: without a dot the item matches nothing and the nanoseconds stay
      // 0. A dot with no digit after it fails.
      if (c.eat('.')) {
        auto f = c.fraction();
        if (!f) return std::nullopt;
        t.nanosecond = *f;
      }
      i += 2;
    } else if (item.starts_with(":z") || item.starts_with("z")) {
      const bool colon = item.starts_with(":z");
      const int sign = c.sign();
      if (sign == 0) return std::nullopt;
      auto oh = c.digits(2, 2);
      if (!oh || (colon && !c.eat(':'))) return std::nullopt;
      auto om = c.digits(2, 2);
      if (!om) return std::nullopt;
      auto off = offset_seconds(sign, *oh, *om);
      if (!off) return std::nullopt;
      offset = *off;
      // Skips the letters of the item; the loop's own increment accounts for the percent sign.
      i += colon ? 2 : 1;
    } else {
      return std::nullopt;
    }
  }
  // The whole text must be used up, so a pattern without an offset item cannot match a text that
  // carries one and silently drop the offset.
  if (!c.at_end() || !local_fields_in_range(t)) return std::nullopt;
  return instant_from_local(t, offset);
}

// These forms carry their own offset, written with a colon (%:z) or without (%z). "2024-01-02
// 03:04:05+0000" fails the strict grammar for lack of the colon and matches here.
constexpr std::array<std::string_view, 10> kOffsetPatterns = {
    "%Y-%m-%d %H:%M:%S%.f%:z", "%Y-%m-%d %H:%M:%S%:z", "%Y-%m-%dT%H:%M:%S%.f%:z",
    "%Y-%m-%dT%H:%M:%S%:z",    "%Y/%m/%d %H:%M:%S%.f%:z", "%Y/%m/%d %H:%M:%S%:z",
    "%Y-%m-%d %H:%M:%S%.f%z",  "%Y-%m-%d %H:%M:%S%z",  "%Y-%m-%dT%H:%M:%S%.f%z",
    "%Y-%m-%dT%H:%M:%S%z",
};

// These forms name no zone and are read as UTC. Each pattern has a time of day, so a date alone is
// not accepted.
constexpr std::array<std::string_view, 8> kUtcPatterns = {
    "%Y-%m-%dT%H:%M:%S%.f", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M:%S%.f", "%Y-%m-%d %H:%M:%S",
    "%Y/%m/%d %H:%M:%S%.f", "%Y/%m/%d %H:%M:%S", "%Y/%m/%dT%H:%M:%S%.f", "%Y/%m/%dT%H:%M:%S",
};

// The RFC 3339 attempt on a tidied copy: slashes become dashes, a space at
// byte 10 becomes 'T', and "Z" is appended when the text names no zone.
// nullopt when the copy equals the text or byte 10 is inside a character.
std::optional<std::string> normalised_rfc3339_copy(std::string_view trimmed) {
  // Byte 10 is read below, so at least 11 bytes are needed. It is where the separator stands after
  // a ten-character date.
  if (trimmed.size() <= 10) return std::nullopt;
  std::string copy(trimmed);
  for (char& ch : copy) {
    if (ch == '/') ch = '-';
  }
  if ((static_cast<unsigned char>(copy[10]) & 0xC0) == 0x80) return std::nullopt;
  if (copy[10] == ' ') copy[10] = 'T';
  if (copy.find_first_of("Zz") == std::string::npos) {
    const std::size_t first_len = utf8_decode_at(copy, 10).length;
    // The search for a sign starts after the separator, or the dashes of the date would pass for
    // an offset. "2024/01/02 03:04:05" has no sign there and becomes "2024-01-02T03:04:05Z".
    const std::string_view rest = std::string_view(copy).substr(10 + first_len);
    if (rest.find_first_of("+-") == std::string_view::npos) copy.push_back('Z');
  }
  // An unchanged copy would only repeat the strict attempt the caller has already made.
  if (copy == trimmed) return std::nullopt;
  return copy;
}

// A signed 64-bit decimal integer with an optional '+' or '-'.
std::optional<std::int64_t> parse_signed_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  __int128 v = 0;
  for (char ch : s) {
    if (!is_digit(ch)) return std::nullopt;
    v = v * 10 + (ch - '0');
    // Allows one more than the largest positive value, because the smallest negative one has that
    // magnitude; the test after the sign refuses it for positive input. Stopping here also keeps
    // long digit strings from overflowing v.
    if (v > static_cast<__int128>(std::numeric_limits<std::int64_t>::max()) + 1) return std::nullopt;
  }
  if (negative) v = -v;
  if (v > std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// A Unix integer whose magnitude selects seconds, milliseconds or microseconds.
std::optional<Instant> instant_from_unix_integer(std::int64_t value) {
  // Negates in unsigned arithmetic, since the smallest 64-bit integer has no positive counterpart.
  const std::uint64_t magnitude =
      value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  std::int64_t per_second = 1;
  // From 10^14 the value is microseconds, from 10^11 milliseconds, and below that seconds.
  // 1700000000, 1700000000000 and 1700000000000000 therefore all name the same instant.
  if (magnitude >= 100'000'000'000'000ull) {
    per_second = 1'000'000;
  } else if (magnitude >= 100'000'000'000ull) {
    per_second = 1'000;
  }
  // Rounding down keeps the remainder positive: -1700000000123 in milliseconds gives seconds
  // -1700000001 and remainder 877, so nanos is 877000000.
  const std::int64_t seconds = floor_div(value, per_second);
  const std::int64_t remainder = value - seconds * per_second;  // in [0, per_second)
  const auto nanos = static_cast<std::uint32_t>(remainder * (kNanosPerSecond / per_second));
  return instant_from_unix(seconds, nanos);
}

Result<Timestamp> parse_timestamp_string(const json::Value& raw) {
  const std::string_view trimmed = trim_unicode_whitespace(raw.as_string());
  if (trimmed.empty()) return fail(std::string(kStringFormMessage));

  // Once a form matches, its result is final: a date in the year 3000 fails with the range message
  // and no other form is tried.
  if (auto instant = parse_rfc3339_instant(trimmed)) return timestamp_from_instant(*instant, raw);
  if (auto copy = normalised_rfc3339_copy(trimmed)) {
    if (auto instant = parse_rfc3339_instant(*copy)) return timestamp_from_instant(*instant, raw);
  }
  for (std::string_view pattern : kOffsetPatterns) {
    if (auto instant = match_time_pattern(trimmed, pattern)) return timestamp_from_instant(*instant, raw);
  }
  for (std::string_view pattern : kUtcPatterns) {
    if (auto instant = match_time_pattern(trimmed, pattern)) return timestamp_from_instant(*instant, raw);
  }
  // Whole numbers in strings get their unit from their size, unlike JSON numbers, which are
  // seconds.
  if (auto integer = parse_signed_i64(trimmed)) {
    auto instant = instant_from_unix_integer(*integer);
    // A very large microsecond count can lie beyond the calendar, and is then reported as an
    // unrecognized form.
    if (!instant) return fail(std::string(kStringFormMessage));
    return timestamp_from_instant(*instant, raw);
  }
  // Text with a decimal point is seconds whatever its size. An exponent is accepted only along
  // with the point: "1.7e9" is read and "17e8" is not.
  if (trimmed.find('.') != std::string_view::npos) {
    auto nanos = parse_unix_seconds_text(trimmed);
    if (!nanos) return fail(std::string(kStringFormMessage));
    Timestamp out = timestamp_from_unix_nanos(*nanos);
    // Replaces the RFC 3339 text that timestamp_from_unix_nanos put there with the value as it was
    // given, surrounding whitespace included.
    out.raw = raw;
    return out;
  }
  return fail(std::string(kStringFormMessage));
}

// Uses the shortest of 3, 6 or 9 digits that loses nothing: 500000000 gives ".500", 123456000
// gives ".123456" and 1 gives ".000000001".
std::string fraction_text(std::uint32_t nanos) {
  if (nanos == 0) return {};
  if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
  return fmt::format(".{:09}", nanos);
}

std::string date_time_text(const UtcDateTime& t, char separator) {
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}{}", t.year, t.month, t.day, separator,
                     t.hour, t.minute, t.second, fraction_text(t.nanosecond));
}

}  // namespace timestamp_detail

// Converts decimal seconds to nanoseconds on the digits themselves, never through floating point,
// so each digit counts. "1700000000.25" has two fraction digits, so the digits 170000000025 are
// scaled by 10^(9 - 2) to 1700000000250000000. What cannot be held exactly fails and is not
// rounded.
Result<std::int64_t> parse_unix_seconds_text(std::string_view text) {
  using timestamp_detail::is_digit;
  const auto out_of_range = [] { return fail(std::string(timestamp_detail::kOutOfRangeMessage)); };

  bool negative = false;
  // Only a minus sign is taken off; a leading '+' fails the digit check further down.
  if (text.starts_with('-')) {
    negative = true;
    text.remove_prefix(1);
  }

  std::string_view mantissa = text;
  std::int32_t exponent = 0;
  if (const auto e = text.find_first_of("eE"); e != std::string_view::npos) {
    mantissa = text.substr(0, e);
    std::string_view exp_text = text.substr(e + 1);
    bool exp_negative = false;
    if (!exp_text.empty() && (exp_text[0] == '+' || exp_text[0] == '-')) {
      exp_negative = exp_text[0] == '-';
      exp_text.remove_prefix(1);
    }
    if (exp_text.empty()) return fail("timestamp number has an invalid exponent");
    std::int64_t v = 0;
    for (char ch : exp_text) {
      if (!is_digit(ch)) return fail("timestamp number has an invalid exponent");
      v = v * 10 + (ch - '0');
      // Stops before v can overflow, yet lets through the magnitude of the smallest 32-bit value,
      // which is valid only with a minus sign.
      if (v > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1) {
        return fail("timestamp number has an invalid exponent");
      }
    }
    if (exp_negative) v = -v;
    if (v > std::numeric_limits<std::int32_t>::max()) {
      return fail("timestamp number has an invalid exponent");
    }
    exponent = static_cast<std::int32_t>(v);
  }

  std::string_view integer_part = mantissa;
  std::string_view fraction_part;
  if (const auto dot = mantissa.find('.'); dot != std::string_view::npos) {
    integer_part = mantissa.substr(0, dot);
    fraction_part = mantissa.substr(dot + 1);
  }
  const auto all_digits = [](std::string_view s) {
    for (char ch : s) {
      if (!is_digit(ch)) return false;
    }
    return true;
  };
  // Digits are required before the point but not after it: "5." is accepted and ".5" is not.
  if (integer_part.empty() || !all_digits(integer_part) || !all_digits(fraction_part)) {
    return fail("timestamp number is invalid");
  }
  if (fraction_part.size() >= (std::size_t{1} << 31)) {
    return fail("timestamp number has too many fractional digits");
  }

  const std::int64_t raw_shift =
      static_cast<std::int64_t>(exponent) - static_cast<std::int64_t>(fraction_part.size());
  // The upper limit plus the 9 added below is 2147483647, the largest 32-bit integer.
  if (raw_shift < std::numeric_limits<std::int32_t>::min() || raw_shift > 2147483638) {
    return fail("timestamp number exponent is out of range");
  }
  // The 9 turns seconds into nanoseconds. For "1.5e3" the shift is 3 - 1 + 9 = 11, and 15 * 10^11
  // nanoseconds are 1500 seconds.
  const std::int64_t shift = raw_shift + 9;

  std::string digits;
  digits.reserve(integer_part.size() + fraction_part.size());
  digits.append(integer_part);
  digits.append(fraction_part);
  if (shift < 0) {
    const auto drop = static_cast<std::size_t>(-shift);
    // A shift longer than the digits drops them all: "0e-20" leaves nothing and gives 0, while
    // "1e-20" fails on its non-zero digit.
    const std::size_t keep = drop >= digits.size() ? 0 : digits.size() - drop;
    for (std::size_t i = keep; i < digits.size(); ++i) {
      // Trailing zeros past the ninth place do no harm: "1.1234567890" loses its last 0 and gives
      // 1123456789, while any other digit there is refused.
      if (digits[i] != '0') return fail("timestamp has precision finer than one nanosecond");
    }
    digits.resize(keep);
  }

  constexpr __int128 kI128Max = static_cast<__int128>(~static_cast<unsigned __int128>(0) >> 1);
  __int128 value = 0;
  for (char ch : digits) {
    // Tested before multiplying, because signed overflow is undefined in C++.
    if (value > (kI128Max - (ch - '0')) / 10) return out_of_range();
    value = value * 10 + (ch - '0');
  }
  // Zero stays zero under any shift, and without this test "0e2000000000" would loop two billion
  // times. Any other value reaches the limit within 39 rounds.
  if (value != 0) {
    for (std::int64_t i = 0; i < shift; ++i) {
      if (value > kI128Max / 10) return out_of_range();
      value *= 10;
    }
  }
  if (negative) value = -value;
  if (value < std::numeric_limits<std::int64_t>::min() ||
      value > std::numeric_limits<std::int64_t>::max()) {
    return out_of_range();
  }
  return static_cast<std::int64_t>(value);
}

Result<Timestamp> parse_timestamp_value(const json::Value& value) {
  // A JSON number is seconds at any size and is read from its source text. The number
  // 1700000000000 is therefore out of range, while the same digits in a string are milliseconds.
  if (const json::Number* number = value.if_number()) {
    CORVANE_ASSIGN_OR_RETURN(const std::int64_t nanos, parse_unix_seconds_text(number->text));
    Timestamp out = timestamp_from_unix_nanos(nanos);
    out.raw = value;
    return out;
  }
  if (value.is_string()) return timestamp_detail::parse_timestamp_string(value);
  return fail("timestamp must be an RFC3339 string or Unix-seconds number");
}

Result<Timestamp> parse_timestamp_text(std::string_view text) {
  // The text is wrapped as a JSON string, so bare digits follow the string rules for units.
  return parse_timestamp_value(json::Value(text));
}

Result<std::optional<Timestamp>> read_optional_timestamp_member(const json::Value* member) {
  // A missing member and a null one both read as no timestamp; a value that is present but
  // unreadable is an error.
  if (member == nullptr || member->is_null()) return std::optional<Timestamp>();
  CORVANE_ASSIGN_OR_RETURN(Timestamp timestamp, parse_timestamp_value(*member));
  return std::optional<Timestamp>(std::move(timestamp));
}

json::Value optional_timestamp_json(const std::optional<Timestamp>& timestamp) {
  // Gives back raw, so a timestamp that was read keeps its original spelling, or its number, when
  // written.
  return timestamp ? timestamp->raw : json::Value();
}

// Expects fields that form a valid date and time, as instant_from_local takes them without a range
// check. The result must fit the nanosecond range as well as the calendar.
Result<Timestamp> timestamp_from_utc(const UtcDateTime& utc) {
  using namespace timestamp_detail;
  const LocalDateTime local{utc.year, utc.month, utc.day, utc.hour, utc.minute, utc.second,
                            utc.nanosecond};
  auto instant = instant_from_local(local, 0);
  if (!instant) return fail(std::string(kOutOfRangeMessage));
  auto nanos = instant_unix_nanos(*instant);
  if (!nanos) return fail(std::string(kOutOfRangeMessage));
  // Built in two steps because the text for raw is made from the UTC fields already set here.
  Timestamp out{json::Value(), *nanos, instant->utc};
  out.raw = json::Value(timestamp_rfc3339_text(out));
  return out;
}

Timestamp timestamp_from_unix_nanos(std::int64_t unix_nanos) {
  using namespace timestamp_detail;
  // Rounds down so that nanos is never negative: -1 gives second -1 and 999999999 nanoseconds,
  // written as 1969-12-31T23:59:59.999999999Z.
  const std::int64_t seconds = floor_div(unix_nanos, kNanosPerSecond);
  const auto nanos = static_cast<std::uint32_t>(unix_nanos - seconds * kNanosPerSecond);
  // Every int64 nanosecond count lies well inside the calendar.
  const Instant instant = *instant_from_unix(seconds, nanos);
  Timestamp out{json::Value(), unix_nanos, instant.utc};
  out.raw = json::Value(timestamp_rfc3339_text(out));
  return out;
}

std::string timestamp_rfc3339_text(const Timestamp& timestamp) {
  // Built from the UTC fields and not from raw, so an instant given with another offset comes out
  // in UTC.
  return timestamp_detail::date_time_text(timestamp.utc, 'T') + "Z";
}

std::string timestamp_text(const Timestamp& timestamp) {
  // String input is returned exactly as it was given; only other values, such as numbers, are
  // formatted.
  if (const std::string* s = timestamp.raw.if_string()) return *s;
  return timestamp_rfc3339_text(timestamp);
}

std::optional<std::string> timestamp_display_text(const std::optional<Timestamp>& timestamp) {
  if (!timestamp) return std::nullopt;
  if (const std::string* s = timestamp->raw.if_string()) return *s;
  // The number 1700000000.5 is shown as "2023-11-14 22:13:20.500+00:00", with a space and a
  // numeric offset where timestamp_rfc3339_text has 'T' and 'Z'.
  return timestamp_detail::date_time_text(timestamp->utc, ' ') + "+00:00";
}

Result<std::int64_t> parse_rfc3339_unix_ms(std::string_view text) {
  // Only the strict grammar applies here, without the looser string forms. Going from the Instant
  // straight to milliseconds avoids the nanosecond limit, so the year 3000 works.
  CORVANE_ASSIGN_OR_RETURN(auto instant, timestamp_detail::parse_rfc3339_instant(text));
  // Digits below a millisecond are dropped. As nanos counts forward from seconds,
  // 1969-12-31T23:59:59.500Z gives -1000 + 500 = -500.
  return instant.seconds * 1000 + instant.nanos / 1'000'000;
}

}  // namespace corvane::tessaly
