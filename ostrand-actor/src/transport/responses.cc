/*
 * Builds the server's responses: the constructors choose a content type where one applies and go
 * through build(), which replaces a response with an invalid status or header by a plain 500.
 */
#include "ostrand-actor/src/transport/responses.h"

#include "corvane-base/src/log.h"

namespace ostrand {
namespace {
constexpr std::string_view kResponseTarget = "ostrand_actor::transport::http2::server";

// Returns an empty string if the response is valid, else the reason, which build() logs.
std::string check(std::uint16_t status, const std::vector<std::pair<std::string, std::string>>& headers) {
  if (status < 100 || status > 999) return "invalid status code";
  for (const auto& [k, v] : headers) {
    if (k.empty()) return "invalid header name";
    for (unsigned char c : k) {
      // HTTP/2 forbids upper case in header names. Refusing ':' also keeps out pseudo-headers such
      // as ":status".
      if (c <= 0x20 || c >= 0x7f || c == ':' || (c >= 'A' && c <= 'Z')) return "invalid header name";
    }
    for (unsigned char c : v) {
      // Tab and bytes from 0x80 up are allowed; other control characters, line breaks among them,
      // are not.
      if ((c < 0x20 && c != '\t') || c == 0x7f) return "failed to parse header value";
    }
  }
  return {};
}

HttpResponse build(std::uint16_t status, Bytes body, std::vector<std::pair<std::string, std::string>> headers,
                   const char* what, bool streamed = false) {
  // On failure the given body and headers are dropped, so nothing of the invalid response is sent.
  if (auto err = check(status, headers); !err.empty()) {
    corvane::log::error(kResponseTarget, "Failed to build {}: {}", what, err);
    return internal_error_response();
  }
  return HttpResponse{status, std::move(headers), std::move(body), streamed};
}
Bytes bytes_of(std::string s) { return Bytes(s.begin(), s.end()); }
}  // namespace

HttpResponse json_response(std::uint16_t status, std::string body) {
  return build(status, bytes_of(std::move(body)), {{"content-type", "application/json"}}, "JSON response");
}
HttpResponse text_response(std::uint16_t status, std::string body) {
  return build(status, bytes_of(std::move(body)), {{"content-type", "text/plain; version=0.0.4; charset=utf-8"}},
               "text response");
}
HttpResponse empty_response(std::uint16_t status) { return build(status, {}, {}, "empty response"); }
HttpResponse octet_stream_response(std::uint16_t status, Bytes body) {
  return build(status, std::move(body), {{"content-type", "application/octet-stream"}}, "octet-stream response");
}
HttpResponse response_with_headers(std::uint16_t status, Bytes body,
                                   std::vector<std::pair<std::string, std::string>> headers, bool streamed) {
  // Placed ahead of the caller's headers and checked along with them.
  headers.insert(headers.begin(), {"content-type", "application/octet-stream"});
  return build(status, std::move(body), std::move(headers), "response with headers", streamed);
}
// Made directly, not through build(), which itself falls back on this function.
HttpResponse internal_error_response() { return HttpResponse{500, {}, bytes_of("Internal Server Error"), false}; }

}  // namespace ostrand
