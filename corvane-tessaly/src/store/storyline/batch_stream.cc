#include "corvane-tessaly/src/store/storyline/batch_stream.h"

#include <algorithm>
#include <utility>

namespace corvane::tessaly {

std::uint64_t storyline_batch_row_bytes(const arrow::RecordBatch& batch) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, batch.total_buffer_size())) /
         static_cast<std::uint64_t>(std::max<std::int64_t>(1, batch.num_rows()));
}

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
    for (const arrow::RecordBatch& batch : waiting_) {
      if (batch.num_rows() > 0) return true;
    }
    if (closed_) return false;
    changed_.wait(lock);
  }
}

std::optional<std::uint64_t> StorylineBatchStream::sampled_row_bytes() {
  std::lock_guard lock(mutex_);
  return sampled_row_bytes_;
}

void StorylineBatchStream::push(arrow::RecordBatch batch) {
  // Only this producer thread sets the sample, so reading it unlocked here is safe.
  const bool sample = batch.num_rows() > 0 && !sampled_row_bytes_;
  const std::uint64_t row_bytes = sample ? storyline_batch_row_bytes(batch) : 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || abandoned_) return;
    if (sample && !sampled_row_bytes_) sampled_row_bytes_ = row_bytes;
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
    if (closed_ || abandoned_) return;
    abandoned_.emplace(std::move(error));
    waiting_.clear();
  }
  changed_.notify_all();
}

}  // namespace corvane::tessaly
