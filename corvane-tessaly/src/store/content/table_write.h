// Writing Storyline tables from rows: batch chunking (at most 8192 rows per
// batch, each encoded under the encoder guard; an empty table gives one
// empty batch) and the table write that creates one table at a fresh
// location from such batches and optionally builds its indexes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane-arrow/src/batch/record_batch.h"
#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/store/content/table_location.h"
#include "corvane-tessaly/src/store/storyline/indices.h"
#include "corvane-tessaly/src/store/storyline/storyline_rows.h"

namespace corvane::tessaly {

inline constexpr std::size_t kStorylineBatchRows = 8192;

// Iterator over the batches of one table's rows. `Row` is StorylineRunRow,
// StorylineStepRow or StorylineToolCallRow; `encode` builds one batch from a
// slice (the table's batch builder, given whatever context it needs) and
// runs under the encoder guard, so an exception inside it becomes "Storyline
// Arrow encode panicked ({}); ...". Borrows `records`; one caller, one task.
template <class Row>
class StorylineBatchChunks {
 public:
  using Encode = std::function<Result<arrow::RecordBatch>(std::span<const Row>)>;
  StorylineBatchChunks(std::span<const Row> records, Encode encode)
      : records_(records), encode_(std::move(encode)) {}

  // The next batch or item error; nullopt at the end. Does not stop by
  // itself after an error: callers stop collecting at the first one.
  std::optional<Result<arrow::RecordBatch>> next();

 private:
  std::span<const Row> records_;
  Encode encode_;
  std::size_t position_ = 0;
  bool emitted_empty_ = false;
};

// Every batch of `records`, or the first item error.
template <class Row>
Result<std::vector<arrow::RecordBatch>> collect_storyline_batches(StorylineBatchChunks<Row>& chunks) {
  std::vector<arrow::RecordBatch> out;
  while (auto item = chunks.next()) {
    if (!*item) return std::unexpected(std::move(item->error()));
    out.push_back(std::move(**item));
  }
  return out;
}

extern template class StorylineBatchChunks<StorylineRunRow>;
extern template class StorylineBatchChunks<StorylineStepRow>;
extern template class StorylineBatchChunks<StorylineToolCallRow>;

// The batch chunkers with the default batch builders (table_batches.h).
StorylineBatchChunks<StorylineRunRow> storyline_runs_batch_chunks(std::span<const StorylineRunRow> rows);
StorylineBatchChunks<StorylineStepRow> storyline_steps_batch_chunks(std::span<const StorylineStepRow> rows);
StorylineBatchChunks<StorylineToolCallRow> storyline_tool_calls_batch_chunks(
    std::span<const StorylineToolCallRow> rows);

// Creates the table at `location` (which must not hold one) from `batches`
// with `schema`, notes a write on the object-store I/O gate, builds
// `index_specs` when `ensure_indexes` is set, reports the success to the
// gate and returns the table's version. Failures: "stream ATIF into
// Storyline table {}" (the write) and "ensure Storyline indexes for {}";
// then no success is reported. Table work runs on the blocking pool.
boost::asio::awaitable<Result<std::uint64_t>> storyline_write_table_and_index(
    StorylineTableLocation location, std::vector<StorylineIndexSpec> index_specs, arrow::SchemaPtr schema,
    std::vector<arrow::RecordBatch> batches, bool ensure_indexes);

}  // namespace corvane::tessaly
