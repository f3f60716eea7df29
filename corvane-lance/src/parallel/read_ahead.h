// A batch stream read on a thread of its own, a few batches ahead of its
// consumer, so that decoding the next batches overlaps with the work done on
// the current one.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "corvane-arrow/src/batch/record_batch.h"
#include "corvane-base/src/error.h"

namespace corvane::lance {

// Reads `source` on a helper thread into a queue of at most `depth` batches
// and hands them out through next() in stream order; the source's end or
// first error is handed out after the batches read before it. `source` is
// used by the helper thread only until this object is destroyed (which stops
// and joins it), so it must outlive this object and not be used meanwhile.
// next() is for one consuming thread.
class ReadAheadBatches {
 public:
  ReadAheadBatches(arrow::RecordBatchReader& source, std::size_t depth);
  ~ReadAheadBatches();
  ReadAheadBatches(const ReadAheadBatches&) = delete;
  ReadAheadBatches& operator=(const ReadAheadBatches&) = delete;

  // The next batch, nullopt at the end of the stream, or the source's error.
  Result<std::optional<arrow::RecordBatch>> next();

 private:
  void run();

  arrow::RecordBatchReader& source_;
  const std::size_t depth_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Result<std::optional<arrow::RecordBatch>>> queue_;
  bool stopping_ = false;
  bool done_ = false;  // the helper handed over the end or an error
  std::thread helper_;
};

}  // namespace corvane::lance
