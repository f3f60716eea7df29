/*
 * Carries out blocking HTTP exchanges with libcurl and holds the request setup, the receive
 * callbacks and the error mapping that other drivers of libcurl can share. An exchange goes
 * through prepare_exchange, then the transfer, during which on_header and on_body fill the
 * CurlExchange, and then finish_exchange, which turns it into a response or an error. The
 * callbacks cannot return an error themselves, so they leave the cause in the exchange and stop
 * the transfer. The blocking client keeps a pool of easy handles under a mutex so that connections
 * are reused.
 */
#include <algorithm>
#include <cstdlib>
#include <exception>
#include <mutex>

#include <fmt/core.h>

#include "corvane-base/src/text.h"
#include "corvane-objstore/src/http/curl_common.h"
#include "corvane-objstore/src/http/http_client.h"

namespace corvane::http {
namespace curl_common {

namespace {

// The host part of a URL (no scheme, user info, port or path): what a body-cap
// error names, since the rest of the URL may carry secrets.
std::string_view url_host(std::string_view url) {
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (const auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (url.starts_with('[')) return url.substr(0, url.find(']') + 1);
  return url.substr(0, url.find(':'));
}

long response_status(const CurlExchange& ex) {
  long status = 0;
  ex.api->easy_getinfo(ex.handle, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// Whether the body of the response now arriving is collected in memory
// (as opposed to streamed to the request's sink, or absent for HEAD).
bool collects_body(const CurlExchange& ex) {
  if (ex.request.method == "HEAD") return false;
  return !(ex.request.body_sink && response_status(ex) / 100 == 2);
}

// Returning anything but n makes libcurl fail the transfer with a write error.
size_t on_body_unguarded(CurlExchange& ex, std::string_view data) {
  // Only a 2xx body goes to the sink. An error answer is collected in memory, so the caller can
  // read it and the sink never receives it as content.
  if (ex.request.body_sink && response_status(ex) / 100 == 2) {
    if (!ex.request.body_sink(data)) {
      ex.sink_aborted = true;
      return 0;
    }
    return data.size();
  }
  // The right side is the room left, written so that it cannot wrap. With a cap of 100 and 80
  // bytes stored, 20 more are accepted and 21 are refused.
  if (data.size() > ex.max_body_bytes - std::min(ex.max_body_bytes, ex.response.body.size())) {
    ex.body_over_cap = true;
    return 0;
  }
  ex.response.body.append(data);
  return data.size();
}

// An exception must not pass through libcurl's C frames, so its text is kept in callback_error and
// returning 0 stops the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<CurlExchange*>(user);
  try {
    return on_body_unguarded(*ex, std::string_view(data, size * count));
  } catch (const std::exception& e) {
    ex->callback_error = fmt::format("response body handler failed: {}", e.what());
  } catch (...) {
    ex->callback_error = "response body handler failed";
  }
  return 0;
}

size_t on_header_unguarded(CurlExchange& ex, std::string_view line) {
  // libcurl delivers the headers of interim responses as well; starting over at each status line
  // leaves only those of the last one.
  if (line.starts_with("HTTP/")) {
    ex.response.headers.clear();  // a new response (after 100-continue)
    return line.size();
  }
  const auto colon = line.find(':');
  // Covers the blank line that ends the header block.
  if (colon == std::string_view::npos) return line.size();
  // Names are stored in lower case because HttpResponse::header compares them exactly.
  HttpHeader header{ascii_lower(trim_ascii_whitespace(line.substr(0, colon))),
                    std::string(trim_ascii_whitespace(line.substr(colon + 1)))};
  // A HEAD answer may announce the length of a body that is never sent, so neither the cap nor the
  // reservation applies to it. Streamed bodies are exempt too.
  if (header.name == "content-length" && collects_body(ex)) {
    const unsigned long long length = std::strtoull(header.value.c_str(), nullptr, 10);
    // Refuses an oversized answer before any of its body arrives; on_body still checks the bytes
    // received, as the header may be absent.
    if (length > ex.max_body_bytes) {
      ex.body_over_cap = true;
      return 0;
    }
    // A modest head start for large answers; beyond it the buffer grows as
    // bytes actually arrive, so a lying length costs nothing.
    constexpr unsigned long long kMaxReserve = 64ull << 20;
    ex.response.body.reserve(static_cast<std::size_t>(std::min(length, kMaxReserve)));
  }
  ex.response.headers.push_back(std::move(header));
  return line.size();
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<CurlExchange*>(user);
  try {
    return on_header_unguarded(*ex, std::string_view(data, size * count));
  } catch (const std::exception& e) {
    ex->callback_error = fmt::format("response header handler failed: {}", e.what());
  } catch (...) {
    ex->callback_error = "response header handler failed";
  }
  return 0;
}

Error transport_error(CURLcode code, const CurlExchange& ex) {
  const HttpRequest& request = ex.request;
  const std::string what = request_label(request);
  // The causes noted by the callbacks come first, since libcurl itself would report them only as a
  // generic write error.
  if (!ex.callback_error.empty()) return Error(fmt::format("{}: {}", what, ex.callback_error));
  if (ex.body_over_cap) {
    return Error(fmt::format("{}: response body from host {} exceeds the limit of {} bytes", what,
                             url_host(request.url), ex.max_body_bytes));
  }
  if (ex.sink_aborted) return Error(fmt::format("{}: response body consumer stopped the transfer", what));
  const std::string text = fmt::format("{}: {}", what, ex.api->easy_strerror(code));
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return Error(Detail::timed_out, text + " (timed out)").with_kind(ErrorKind::unavailable);
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    // Failures to connect and connections lost midway count as unavailable, like the timeout
    // above. Other codes, such as a certificate failure, keep the plain I/O error.
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return Error(Detail::io, "error sending request: " + text).with_kind(ErrorKind::unavailable);
    default:
      return Error(Detail::io, text);
  }
}

}  // namespace

std::string request_label(const HttpRequest& request) {
  return fmt::format("{} {}", request.method, redact_url(request.url));
}

// libcurl keeps pointers to `ex` and to the request body, so both must stay in place until the
// transfer is over. The api and handle fields must already be set.
void prepare_exchange(CurlExchange& ex, const HttpClientOptions& options) {
  CURL* handle = ex.handle;
  const curl_loader::CurlApi& curl = *ex.api;
  const HttpRequest& request = ex.request;
  ex.max_body_bytes = options.max_response_body_bytes;
  bool has_content_type = false;
  for (const auto& h : request.headers) {
    has_content_type |= ascii_lower(h.name) == "content-type";
    // In libcurl's list syntax "Name;" sends a header with an empty value, whereas "Name:" would
    // remove the header.
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    ex.headers = curl.slist_append(ex.headers, line.c_str());
  }
  // An entry with nothing after the colon suppresses a header libcurl adds by itself. Here it
  // prevents "Expect: 100-continue", which can delay uploads while waiting for an interim answer.
  ex.headers = curl.slist_append(ex.headers, "Expect:");
  // Otherwise libcurl would label a body set through POSTFIELDS as form data.
  if (!has_content_type) ex.headers = curl.slist_append(ex.headers, "Content-Type:");

  curl.easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl.easy_setopt(handle, CURLOPT_HTTPHEADER, ex.headers);
  // Keeps libcurl from using signals for timeouts, which would disturb a program with several
  // threads.
  curl.easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl.easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl.easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, options.verify_tls ? 1L : 0L);
  // The value 2 demands that the certificate matches the host name; 0 turns that check off.
  curl.easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, options.verify_tls ? 2L : 0L);
  if (options.ca_file) curl.easy_setopt(handle, CURLOPT_CAINFO, options.ca_file->c_str());
  curl.easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is returned as an ordinary 3xx response, so request headers are not carried on to
  // another location.
  curl.easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl.easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
  curl.easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl.easy_setopt(handle, CURLOPT_WRITEDATA, &ex);
  curl.easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl.easy_setopt(handle, CURLOPT_HEADERDATA, &ex);
  if (request.method == "HEAD") {
    // Without this libcurl would wait for the body that the response headers announce.
    curl.easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET") {
    curl.easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else {
    curl.easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // PUT and POST set a body even when it is empty, so that a length of 0 is declared; a DELETE
    // without a body sets none.
    if (request.method == "PUT" || request.method == "POST" || !request.body.empty()) {
      // The explicit size lets the body contain zero bytes and spares it a terminator. POSTFIELDS
      // does not copy the data.
      curl.easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl.easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
    }
  }
}

// Call it once, after the transfer has ended and before the handle is reset or freed. Any HTTP
// status counts as success here, so a 404 is a response and only transport failures become errors.
Result<HttpResponse> finish_exchange(CurlExchange& ex, CURLcode code) {
  long status = 0;
  ex.api->easy_getinfo(ex.handle, CURLINFO_RESPONSE_CODE, &status);
  ex.api->slist_free_all(ex.headers);
  // Cleared so that a later cleanup of the same exchange cannot free the list twice.
  ex.headers = nullptr;
  if (code != CURLE_OK) return fail(transport_error(code, ex));
  ex.response.status = static_cast<int>(status);
  return std::move(ex.response);
}

}  // namespace curl_common

namespace curl_client_detail {

// Each send has a handle to itself, and the mutex is held only for loading the library and for
// pool access, so exchanges on several threads run in parallel.
class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient(HttpClientOptions options, CurlApiSource api_source)
      : options_(std::move(options)), api_source_(api_source) {}
  ~CurlHttpClient() override {
    // Pooled handles exist only once the library was loaded.
    for (CURL* h : idle_) api_->easy_cleanup(h);
  }

  Result<HttpResponse> send(const HttpRequest& request) override {
    auto api = loaded_api();
    if (!api) return fail(std::move(api).error().context(curl_common::request_label(request)));
    const curl_loader::CurlApi& curl = **api;
    CURL* handle = borrow(curl);
    if (handle == nullptr) return fail(Error("create HTTP handle: out of memory"));
    // A local object is enough because easy_perform blocks until libcurl is done with it.
    curl_common::CurlExchange exchange;
    exchange.request = request;
    exchange.api = &curl;
    exchange.handle = handle;
    curl_common::prepare_exchange(exchange, options_);
    const CURLcode code = curl.easy_perform(handle);
    auto result = curl_common::finish_exchange(exchange, code);
    // Comes after finish_exchange, since resetting the handle would discard the status it reads.
    give_back(curl, handle, code == CURLE_OK);
    return result;
  }

 private:
  // libcurl is loaded on the first exchange, not when the client is made:
  // commands that build a client but stay local never pay for it.
  Result<const curl_loader::CurlApi*> loaded_api() {
    std::lock_guard guard(mutex_);
    if (api_ != nullptr) return api_;
    auto api = api_source_();
    // A failed load is not remembered here, so the next send asks the source again.
    if (api) api_ = *api;
    return api;
  }

  CURL* borrow(const curl_loader::CurlApi& curl) {
    {
      std::lock_guard guard(mutex_);
      if (!idle_.empty()) {
        // Takes the handle returned last, whose connections are the most likely to be still open.
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl.easy_init();
  }

  void give_back(const curl_loader::CurlApi& curl, CURL* handle, bool reusable) {
    // Only the transport result decides: a handle that carried an HTTP 500 is kept, while one
    // whose transfer failed is freed with its connections.
    if (reusable) {
      // Also drops the options that point into the finished exchange, which is about to go out of
      // scope.
      curl.easy_reset(handle);  // keeps the handle's live connections
      std::lock_guard guard(mutex_);
      if (idle_.size() < options_.max_idle_handles) {
        idle_.push_back(handle);
        return;
      }
    }
    curl.easy_cleanup(handle);
  }

  HttpClientOptions options_;
  CurlApiSource api_source_;
  std::mutex mutex_;
  const curl_loader::CurlApi* api_ = nullptr;  // guarded by mutex_ until set
  std::vector<CURL*> idle_;
};

}  // namespace curl_client_detail

// The name must be given in lower case, as headers are stored. If a header is repeated, the first
// one is returned.
std::optional<std::string> HttpResponse::header(std::string_view lower_name) const {
  for (const auto& h : headers) {
    if (h.name == lower_name) return h.value;
  }
  return std::nullopt;
}

std::shared_ptr<HttpClient> make_http_client(HttpClientOptions options) {
  return std::make_shared<curl_client_detail::CurlHttpClient>(std::move(options), &curl_loader::curl_api);
}

namespace curl_common {

// Lets the caller choose where the libcurl function table comes from; make_http_client passes the
// regular loader.
std::shared_ptr<HttpClient> make_http_client_with(HttpClientOptions options, CurlApiSource api_source) {
  return std::make_shared<curl_client_detail::CurlHttpClient>(std::move(options), api_source);
}

}  // namespace curl_common

std::string redact_url(std::string_view url) {
  const auto cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

std::string uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type keeps bytes from 0x80 up positive, as the table lookups below need.
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      // Works byte by byte, so a UTF-8 character gives several escapes: "a b/ü" becomes
      // "a%20b/%C3%BC" with keep_slash, and the slash becomes %2F without it.
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace corvane::http
