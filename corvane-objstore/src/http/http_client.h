// Outbound HTTP(S) client: one small interface that object stores, catalog
// fetches and LLM upstreams share. The implementation is libcurl with TLS
// through OpenSSL (peer and host verification on), kept-alive connections
// pooled per client, and a connect timeout and a total timeout on every call.
// libcurl (libcurl.so.4) is loaded on a client's first exchange, not at
// start-up; if it cannot be loaded, every exchange fails (kind unsupported)
// with an error naming the library and the loader's reason.
//
// send() blocks the calling thread; run it on a blocking pool from
// asynchronous code. A client is safe to use from many threads at once (each
// call borrows one pooled connection handle). Error texts name the method
// and the URL without its query string, so signed URLs and SAS tokens never
// reach logs; request headers and bodies never appear in errors.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"

namespace corvane::http {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";  // GET, HEAD, PUT, POST, DELETE, ...
  std::string url;
  std::vector<HttpHeader> headers;
  std::string_view body;  // borrowed; must outlive send()
  // Total time for the whole exchange and for establishing the connection.
  std::chrono::milliseconds timeout{60000};
  std::chrono::milliseconds connect_timeout{10000};
  // When set, the body of a 2xx response is handed to it as it arrives
  // instead of being collected (other answers are still collected in
  // `body`); returning false aborts the transfer, which send() reports as
  // an error.
  std::function<bool(std::string_view)> body_sink;
};

struct HttpResponse {
  int status = 0;
  std::vector<HttpHeader> headers;  // names lower-cased, in arrival order
  std::string body;

  // The first header with this (lower-case) name.
  std::optional<std::string> header(std::string_view lower_name) const;
};

// Largest response body collected in memory unless the client says otherwise.
// Streamed 2xx bodies (HttpRequest::body_sink) are not collected and not capped.
inline constexpr std::size_t kDefaultMaxResponseBodyBytes = std::size_t{1} << 30;  // 1 GiB

struct HttpClientOptions {
  std::size_t max_idle_handles = 32;     // pooled connection handles kept between calls
  // A collected body larger than this fails the exchange (a Content-Length
  // above it fails before any body byte is read); the buffer grows as bytes
  // arrive rather than trusting the announced length.
  std::size_t max_response_body_bytes = kDefaultMaxResponseBodyBytes;
  bool verify_tls = true;                // never turned off outside tests against self-signed peers
  std::optional<std::string> ca_file;    // else the system roots
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Performs one exchange. Any HTTP status is a response; transport failures
  // are errors: timeouts fail with Detail::timed_out, refused or reset
  // connections and other network failures with ErrorKind::unavailable (both
  // temporary), bad URLs or TLS verification failures with no kind. A body
  // over HttpClientOptions::max_response_body_bytes, or a body_sink that
  // throws, fails the exchange with no kind (never retried).
  virtual Result<HttpResponse> send(const HttpRequest& request) = 0;
};

// A libcurl-backed client with its own connection pool.
std::shared_ptr<HttpClient> make_http_client(HttpClientOptions options = {});

// The URL without query string and fragment: the form error texts use.
std::string redact_url(std::string_view url);

// RFC 3986 percent-encoding: unreserved bytes (A-Z a-z 0-9 - . _ ~) stay,
// '/' stays when `keep_slash`, every other byte becomes %XX (upper-case hex).
std::string uri_encode(std::string_view text, bool keep_slash);

}  // namespace corvane::http
