/*
 * Starts loads in list order and queues their futures in that same order, so next() waits on the
 * front future even when a later one is ready. After a failed load the error is returned once and
 * the stream then reports its end.
 */
#include "corvane-tessaly/src/search/files/prefetch_reader.h"

namespace corvane::tessaly {

PrefetchingBatchReader::~PrefetchingBatchReader() {
  for (auto& f : pending_) {
    if (f.valid()) f.wait();
  }
}

void PrefetchingBatchReader::fill() {
  // A single load runs on the consumer's thread: nothing to overlap.
  const auto policy = loads_.size() == 1 ? std::launch::deferred : std::launch::async;
  while (pending_.size() < window_ && next_load_ < loads_.size()) {
    pending_.push_back(std::async(policy, loads_[next_load_++]));
  }
}

Result<std::optional<arrow::RecordBatch>> PrefetchingBatchReader::next() {
  if (failed_) return std::optional<arrow::RecordBatch>();
  while (at_ >= batches_.size()) {
    batches_.clear();
    at_ = 0;
    fill();
    if (pending_.empty()) return std::optional<arrow::RecordBatch>();
    auto loaded = pending_.front().get();
    pending_.pop_front();
    if (!loaded) {
      failed_ = true;
      return fail(std::move(loaded.error()));
    }
    batches_ = std::move(*loaded);
    // Tops the window up again before serving, so further loads run while the consumer works
    // through these batches.
    fill();
  }
  return std::optional<arrow::RecordBatch>(batches_[at_++]);
}

}  // namespace corvane::tessaly
