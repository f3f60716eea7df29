// Running the same step on the tables of one Storyline generation side by
// side (`runs`, `steps`, `tool_calls`, and the content store as a fourth
// table where a snapshot is involved) and waiting for all of them.
//
// The join returns the values in the order the caller listed the
// operations, whatever order they finished in, or the failure that happened
// first in time (the operation's own error, no context of the join's). When
// one fails, the stop flag every operation receives is raised: operations
// not yet started are skipped and running ones may end early where they
// check it. The table library's calls block and cannot be abandoned halfway,
// so the join still waits for running operations to return before it
// answers; their values are dropped. Work they left in a fresh generation is
// removed by the caller's clean-up like any other failure's.
//
// Blocking. The first operation runs on the calling thread, each other one
// on a thread of its own; the operations must be safe to run concurrently.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "corvane-base/src/error.h"

namespace corvane::tessaly {

template <typename T>
using StorylineJoinOperation = std::function<Result<T>(const std::atomic<bool>& stop)>;

namespace table_join_detail {
template <typename T, std::size_t N, std::size_t... I>
std::array<T, N> take_values(std::array<std::optional<T>, N>& slots, std::index_sequence<I...>) {
  return {std::move(*slots[I])...};
}
}  // namespace table_join_detail

template <typename T, std::size_t N>
Result<std::array<T, N>> join_storyline_operations(const std::array<StorylineJoinOperation<T>, N>& operations) {
  static_assert(N >= 1);
  std::array<std::optional<T>, N> slots;
  std::optional<Error> first_failure;
  std::mutex mutex;
  std::atomic<bool> stop{false};
  const auto run = [&](std::size_t i) {
    if (stop.load()) return;
    Result<T> result = operations[i](stop);
    std::lock_guard guard(mutex);
    if (result) {
      slots[i].emplace(std::move(*result));
    } else if (!first_failure) {
      first_failure.emplace(std::move(result).error());
      stop.store(true);
    }
  };
  {
    std::array<std::thread, N - 1> threads;
    for (std::size_t i = 1; i < N; ++i) threads[i - 1] = std::thread(run, i);
    run(0);
    for (std::thread& thread : threads) thread.join();
  }
  if (first_failure) return fail(std::move(*first_failure));
  return table_join_detail::take_values(slots, std::make_index_sequence<N>{});
}

}  // namespace corvane::tessaly
