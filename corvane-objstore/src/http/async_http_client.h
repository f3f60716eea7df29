// Asynchronous outbound HTTP on an Asio io_context: libcurl's multi
// interface is driven by the io_context's reactor (socket readiness and one
// timer), so many exchanges run concurrently without a thread each.
//
// Asio headers stay out of this header; callers pass their io_context. All
// libcurl work happens on a strand of that io_context, so it may be run by
// several threads. The completion callback runs on that strand; it must not
// block. The request body is borrowed and must stay alive until the
// callback has run. The client must outlive its transfers only as far as
// the caller's handles go: pending transfers keep its state alive.
// libcurl is loaded on the first exchange (as for HttpClient); if it cannot
// be, each `done` receives that error.
#pragma once

#include <functional>
#include <memory>

#include "corvane-objstore/src/http/http_client.h"

namespace boost::asio {
class io_context;
}

namespace corvane::http {

class AsyncHttpClient {
 public:
  virtual ~AsyncHttpClient() = default;
  // Starts one exchange; `done` receives the response or the transport
  // error (same classification as HttpClient::send).
  virtual void async_send(HttpRequest request, std::function<void(Result<HttpResponse>)> done) = 0;
};

std::shared_ptr<AsyncHttpClient> make_async_http_client(boost::asio::io_context& io, HttpClientOptions options = {});

}  // namespace corvane::http
