// Internal: the libcurl easy-handle set-up shared by the blocking client and
// the Asio-driven asynchronous client. Not for use outside src/http.
#pragma once

#include <curl/curl.h>

#include "corvane-objstore/src/http/curl_loader.h"
#include "corvane-objstore/src/http/http_client.h"

namespace corvane::http {

// Where a client gets its libcurl table: curl_loader::curl_api in the
// product; tests may pass a source that fails to load.
using CurlApiSource = Result<const curl_loader::CurlApi*> (*)();

namespace curl_common {

// One exchange in flight on one easy handle. Owns the header list until
// finish_exchange.
struct CurlExchange {
  HttpRequest request;  // body stays borrowed from the caller
  HttpResponse response;
  const curl_loader::CurlApi* api = nullptr;  // the loaded libcurl; set with handle
  CURL* handle = nullptr;
  curl_slist* headers = nullptr;
  std::size_t max_body_bytes = 0;  // cap on a collected body (from HttpClientOptions)
  bool sink_aborted = false;
  bool body_over_cap = false;
  // Set when a callback caught an exception: libcurl frames are C, so the
  // callback stops the transfer and the text becomes the exchange's error.
  std::string callback_error;
};

// "{method} {url}" with the URL's secrets redacted: how errors name a request.
std::string request_label(const HttpRequest& request);

// Sets every option of `exchange.request` on `exchange.handle`.
void prepare_exchange(CurlExchange& exchange, const HttpClientOptions& options);
// Frees the header list and turns the transfer's outcome into the result.
Result<HttpResponse> finish_exchange(CurlExchange& exchange, CURLcode code);

// A blocking client like make_http_client's whose first exchange takes its
// libcurl table from `api_source` (called at most until it succeeds, under
// the client's lock). Same contract as HttpClient.
std::shared_ptr<HttpClient> make_http_client_with(HttpClientOptions options, CurlApiSource api_source);

}  // namespace curl_common
}  // namespace corvane::http
