#include "corvane-base/src/async/parallel_for.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <condition_variable>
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

  // Runs indices until none is left.
  void drain() {
    std::size_t ran = 0;
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < tasks; ++ran) (*work)(i);
    if (ran == 0) return;
    std::lock_guard lock(mutex);
    done += ran;
    if (done == tasks) all_done.notify_all();
  }
};

}  // namespace

std::size_t parallel_for_default_helpers() { return std::max<std::size_t>(1, std::thread::hardware_concurrency()) - 1; }

void parallel_for(std::size_t tasks, const std::function<void(std::size_t)>& work, std::size_t helpers) {
  helpers = std::min(helpers, tasks == 0 ? 0 : tasks - 1);
  if (helpers == 0) {
    for (std::size_t i = 0; i < tasks; ++i) work(i);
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
}

}  // namespace corvane
