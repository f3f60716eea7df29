// Threads for index builds and bulk writes, and a sort that uses them.
//
// Work split across threads always produces the same result as one thread:
// callers give a strict total order to parallel_sort and combine per-chunk
// results in chunk order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace corvane::lance {

// How many threads builds use: the value set by set_build_threads, else
// corvane::available_cores(). Thread-safe.
std::size_t build_threads();

// Sets the thread count of later builds; 0 restores the default. Meant for
// tests that compare one thread with many. Thread-safe.
void set_build_threads(std::size_t threads);

// Runs `work(i)` for every i in [0, tasks), on up to build_threads() threads
// (the caller's among them), and returns when all are done. `work` must be
// safe to call concurrently for different i and must not throw.
void run_parallel(std::size_t tasks, const std::function<void(std::size_t)>& work);

// Sorts `items` by `less`, which must be a strict total order (no two items
// equivalent), so the result does not depend on the thread count. Small
// inputs are sorted on the calling thread.
template <class T, class Less>
void parallel_sort(std::vector<T>& items, Less less) {
  const std::size_t n = items.size();
  std::size_t chunks = std::min(build_threads(), n / 16384);
  if (chunks < 2) {
    std::sort(items.begin(), items.end(), less);
    return;
  }
  std::vector<std::size_t> bounds(chunks + 1);
  for (std::size_t i = 0; i <= chunks; ++i) bounds[i] = n * i / chunks;
  auto at = [&](std::size_t i) { return items.begin() + static_cast<std::ptrdiff_t>(i); };
  run_parallel(chunks, [&](std::size_t c) { std::sort(at(bounds[c]), at(bounds[c + 1]), less); });
  // Merge neighbouring runs pairwise until one remains.
  std::vector<T> scratch(n);
  bool in_items = true;
  while (bounds.size() > 2) {
    const std::size_t runs = bounds.size() - 1;
    std::vector<std::size_t> next;
    for (std::size_t r = 0; r < runs; r += 2) next.push_back(bounds[r]);
    next.push_back(n);
    auto src = in_items ? items.begin() : scratch.begin();
    auto dst = in_items ? scratch.begin() : items.begin();
    run_parallel((runs + 1) / 2, [&](std::size_t pair) {
      const std::size_t r = pair * 2;
      const auto a = static_cast<std::ptrdiff_t>(bounds[r]);
      const auto m = static_cast<std::ptrdiff_t>(bounds[r + 1]);
      const auto e = static_cast<std::ptrdiff_t>(r + 2 < bounds.size() ? bounds[r + 2] : bounds[r + 1]);
      std::merge(std::make_move_iterator(src + a), std::make_move_iterator(src + m), std::make_move_iterator(src + m),
                 std::make_move_iterator(src + e), dst + a, less);
    });
    bounds = std::move(next);
    in_items = !in_items;
  }
  if (!in_items) items.swap(scratch);
}

}  // namespace corvane::lance
