// The node server's response constructors: each fixes one content type and
// turns a response that cannot be built (an invalid status or header value)
// into a logged error and the internal-error response. Never fail.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ostrand-actor/src/actor/codec.h"

namespace ostrand {

struct HttpResponse {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  Bytes body;
  bool streamed = false;  // the body follows as stream frames
};

HttpResponse json_response(std::uint16_t status, std::string body);
HttpResponse text_response(std::uint16_t status, std::string body);
HttpResponse empty_response(std::uint16_t status);
HttpResponse octet_stream_response(std::uint16_t status, Bytes body);
HttpResponse response_with_headers(std::uint16_t status, Bytes body,
                                   std::vector<std::pair<std::string, std::string>> headers, bool streamed = false);
// Status 500 with the body "Internal Server Error": a failure never reads as
// a success.
HttpResponse internal_error_response();

}  // namespace ostrand
