// Internal: the libcurl easy-handle set-up shared by the blocking client and
// the Asio-driven asynchronous client. Not for use outside src/http.
#pragma once

#include <curl/curl.h>

#include "corvane-objstore/src/http/http_client.h"

namespace corvane::http::curl_common {

// One exchange in flight on one easy handle. Owns the header list until
// finish_exchange.
struct CurlExchange {
  HttpRequest request;  // body stays borrowed from the caller
  HttpResponse response;
  CURL* handle = nullptr;
  curl_slist* headers = nullptr;
  std::size_t max_body_bytes = 0;  // cap on a collected body (from HttpClientOptions)
  bool sink_aborted = false;
  bool body_over_cap = false;
  // Set when a callback caught an exception: libcurl frames are C, so the
  // callback stops the transfer and the text becomes the exchange's error.
  std::string callback_error;
};

// Initialises libcurl once per process.
void global_init();
// Sets every option of `exchange.request` on `exchange.handle`.
void prepare_exchange(CurlExchange& exchange, const HttpClientOptions& options);
// Frees the header list and turns the transfer's outcome into the result.
Result<HttpResponse> finish_exchange(CurlExchange& exchange, CURLcode code);

}  // namespace corvane::http::curl_common
