// A batch stream over a list of loads (one per file or Source) that runs up
// to `window` loads ahead of the consumer on their own threads and serves
// their batches strictly in list order. Dropping the stream waits for the
// loads in flight. The loads must be safe to run concurrently.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <vector>

#include "corvane-arrow/src/batch/record_batch.h"
#include "corvane-base/src/error.h"

namespace corvane::tessaly {

using BatchLoad = std::function<Result<std::vector<arrow::RecordBatch>>()>;

class PrefetchingBatchReader final : public arrow::RecordBatchReader {
 public:
  PrefetchingBatchReader(arrow::SchemaPtr schema, std::vector<BatchLoad> loads, std::size_t window)
      : schema_(std::move(schema)), loads_(std::move(loads)), window_(window == 0 ? 1 : window) {}
  ~PrefetchingBatchReader() override;
  const arrow::SchemaPtr& schema() const override { return schema_; }
  Result<std::optional<arrow::RecordBatch>> next() override;

 private:
  void fill();

  arrow::SchemaPtr schema_;
  std::vector<BatchLoad> loads_;
  std::size_t window_;
  std::size_t next_load_ = 0;
  std::deque<std::future<Result<std::vector<arrow::RecordBatch>>>> pending_;
  std::vector<arrow::RecordBatch> batches_;
  std::size_t at_ = 0;
  bool failed_ = false;
};

}  // namespace corvane::tessaly
