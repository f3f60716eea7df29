// Rows of a canonical event segment: the whole event as JSON in
// `payload_json` plus physical copies of the fields queries filter on, and
// their record batches in the `canonical_events_schema` layout.
//
// Pure functions; thread safe on distinct arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-arrow/src/batch/record_batch.h"
#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/formats/event_record.h"

namespace corvane::tessaly {

struct EventRow {
  std::int64_t seq = 0;
  std::optional<std::string> event_id;
  std::int64_t timestamp_ms = 0;
  std::string kind;
  std::string source;
  std::optional<std::string> agent_id;
  std::optional<std::string> session_id;
  std::optional<std::string> call_id;
  std::optional<std::string> trace_id;
  std::optional<std::string> parent_call_id;
  std::optional<std::string> model;
  std::string payload_json;

  bool operator==(const EventRow&) const = default;
};

// The event's timestamp_unix_ms as signed milliseconds; fails when absent
// or above 2^63 - 1.
Result<std::int64_t> event_row_timestamp_ms(const EventRecord& event);
// The payload's string member `model`, when the payload is an object.
std::optional<std::string> event_payload_model(const EventRecord& event);
Result<EventRow> encode_event_row(const EventRecord& event);
// Whether encode_event_row would take `event`'s numbers: `seq` and a present
// `timestamp_unix_ms` within the signed 64-bit range (same messages).
Status check_event_row_range(const EventRecord& event);
// The event of a stored row; the physical columns must agree with the
// payload (agent_id and session_id come from the row and are not compared).
Result<EventRecord> decode_event_row_checked(const EventRow& row);

// One batch of `canonical_events_schema` holding `rows` in order.
Result<arrow::RecordBatch> build_event_rows_batch(std::span<const EventRow> rows);
// The rows of a batch in that schema, in order.
Result<std::vector<EventRow>> read_event_rows_batch(const arrow::RecordBatch& batch);
// The text of a required Utf8 cell (errors name the column).
Result<std::string_view> required_utf8_cell(const arrow::RecordBatch& batch, std::string_view column, std::int64_t row);

}  // namespace corvane::tessaly
