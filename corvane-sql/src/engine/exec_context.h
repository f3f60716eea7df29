// Per-statement execution state shared by the SQLite callbacks (virtual
// tables, functions, the progress handler): the memory budget of the session,
// cancellation, the deadline, and the first program error raised inside a
// callback, so that it surfaces with its kind intact instead of as an
// untyped SQLite error. Internal to the engine.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "corvane-base/src/error.h"

namespace corvane::sql {

// A byte budget shared by every statement of a session.
class MemoryPool {
 public:
  explicit MemoryPool(std::optional<std::uint64_t> limit) : limit_(limit) {}
  // Reserves `bytes`; false (nothing reserved) when the limit would be passed.
  bool try_reserve(std::uint64_t bytes);
  void release(std::uint64_t bytes);
  std::optional<std::uint64_t> limit() const { return limit_; }
  std::uint64_t used() const { return used_.load(); }

 private:
  std::optional<std::uint64_t> limit_;
  std::atomic<std::uint64_t> used_{0};
};

// The error of a failed reservation (kind resource_exhausted).
Error memory_limit_error(std::uint64_t requested, const MemoryPool& pool);

struct ExecContext {
  std::shared_ptr<MemoryPool> pool;
  std::atomic<bool> cancelled{false};
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::atomic<bool> timed_out{false};

  // Records the first error raised inside a callback.
  void record_error(Error error) {
    std::lock_guard lock(mu_);
    if (!error_) error_ = std::move(error);
  }
  std::optional<Error> take_error() {
    std::lock_guard lock(mu_);
    auto e = std::move(error_);
    error_.reset();
    return e;
  }
  // Makes the context ready for the next statement of its connection (no
  // statement may be running on it).
  void reset_for_next_statement() {
    cancelled = false;
    deadline.reset();
    timed_out = false;
    take_error();
  }

 private:
  std::mutex mu_;
  std::optional<Error> error_;
};

}  // namespace corvane::sql
