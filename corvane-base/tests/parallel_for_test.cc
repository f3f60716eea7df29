#include "corvane-base/src/async/parallel_for.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

TEST(ParallelFor, RunsEveryIndexOnceWhateverTheHelperCount) {
  for (std::size_t tasks : {0u, 1u, 2u, 7u, 1000u}) {
    for (std::size_t helpers : {0u, 1u, 3u, 64u}) {
      std::vector<std::atomic<int>> runs(tasks);
      parallel_for(
          tasks, [&](std::size_t i) { runs[i].fetch_add(1); }, helpers);
      for (std::size_t i = 0; i < tasks; ++i)
        EXPECT_EQ(runs[i].load(), 1) << tasks << " tasks, " << helpers << " helpers, index " << i;
    }
  }
}

TEST(ParallelFor, UsesMoreThanTheCallingThreadForSlowWork) {
  std::mutex mutex;
  std::set<std::thread::id> threads;
  parallel_for(
      16,
      [&](std::size_t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
      },
      3);
  EXPECT_GE(threads.size(), 2u);
  EXPECT_LE(threads.size(), 4u);
}

// An exception does not stop the other indices, and the caller gets the one
// of the lowest index that threw, with or without helpers.
TEST(ParallelFor, RethrowsTheLowestIndexExceptionAfterEveryIndexRan) {
  for (std::size_t helpers : {0u, 3u}) {
    std::vector<std::atomic<int>> runs(100);
    try {
      parallel_for(
          runs.size(),
          [&](std::size_t i) {
            runs[i].fetch_add(1);
            if (i == 97 || i == 41 || i == 60) throw std::runtime_error(std::to_string(i));
          },
          helpers);
      ADD_FAILURE() << "no exception with " << helpers << " helpers";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "41") << helpers << " helpers";
    }
    for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << helpers << " helpers, index " << i;
  }
}

// Every pool thread busy with an outer call that nests another: the inner
// calls finish on their callers' threads instead of waiting for helpers the
// pool cannot start.
TEST(ParallelFor, NestedCallsOnABusyPoolFinish) {
  std::atomic<std::size_t> inner{0};
  parallel_for(
      64,
      [&](std::size_t) {
        parallel_for(
            32, [&](std::size_t) { inner.fetch_add(1); }, 64);
      },
      64);
  EXPECT_EQ(inner.load(), 64u * 32u);
}

}  // namespace
}  // namespace corvane
