// Pieces shared by the REST backends (S3, Azure Blob, GCS): endpoint URLs,
// HTTP dates and the mapping of HTTP statuses onto the
// storage error details. Pure functions, thread safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane-base/src/error.h"

namespace corvane::objstore {

// "http(s)://host[:port][/base]" split into its parts; `base_path` has no
// trailing '/' ("" or "/devstoreaccount1").
struct Endpoint {
  std::string scheme;     // "http" or "https"
  std::string authority;  // host[:port] as written
  std::string host;
  std::string base_path;
  std::string url() const { return scheme + "://" + authority + base_path; }
};

// Parses an endpoint URL; only http and https are accepted, plain http only
// when `allow_http` (otherwise the error names the setting that allows it).
Result<Endpoint> parse_endpoint(std::string_view url, bool allow_http, std::string_view allow_http_setting);

// The error for a failed HTTP answer: 404 not_found (condition_not_met on a
// conditional write), 403/401
// permission_denied, 412 condition_not_met, 409 on a conditional write
// condition_not_met, 429/503 rate_limited (temporary), other 5xx and 408
// temporary; everything else Detail::io. `service_code` and `service_message`
// come from the error body when the service sent one.
Error http_status_error(int status, std::string_view op, std::string_view path, std::string_view service_code,
                        std::string_view service_message, bool conditional_write);

// "20130524T000000Z" for a time point (UTC).
std::string amz_date(std::chrono::system_clock::time_point when);
// RFC 1123 form "Fri, 24 May 2013 00:00:00 GMT".
std::string http_date(std::chrono::system_clock::time_point when);
// Parses the RFC 1123 form or RFC 3339 / ISO 8601 ("2013-05-24T00:00:00.000Z")
// into Unix milliseconds.
std::optional<std::int64_t> parse_http_or_iso_date_ms(std::string_view text);

// Decimal digits as a number; 0 when absent or malformed.
std::uint64_t parse_u64(const std::optional<std::string>& text);

// The object key for a store-relative path under a root prefix ("" or
// "a/b/"): prefix + path.
std::string join_key(std::string_view root_prefix, std::string_view path);
// A URI path turned into a root prefix: "" stays, "a/b" and "a/b/" become "a/b/".
std::string root_prefix_of(std::string_view uri_path);

}  // namespace corvane::objstore
