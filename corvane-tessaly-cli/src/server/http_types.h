// Plain HTTP request and response records shared by the HTTP server and the
// services it runs; no networking library appears here.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::tessaly_cli {

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string_view> header(std::string_view name) const;
  // The target without its query string.
  std::string_view path() const;
};

struct HttpResponse {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
};

// Answers one request; called on a connection thread, may block. Must be
// thread safe.
using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

}  // namespace corvane::tessaly_cli
