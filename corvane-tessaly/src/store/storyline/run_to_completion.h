// Running one asynchronous store routine from synchronous store code.
#pragma once

#include <future>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace corvane::tessaly {

// Runs `work` to completion on a private io_context on the calling thread
// and returns its result. Blocking work inside it goes to the blocking pool
// as usual. Thread safe: each call has its own context.
template <class T>
T run_to_completion(boost::asio::awaitable<T> work) {
  boost::asio::io_context context;
  std::future<T> result = boost::asio::co_spawn(context, std::move(work), boost::asio::use_future);
  context.run();
  return result.get();
}

}  // namespace corvane::tessaly
