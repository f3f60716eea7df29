/*
 * Passes record batches from a producer to a reader through a deque guarded by one mutex. push,
 * close and abandon change the state under the lock and notify after releasing it, while next and
 * wait_for_rows sleep until that state settles their answer.
 */
#include "corvane-tessaly/src/store/storyline/batch_stream.h"

#include <utility>

namespace corvane::tessaly {

Result<std::optional<arrow::RecordBatch>> StorylineBatchStream::next() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !waiting_.empty() || closed_ || abandoned_; });
  if (abandoned_) return fail(*abandoned_);
  if (!waiting_.empty()) {
    arrow::RecordBatch batch = std::move(waiting_.front());
    waiting_.pop_front();
    return std::optional<arrow::RecordBatch>(std::move(batch));
  }
  return std::optional<arrow::RecordBatch>();
}

Result<bool> StorylineBatchStream::wait_for_rows() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (abandoned_) return fail(*abandoned_);
    // Batches without rows are passed over but stay queued for next(), so a queue of empty batches
    // alone keeps this waiting.
    for (const arrow::RecordBatch& batch : waiting_) {
      if (batch.num_rows() > 0) return true;
    }
    if (closed_) return false;
    changed_.wait(lock);
  }
}

void StorylineBatchStream::push(arrow::RecordBatch batch) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || abandoned_) return;
    waiting_.push_back(std::move(batch));
  }
  changed_.notify_all();
}

void StorylineBatchStream::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

void StorylineBatchStream::abandon(Error error) {
  {
    std::lock_guard lock(mutex_);
    // A closed stream keeps its normal end, and a second abandon keeps the first error.
    if (closed_ || abandoned_) return;
    abandoned_.emplace(std::move(error));
    waiting_.clear();
  }
  changed_.notify_all();
}

}  // namespace corvane::tessaly
