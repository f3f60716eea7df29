// Splitting CPU-bound work of one caller over the blocking pool.
//
// parallel_for runs `work(i)` for every i in [0, tasks) and returns when all
// have run. The calling thread takes tasks itself, and up to `helpers` pool
// threads join in as they become free; the caller never waits for a helper
// that has not started, so calling it from a pool thread (or nesting it)
// cannot deadlock, however busy the pool is. Which thread runs which index is
// unspecified: callers write results into per-index slots and combine them in
// index order, so the outcome does not depend on the thread count.
//
// `work` is borrowed for the duration of the call and must be safe to call
// concurrently for different i. An exception thrown by `work(i)` does not
// stop the other indices; once all have run, the exception of the lowest
// such i is rethrown on the calling thread, so the caller sees the failure
// a loop in index order would have met first. Thread safe.
#pragma once

#include <cstddef>
#include <functional>

namespace corvane {

// The cores this process may run on (its CPU affinity, so a process pinned
// with taskset counts only its own cores), at least 1. Read once. Thread safe.
std::size_t available_cores();

// The default number of helpers: the available cores less the caller's.
std::size_t parallel_for_default_helpers();

void parallel_for(std::size_t tasks, const std::function<void(std::size_t)>& work,
                  std::size_t helpers = parallel_for_default_helpers());

}  // namespace corvane
