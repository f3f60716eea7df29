/*
 * Thin layer over the row functions for callers that supply their own identity or schema. Rows are
 * encoded first and their ids overwritten afterwards, and batches are built in the canonical
 * layout before the requested schema is attached.
 */
#include "corvane-tessaly/src/store/events/events_batch.h"

#include <fmt/format.h>

namespace corvane::tessaly {

// Only the id columns change; payload_json keeps the event's own ids. Decoding accepts this, since
// it takes both ids from the row.
Result<EventRow> canonical_event_row_with_identity(std::string_view session_id, std::string_view agent_id,
                                                   const EventRecord& event) {
  CORVANE_ASSIGN_OR_RETURN(EventRow row, encode_event_row(event));
  row.session_id = std::string(session_id);
  row.agent_id = std::string(agent_id);
  return row;
}

Result<arrow::RecordBatch> build_canonical_events_batch(const arrow::SchemaPtr& schema, std::span<const EventRow> rows) {
  CORVANE_ASSIGN_OR_RETURN(arrow::RecordBatch built, build_event_rows_batch(rows));
  // Reuses the batch when the schema handle is the same; otherwise the same columns are wrapped
  // again, matched by position.
  if (schema == built.schema()) return built;
  auto batch = arrow::RecordBatch::make(schema, built.columns(), built.num_rows());
  if (!batch) return std::unexpected(std::move(batch.error()).context("build trajectory RecordBatch"));
  return batch;
}

Result<std::vector<EventRow>> event_records_from_batch(const arrow::RecordBatch& batch) {
  return read_event_rows_batch(batch);
}

// A null cell is a normal empty result, whereas a missing or wrongly typed column is an error. The
// text is copied, so it may outlive the batch.
Result<std::optional<std::string>> optional_utf8_cell(const arrow::RecordBatch& batch, std::string_view column,
                                                      std::int64_t row) {
  const arrow::Array* array = batch.column_by_name(column);
  if (!array) return fail(fmt::format("batch missing column '{}'", column));
  if (!array->is<arrow::StringArray>()) return fail(fmt::format("expected Utf8 column {}", column));
  if (array->is_null(row)) return std::optional<std::string>();
  return std::optional<std::string>(std::string(array->as<arrow::StringArray>()->view(row)));
}

}  // namespace corvane::tessaly
