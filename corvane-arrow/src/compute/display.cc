/*
 * Turns single array slots into text and parses date and timestamp text back into integers.
 * format_value branches on the type id and calls itself for list items and struct fields.
 * Timestamps are split into days and seconds of the day with floor_div, and civil_from_days turns
 * the days into a date. Parsing runs the other way: parse_digits and parse_date_part move one
 * cursor through the text, and days_from_civil gives the day number.
 */
#include "corvane-arrow/src/compute/display.h"

#include <fmt/format.h>

#include <cmath>
#include <optional>

#include "corvane-base/src/json/value.h"

namespace corvane::arrow {

namespace display_impl {

// Days since 1970-01-01 of a proleptic Gregorian date (the well-known
// era-based conversion).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and the leap
  // day falls at the year's end, where it shifts no later month.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are moved down by 399 first: year -1 gives
  // era -1 and yoe 399, not era 0 with a negative remainder.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01.
  // For 2024-03-01, era is 5, yoe 24, doy 0 and doe 8766, so the result is 730485 + 8766 - 719468
  // = 19783.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Inverse of days_from_civil: 19783 becomes 739251 after the shift, then era 5 and doe 8766, which
// give yoe 24, doy 0 and so 2024-03-01.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

// Rounds toward negative infinity, where plain division rounds toward zero: floor_div(-1, 86400)
// is -1, so an instant just before the epoch falls on the day before it. b must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::string format_civil(const Civil& c) {
  if (c.year >= 0 && c.year <= 9999) return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
  return fmt::format("{:+05}-{:02}-{:02}", c.year, c.month, c.day);
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string format_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return json::format_double(v);
}

// Formats the float itself: widened to double, 0.1f would print as 0.10000000149011612.
std::string format_float32(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Shortest text that reads back as the same float.
  std::string text = fmt::format("{}", v);
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

// Parses exactly `n` decimal digits at s[pos]; advances pos.
bool parse_digits(std::string_view s, std::size_t& pos, std::size_t n, std::int64_t& out) {
  if (pos + n > s.size()) return false;
  std::int64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

// Reads a YYYY-MM-DD prefix and leaves pos just after it, so callers decide what may follow. On
// failure pos may already have moved, while days is unchanged.
bool parse_date_part(std::string_view s, std::size_t& pos, std::int64_t& days) {
  std::int64_t y, m, d;
  if (!parse_digits(s, pos, 4, y) || pos >= s.size() || s[pos++] != '-' ||
      !parse_digits(s, pos, 2, m) || pos >= s.size() || s[pos++] != '-' ||
      !parse_digits(s, pos, 2, d)) {
    return false;
  }
  if (m < 1 || m > 12 || d < 1) return false;
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The table holds 29 for February, and one is taken off outside leap years: 1900 gives 28, 2000
  // gives 29.
  int max_day = kMonthDays[m - 1] - (m == 2 && !leap ? 1 : 0);
  if (d > max_day) return false;
  days = days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
  return true;
}

}  // namespace display_impl

std::string format_date32(std::int32_t days) {
  return display_impl::format_civil(display_impl::civil_from_days(days));
}

std::string format_timestamp(std::int64_t value, TimeUnit unit, bool with_zone) {
  const std::int64_t per_second = time_unit_per_second(unit);
  // Flooring keeps sub and sod non-negative before the epoch. A value of -1 in milliseconds gives
  // secs -1, sub 999, days -1 and sod 86399, printed as 1969-12-31T23:59:59.999.
  const std::int64_t secs = display_impl::floor_div(value, per_second);
  const std::int64_t sub = value - secs * per_second;  // in [0, per_second)
  const std::int64_t nanos = sub * (1'000'000'000 / per_second);
  const std::int64_t days = display_impl::floor_div(secs, 86400);
  const std::int64_t sod = secs - days * 86400;
  std::string out = display_impl::format_civil(display_impl::civil_from_days(days));
  out += fmt::format("T{:02}:{:02}:{:02}", sod / 3600, (sod / 60) % 60, sod % 60);
  if (nanos != 0) {
    // Picks the shortest of 3, 6 or 9 digits that loses nothing: 250000000 gives .250 and 250000
    // gives .000250.
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  if (with_zone) out += 'Z';
  return out;
}

namespace display_impl {
// Seconds east of UTC of a fixed offset zone "+HH:MM", "-HHMM" or "+HH".
std::optional<std::int64_t> fixed_offset_seconds(std::string_view tz) {
  if (tz.size() < 3 || (tz[0] != '+' && tz[0] != '-')) return std::nullopt;
  std::size_t pos = 1;
  std::int64_t h = 0, m = 0;
  if (!parse_digits(tz, pos, 2, h)) return std::nullopt;
  if (pos < tz.size() && tz[pos] == ':') ++pos;
  if (pos < tz.size() && !parse_digits(tz, pos, 2, m)) return std::nullopt;
  if (pos != tz.size() || h > 23 || m > 59) return std::nullopt;
  return (h * 3600 + m * 60) * (tz[0] == '-' ? -1 : 1);
}
}  // namespace display_impl

std::string format_timestamp_in_zone(std::int64_t value, TimeUnit unit, std::string_view timezone) {
  if (timezone.empty()) return format_timestamp(value, unit, false);
  auto offset = display_impl::fixed_offset_seconds(timezone);
  std::int64_t shifted = 0;
  // Falls back to the UTC text with Z when the zone is not a fixed offset, the offset is zero or
  // the shifted value does not fit 64 bits; the instant shown is the same. The test of offset must
  // stay first, as the later operands dereference it.
  if (!offset || *offset == 0 ||
      __builtin_add_overflow(value, *offset * time_unit_per_second(unit), &shifted)) {
    return format_timestamp(value, unit, true);
  }
  // Hours and minutes are taken from the absolute value, as / and % of a negative number would
  // give negative parts: -19800 prints as -05:30.
  std::int64_t a = *offset < 0 ? -*offset : *offset;
  return format_timestamp(shifted, unit, false) +
         fmt::format("{}{:02}:{:02}", *offset < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
}

Result<std::int32_t> parse_date32(std::string_view text) {
  std::size_t pos = 0;
  std::int64_t days = 0;
  if (!display_impl::parse_date_part(text, pos, days) || pos != text.size()) {
    return fail(ErrorKind::invalid_request, fmt::format("invalid date '{}'", text));
  }
  return static_cast<std::int32_t>(days);
}

Result<std::int64_t> parse_timestamp(std::string_view text, TimeUnit unit) {
  auto bad = [&] {
    return fail(ErrorKind::invalid_request, fmt::format("invalid timestamp '{}'", text));
  };
  std::size_t pos = 0;
  std::int64_t days = 0;
  if (!display_impl::parse_date_part(text, pos, days)) return bad();
  std::int64_t h = 0, mi = 0, s = 0, nanos = 0, offset_seconds = 0;
  if (pos < text.size()) {
    char sep = text[pos++];
    if (sep != 'T' && sep != 't' && sep != ' ') return bad();
    if (!display_impl::parse_digits(text, pos, 2, h) || pos >= text.size() || text[pos++] != ':' ||
        !display_impl::parse_digits(text, pos, 2, mi)) {
      return bad();
    }
    if (pos < text.size() && text[pos] == ':') {
      ++pos;
      if (!display_impl::parse_digits(text, pos, 2, s)) return bad();
    }
    // Second 60 is accepted for leap seconds and simply added, so 23:59:60 becomes 00:00:00 of the
    // next day.
    if (h > 23 || mi > 59 || s > 60) return bad();
    if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
      ++pos;
      std::size_t digits = 0;
      while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        // Digits past the ninth are read but dropped, and shorter fractions are scaled up below:
        // .5 gives 5, then eight factors of ten make it 500000000.
        if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
        ++digits;
        ++pos;
      }
      if (digits == 0) return bad();
      for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
    }
    if (pos < text.size()) {
      char z = text[pos];
      if (z == 'Z' || z == 'z') {
        ++pos;
      } else if (z == '+' || z == '-') {
        ++pos;
        std::int64_t oh = 0, om = 0;
        if (!display_impl::parse_digits(text, pos, 2, oh)) return bad();
        if (pos < text.size() && text[pos] == ':') ++pos;
        if (!display_impl::parse_digits(text, pos, 2, om)) return bad();
        if (oh > 23 || om > 59) return bad();
        // Local time east of UTC is ahead of it, so this is subtracted when secs is built:
        // 12:00+02:00 is 10:00 UTC.
        offset_seconds = (oh * 3600 + om * 60) * (z == '+' ? 1 : -1);
      }
    }
    if (pos != text.size()) return bad();
  }
  const std::int64_t per_second = time_unit_per_second(unit);
  std::int64_t secs = days * 86400 + h * 3600 + mi * 60 + s - offset_seconds;
  std::int64_t value = 0;
  // Digits finer than the unit are dropped. As nanos is not negative, this rounds down before 1970
  // too: 1969-12-31T23:59:59.9 in seconds is -1. Both steps are overflow checked, since a date
  // such as 9999-01-01 does not fit 64-bit nanoseconds.
  if (__builtin_mul_overflow(secs, per_second, &value) ||
      __builtin_add_overflow(value, nanos / (1'000'000'000 / per_second), &value)) {
    return fail(ErrorKind::invalid_request,
                fmt::format("timestamp '{}' is out of range for {}", text, time_unit_name(unit)));
  }
  return value;
}

namespace display_impl {

template <class V>
std::string format_list_items(const Array& items, std::int64_t start, std::int64_t n,
                              std::string_view null_text) {
  std::string out = "[";
  for (std::int64_t k = 0; k < n; ++k) {
    if (k) out += ", ";
    // Goes back through format_value, so nested lists and null items need no code here; start + k
    // is a slot of items, not of the outer array.
    out += format_value(items, start + k, null_text);
  }
  out += ']';
  return out;
}

}  // namespace display_impl

std::string format_value(const Array& array, std::int64_t i, std::string_view null_text) {
  // Tested before the type switch, so the branches below read valid slots only.
  if (array.is_null(i)) return std::string(null_text);
  const DataType& t = array.type();
  switch (t.id) {
    case TypeId::null: return std::string(null_text);
    case TypeId::boolean: return array.as<BooleanArray>()->value(i) ? "true" : "false";
    case TypeId::int8: return fmt::format("{}", array.as<Int8Array>()->value(i));
    case TypeId::int16: return fmt::format("{}", array.as<Int16Array>()->value(i));
    case TypeId::int32: return fmt::format("{}", array.as<Int32Array>()->value(i));
    case TypeId::int64: return fmt::format("{}", array.as<Int64Array>()->value(i));
    case TypeId::uint8: return fmt::format("{}", array.as<UInt8Array>()->value(i));
    case TypeId::uint16: return fmt::format("{}", array.as<UInt16Array>()->value(i));
    case TypeId::uint32: return fmt::format("{}", array.as<UInt32Array>()->value(i));
    case TypeId::uint64: return fmt::format("{}", array.as<UInt64Array>()->value(i));
    case TypeId::float32: return display_impl::format_float32(array.as<Float32Array>()->value(i));
    case TypeId::float64: return display_impl::format_float(array.as<Float64Array>()->value(i));
    case TypeId::utf8:
    case TypeId::large_utf8: return std::string(array.as<AnyBinaryArray>()->view(i));
    case TypeId::binary:
    case TypeId::large_binary: return display_impl::hex(array.as<AnyBinaryArray>()->view(i));
    case TypeId::fixed_size_binary:
      return display_impl::hex(array.as<FixedSizeBinaryArray>()->view(i));
    case TypeId::date32: return format_date32(array.as<Date32Array>()->value(i));
    case TypeId::timestamp:
      return format_timestamp_in_zone(array.as<TimestampArray>()->value(i), t.unit, t.timezone);
    case TypeId::list: {
      auto l = *array.as<ListArray>();
      return display_impl::format_list_items<ListArray>(l.values(), l.value_offset(i),
                                                        l.value_length(i), null_text);
    }
    case TypeId::large_list: {
      auto l = *array.as<LargeListArray>();
      return display_impl::format_list_items<LargeListArray>(l.values(), l.value_offset(i),
                                                             l.value_length(i), null_text);
    }
    case TypeId::fixed_size_list: {
      auto l = *array.as<FixedSizeListArray>();
      return display_impl::format_list_items<FixedSizeListArray>(l.values(), l.value_offset(i),
                                                                 l.list_size(), null_text);
    }
    case TypeId::struct_: {
      auto s = *array.as<StructArray>();
      std::string out = "{";
      for (std::size_t c = 0; c < s.num_fields(); ++c) {
        if (c) out += ", ";
        out += t.children[c].name;
        out += ": ";
        // Fields are read at the struct's own slot i. A null field prints null_text inside the
        // braces, unlike a null struct, which has returned above.
        out += format_value(s.field(c), i, null_text);
      }
      out += '}';
      return out;
    }
  }
  return std::string(null_text);
}

}  // namespace corvane::arrow
