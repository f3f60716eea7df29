// A record-batch stream that one thread fills while another reads it, so a
// table write can take in a chunk's rows while the next chunk is encoded.
//
// The producer pushes batches and then either closes the stream (the reader
// sees its end once it has read them all) or abandons it with an error
// (batches not read yet are dropped and the reader gets that error, so the
// write it feeds fails without committing). Unbounded: the producer never waits; the caller bounds what
// it pushes. Thread safe between one producer and one reader.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "corvane-arrow/src/batch/record_batch.h"
#include "corvane-base/src/error.h"

namespace corvane::tessaly {

class StorylineBatchStream final : public arrow::RecordBatchReader {
 public:
  explicit StorylineBatchStream(arrow::SchemaPtr schema) : schema_(std::move(schema)) {}

  const arrow::SchemaPtr& schema() const override { return schema_; }
  // Blocks until a batch is pushed, the stream is closed or abandoned.
  Result<std::optional<arrow::RecordBatch>> next() override;

  // Blocks until a batch with rows is waiting (true) or the stream ended
  // without one (false); the error of an abandoned stream.
  Result<bool> wait_for_rows();

  // Producer side. Pushing after close() or abandon() is ignored.
  void push(arrow::RecordBatch batch);
  void close();
  void abandon(Error error);

 private:
  arrow::SchemaPtr schema_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<arrow::RecordBatch> waiting_;
  bool closed_ = false;
  std::optional<Error> abandoned_;
};

}  // namespace corvane::tessaly
