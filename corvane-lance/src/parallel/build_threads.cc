/*
 * Keeps a process-wide thread count and spreads indexed tasks over up to that many threads, which
 * claim the next index from a shared counter until none remain.
 */
#include "corvane-lance/src/parallel/build_threads.h"

#include <atomic>

#include "corvane-base/src/async/parallel_for.h"

namespace corvane::lance {

namespace {
std::atomic<std::size_t> build_threads_override{0};
}  // namespace

std::size_t build_threads() {
  if (std::size_t n = build_threads_override.load(std::memory_order_relaxed)) return n;
  return corvane::available_cores();
}

void set_build_threads(std::size_t threads) { build_threads_override.store(threads, std::memory_order_relaxed); }

void run_parallel(std::size_t tasks, const std::function<void(std::size_t)>& work) {
  const std::size_t threads = std::min(build_threads(), tasks);
  if (threads <= 1) {
    for (std::size_t i = 0; i < tasks; ++i) work(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  auto drain = [&] {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < tasks;) work(i);
  };
  // Declared after the counter and drain, so its destructor joins the helpers before either is
  // destroyed; 4 threads mean 3 helpers plus the caller.
  std::vector<std::jthread> helpers;
  helpers.reserve(threads - 1);
  for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(drain);
  drain();
}

}  // namespace corvane::lance
