// Record batches of the canonical events table as the projection and the
// event readers use them: rows made for a partition's identity, batches
// built against a given schema, rows read back, and the optional text cell.
// Pure; thread safe on distinct arguments.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-arrow/src/batch/record_batch.h"
#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/formats/event_record.h"
#include "corvane-tessaly/src/store/events/event_rows.h"

namespace corvane::tessaly {

// The row of `event` (encode_event_row) with its session_id and agent_id
// set to the given texts.
Result<EventRow> canonical_event_row_with_identity(std::string_view session_id, std::string_view agent_id,
                                                   const EventRecord& event);

// The 12-column events batch of `rows` in `schema` (callers pass
// canonical_events_schema()); "build trajectory RecordBatch" on failure.
Result<arrow::RecordBatch> build_canonical_events_batch(const arrow::SchemaPtr& schema, std::span<const EventRow> rows);

// Every row of an events batch, in batch order. Messages: "batch missing
// seq", "expected Int64 column seq", "batch missing column 'timestamp'",
// "expected Timestamp(Millisecond, UTC) column timestamp", "null canonical
// timestamp in column timestamp", and for the text columns "batch missing
// column '{}'", "expected Utf8 column {}", "null required column {}".
Result<std::vector<EventRow>> event_records_from_batch(const arrow::RecordBatch& batch);

// The text of a nullable Utf8 cell; absent for null.
Result<std::optional<std::string>> optional_utf8_cell(const arrow::RecordBatch& batch, std::string_view column,
                                                      std::int64_t row);

}  // namespace corvane::tessaly
