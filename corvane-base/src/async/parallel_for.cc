#include "corvane-base/src/async/parallel_for.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "corvane-base/src/async/blocking_pool.h"

namespace corvane {

namespace {

// Shared with the helpers posted to the pool: a helper may start after the
// call returned, finds no index left and leaves without touching `work`.
struct ParallelForState {
  const std::function<void(std::size_t)>* work = nullptr;
  std::size_t tasks = 0;
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::condition_variable all_done;
  std::size_t done = 0;
  // The exception of the lowest index that threw, guarded by `mutex`.
  std::size_t first_thrown_index = std::numeric_limits<std::size_t>::max();
  std::exception_ptr first_thrown;

  // Runs indices until none is left.
  void drain() {
    std::size_t ran = 0;
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < tasks; ++ran) {
      try {
        (*work)(i);
      } catch (...) {
        keep_thrown(i, std::current_exception());
      }
    }
    if (ran == 0) return;
    std::lock_guard lock(mutex);
    done += ran;
    if (done == tasks) all_done.notify_all();
  }

  void keep_thrown(std::size_t index, std::exception_ptr thrown) {
    std::lock_guard lock(mutex);
    if (index < first_thrown_index) {
      first_thrown_index = index;
      first_thrown = std::move(thrown);
    }
  }
};

}  // namespace

std::size_t available_cores() {
  static const std::size_t cores = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
      return static_cast<std::size_t>(CPU_COUNT(&set));
    }
    return std::max<std::size_t>(1, std::thread::hardware_concurrency());
  }();
  return cores;
}

std::size_t parallel_for_default_helpers() { return available_cores() - 1; }

void parallel_for(std::size_t tasks, const std::function<void(std::size_t)>& work, std::size_t helpers) {
  helpers = std::min(helpers, tasks == 0 ? 0 : tasks - 1);
  if (helpers == 0) {
    // In index order, so the first exception is the lowest index's; the
    // remaining indices still run, as they would on helpers.
    std::exception_ptr first_thrown;
    for (std::size_t i = 0; i < tasks; ++i) {
      try {
        work(i);
      } catch (...) {
        if (!first_thrown) first_thrown = std::current_exception();
      }
    }
    if (first_thrown) std::rethrow_exception(first_thrown);
    return;
  }
  auto state = std::make_shared<ParallelForState>();
  state->work = &work;
  state->tasks = tasks;
  for (std::size_t h = 0; h < helpers; ++h) boost::asio::post(blocking_pool(), [state] { state->drain(); });
  state->drain();
  // Every index is taken by now; wait for those still running on helpers.
  std::unique_lock lock(state->mutex);
  state->all_done.wait(lock, [&] { return state->done == tasks; });
  if (state->first_thrown) std::rethrow_exception(state->first_thrown);
}

}  // namespace corvane
