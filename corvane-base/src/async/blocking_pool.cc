/*
 * Creates the shared pool on the first call and hands out that same one afterwards.
 */
#include "corvane-base/src/async/blocking_pool.h"

#include <algorithm>
#include <thread>

namespace corvane {

boost::asio::thread_pool& blocking_pool() {
  // `hardware_concurrency` may return 0 when the count is unknown; the minimum of 4 covers that.
  static auto* pool = new boost::asio::thread_pool(std::max(4u, std::thread::hardware_concurrency()));
  return *pool;
}

}  // namespace corvane
