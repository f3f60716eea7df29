/*
 * Runs a bounded queue between two threads: a helper pulls batches from the source and appends
 * them while next() takes them from the front, both under one mutex and one condition variable.
 */
#include "corvane-lance/src/parallel/read_ahead.h"

#include <algorithm>

namespace corvane::lance {

ReadAheadBatches::ReadAheadBatches(arrow::RecordBatchReader& source, std::size_t depth)
    : source_(source), depth_(std::max<std::size_t>(1, depth)) {
  helper_ = std::thread([this] { run(); });
}

ReadAheadBatches::~ReadAheadBatches() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // Waits out a source read already under way, since stopping_ is checked only before a read.
  helper_.join();
}

void ReadAheadBatches::run() {
  while (true) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || queue_.size() < depth_; });
      if (stopping_) return;
    }
    // Read without the lock, so next() can take queued batches meanwhile; only this thread
    // appends, so the room found above is still there.
    Result<std::optional<arrow::RecordBatch>> item = source_.next();
    const bool last = !item || !*item;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(item));
      done_ = last;
    }
    changed_.notify_all();
    if (last) return;
  }
}

Result<std::optional<arrow::RecordBatch>> ReadAheadBatches::next() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !queue_.empty(); });
  Result<std::optional<arrow::RecordBatch>> item = std::move(queue_.front());
  // The end and an error stay queued, so that asking again repeats them.
  if (queue_.size() > 1 || !done_) queue_.pop_front();
  else if (item) queue_.front() = std::optional<arrow::RecordBatch>();
  else queue_.front() = std::unexpected(item.error());
  lock.unlock();
  changed_.notify_all();
  return item;
}

}  // namespace corvane::lance
