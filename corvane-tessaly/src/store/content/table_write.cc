/*
 * Turns Storyline rows into Arrow batches and writes those batches out as one new Lance table. A
 * chunker hands out one encoded slice per call to next(), and storyline_write_table_and_index
 * takes the finished batches by value and feeds them to the writer. The blocking write comes
 * first, then the optional index step, and the I/O gate hears of success only after both.
 */
#include "corvane-tessaly/src/store/content/table_write.h"

#include <algorithm>

#include <fmt/format.h>

#include "corvane-base/src/async/blocking_pool.h"
#include "corvane-tessaly/src/store/io_gate/object_store_io_gate.h"
#include "corvane-tessaly/src/store/storyline/import_chunks.h"
#include "corvane-tessaly/src/store/storyline/table_batches.h"

namespace corvane::tessaly {

template <class Row>
std::optional<Result<arrow::RecordBatch>> StorylineBatchChunks<Row>::next() {
  // Handled apart because the position check below would end an empty table at once; the flag lets
  // exactly one zero-row batch through.
  if (records_.empty()) {
    if (emitted_empty_) return std::nullopt;
    emitted_empty_ = true;
    return encode_storyline_batch_guarded([&] { return encode_(records_); });
  }
  if (position_ >= records_.size()) return std::nullopt;
  const std::size_t end = std::min(records_.size(), position_ + kStorylineBatchRows);
  const auto slice = records_.subspan(position_, end - position_);
  // Advanced before encoding, so a call after a failed batch goes on with the next slice. With
  // 20000 rows the slices hold 8192, 8192 and 3616 rows.
  position_ = end;
  return encode_storyline_batch_guarded([&] { return encode_(slice); });
}

// next() is defined in this source file, so each row type needs an instantiation here to match the
// extern template in the header; a new type without one fails to link.
template class StorylineBatchChunks<StorylineRunRow>;
template class StorylineBatchChunks<StorylineStepRow>;
template class StorylineBatchChunks<StorylineToolCallRow>;

StorylineBatchChunks<StorylineRunRow> storyline_runs_batch_chunks(std::span<const StorylineRunRow> rows) {
  return {rows, [](std::span<const StorylineRunRow> s) { return build_runs_lance_batch(s); }};
}
StorylineBatchChunks<StorylineStepRow> storyline_steps_batch_chunks(std::span<const StorylineStepRow> rows) {
  return {rows, [](std::span<const StorylineStepRow> s) { return build_steps_lance_batch(s); }};
}
StorylineBatchChunks<StorylineToolCallRow> storyline_tool_calls_batch_chunks(
    std::span<const StorylineToolCallRow> rows) {
  return {rows, [](std::span<const StorylineToolCallRow> s) { return build_tool_calls_lance_batch(s); }};
}

// GCC 12 pairs Asio's frame allocator with the wrong delete when it inlines
// this coroutine's frame and warns; the allocation and release are Asio's own.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<Result<std::uint64_t>> storyline_write_table_and_index(
    StorylineTableLocation location, std::vector<StorylineIndexSpec> index_specs, arrow::SchemaPtr schema,
    std::vector<arrow::RecordBatch> batches, bool ensure_indexes) {
  // Filled on the pool thread and used after the await. The lambda may capture by reference
  // because this frame stays suspended until the lambda has finished.
  std::optional<lance::Dataset> table;
  Status written = co_await run_blocking([&]() -> Status {
    arrow::VectorBatchReader reader(schema, std::move(batches));
    io_gate_note_op_kind(1);
    auto store = storyline_table_store(location);
    // A failure to open the store is folded into the same Result, so both failures get the same
    // context below.
    Result<lance::Dataset> created = store ? lance::Dataset::write(*store, reader, lance::WriteMode::create)
                                           : Result<lance::Dataset>(std::unexpected(std::move(store).error()));
    if (!created) {
      return fail(std::move(created).error().context(fmt::format("stream ATIF into Storyline table {}", location.uri)));
    }
    table.emplace(std::move(*created));
    return {};
  });
  if (!written) co_return fail(std::move(written).error());
  if (ensure_indexes) {
    // The table already exists at this point, and a failure here returns without removing it.
    if (Status ensured = co_await ensure_storyline_indices(*table, index_specs); !ensured) {
      co_return fail(std::move(ensured).error().context(fmt::format("ensure Storyline indexes for {}", location.uri)));
    }
  }
  io_gate_on_success(location.uri);
  co_return table->version();
}
#pragma GCC diagnostic pop

}  // namespace corvane::tessaly
