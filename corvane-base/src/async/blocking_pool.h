// The blocking pool: threads for work that blocks (file and object-store
// I/O, table scans, index builds) started from coroutines, so the threads
// that run the async executors never wait on a disk or a remote store.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane {

// The process-wide pool, started on first use with max(4, hardware threads)
// threads and never destroyed (work may still run while the process exits).
// Thread safe.
boost::asio::thread_pool& blocking_pool();

// Runs `work()` on the blocking pool and resumes the awaiting coroutine on
// its own executor with the result. `work` is moved into the pool; whatever
// it refers to must outlive the co_await (the awaiting frame's locals do).
// An exception thrown by `work` is rethrown at the co_await.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F work) {
  using R = std::invoke_result_t<F&>;
  co_return co_await boost::asio::co_spawn(
      blocking_pool(), [work = std::move(work)]() mutable -> boost::asio::awaitable<R> { co_return work(); },
      boost::asio::use_awaitable);
}

}  // namespace corvane
