// Completion-token form of AsyncHttpClient::async_send, so coroutines can
// write `co_await async_send(client, request, asio::use_awaitable)`. Kept in
// its own header because it pulls in Asio; include it only where coroutines
// call the client. The handler runs on its associated executor (the
// coroutine's), not on the client's strand.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>

#include <memory>
#include <utility>

#include "corvane-objstore/src/http/async_http_client.h"

namespace corvane::http {

template <class CompletionToken>
auto async_send(AsyncHttpClient& client, HttpRequest request, CompletionToken&& token) {
  return boost::asio::async_initiate<CompletionToken, void(Result<HttpResponse>)>(
      [&client](auto handler, HttpRequest req) {
        using Handler = decltype(handler);
        auto shared = std::make_shared<Handler>(std::move(handler));
        client.async_send(std::move(req), [shared](Result<HttpResponse> result) {
          auto executor = boost::asio::get_associated_executor(*shared);
          boost::asio::dispatch(executor, [shared, result = std::move(result)]() mutable {
            (*shared)(std::move(result));
          });
        });
      },
      token, std::move(request));
}

}  // namespace corvane::http
