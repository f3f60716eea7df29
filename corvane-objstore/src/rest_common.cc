/*
 * Stateless helpers with which the REST backends turn text into typed values and back: endpoint
 * URLs are split and checked, HTTP statuses become storage errors, times are written and read, and
 * object keys are formed. Two of them depend on each other's format: root_prefix_of yields the
 * empty or slash-terminated prefix that join_key expects. The choice between a plain and a
 * temporary error in http_status_error matters to the retry layer, which repeats just the
 * temporary ones.
 */
#include "corvane-objstore/src/rest_common.h"

#include <charconv>
#include <cstdlib>
#include <ctime>

#include <fmt/core.h>

#include "corvane-base/src/text.h"
#include "corvane-objstore/src/store_errors.h"

namespace corvane::objstore {

Result<Endpoint> parse_endpoint(std::string_view url, bool allow_http, std::string_view allow_http_setting) {
  Endpoint out;
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return fail(Error(Detail::invalid_data, fmt::format("endpoint '{}' must start with http:// or https://", url)));
  out.scheme = ascii_lower(url.substr(0, sep));
  if (out.scheme != "http" && out.scheme != "https") {
    return fail(Error(Detail::invalid_data, "endpoint must use http:// or https://"));
  }
  if (out.scheme == "http" && !allow_http) {
    return fail(Error(Detail::invalid_data,
                      fmt::format("refusing plain-HTTP endpoint {}; set {}=true to allow it", url, allow_http_setting)));
  }
  std::string_view rest = url.substr(sep + 3);
  // The search covers the whole remainder, so these characters are refused in the base path as
  // well as in the host part.
  if (rest.find_first_of("?#@") != std::string_view::npos) {
    return fail(Error(Detail::invalid_data, "endpoint must not contain credentials, a query or a fragment"));
  }
  const auto slash = rest.find('/');
  // Without a slash the position is npos, and substr then takes the whole remainder.
  out.authority = std::string(rest.substr(0, slash));
  if (out.authority.empty()) return fail(Error(Detail::invalid_data, "endpoint has no host"));
  std::string_view base = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  out.base_path = std::string(base);
  const auto colon = out.authority.rfind(':');
  out.host = (colon != std::string::npos && out.authority.find(']') == std::string::npos) ? out.authority.substr(0, colon)
                                                                                         : out.authority;
  return out;
}

Error http_status_error(int status, std::string_view op, std::string_view path, std::string_view service_code,
                        std::string_view service_message, bool conditional_write) {
  // Builds texts such as "HTTP 403 AccessDenied: message"; an empty code or message leaves its
  // part out.
  std::string text = fmt::format("HTTP {}", status);
  if (!service_code.empty()) text += fmt::format(" {}", service_code);
  if (!service_message.empty()) text += fmt::format(": {}", service_message);
  switch (status) {
    case 404:
      // An If-Match write on a missing object failed its precondition.
      if (conditional_write) return storage_error(Detail::condition_not_met, op, path, text);
      return storage_error(Detail::not_found, op, path, text);
    case 401:
    case 403: return storage_error(Detail::permission_denied, op, path, text);
    case 412: return storage_error(Detail::condition_not_met, op, path, text);
    case 409:
      if (conditional_write) return storage_error(Detail::condition_not_met, op, path, text);
      // A 409 on an unconditional request leaves the switch and, being below 500, ends as a
      // permanent Detail::io error.
      break;
    case 429:
    case 503: return temporary_storage_error(Detail::rate_limited, op, path, text);
    case 408: return temporary_storage_error(Detail::timed_out, op, path, text);
    default: break;
  }
  // 503 was already taken as rate_limited above; what arrives here is, for example, 500, 502 or
  // 504. A 400 falls through to the permanent error below.
  if (status >= 500) return temporary_storage_error(Detail::io, op, path, text);
  return storage_error(Detail::io, op, path, text);
}

std::string amz_date(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // The result has 16 characters plus the terminator for four-digit years, well within the buffer.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string http_date(std::chrono::system_clock::time_point when) {
  // The names come from fixed tables because strftime would follow the process locale, while HTTP
  // dates need the English ones. The tables match the tm fields, where Sunday and January are both
  // 0.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<std::int64_t> parse_http_or_iso_date_ms(std::string_view text) {
  std::tm tm{};
  const std::string s(text);
  int millis = 0;
  if (const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S", &tm); end != nullptr) {
    // timegm reads the fields as UTC, whatever the local time zone; mktime would shift the result.
    return static_cast<std::int64_t>(timegm(&tm)) * 1000;
  }
  // A failed strptime may have filled some fields already, so they are cleared before the second
  // format is tried.
  tm = {};
  const char* end = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (end == nullptr) return std::nullopt;
  if (*end == '.') {
    // The first digit counts hundreds of milliseconds: ".25" gives 2*100 + 5*10 = 250. From the
    // fourth digit on the scale is 0, so finer digits are read but add nothing.
    int scale = 100;
    for (++end; *end >= '0' && *end <= '9'; ++end) {
      millis += (*end - '0') * scale;
      scale /= 10;
    }
  }
  return static_cast<std::int64_t>(timegm(&tm)) * 1000 + millis;
}

std::uint64_t parse_u64(const std::optional<std::string>& text) {
  std::uint64_t value = 0;
  if (!text) return 0;
  // Text without a leading digit and numbers beyond 64 bits both set an error code, which becomes
  // 0.
  const auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  return ec == std::errc() ? value : 0;
}

// Adds no separator, so the prefix must be empty or end in '/': "a/b/" and "c.txt" give
// "a/b/c.txt".
std::string join_key(std::string_view root_prefix, std::string_view path) {
  return std::string(root_prefix) + std::string(path);
}

// Slashes at both ends are dropped before one is added back: "//a/b//" becomes "a/b/", and "/"
// becomes "", not "/". Slashes inside the path stay.
std::string root_prefix_of(std::string_view uri_path) {
  while (!uri_path.empty() && uri_path.front() == '/') uri_path.remove_prefix(1);
  while (!uri_path.empty() && uri_path.back() == '/') uri_path.remove_suffix(1);
  if (uri_path.empty()) return "";
  return std::string(uri_path) + "/";
}

}  // namespace corvane::objstore
