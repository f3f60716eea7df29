/*
 * Converts events to segment rows and back, and rows to Arrow record batches and back. Encoding
 * stores the whole event as JSON and copies selected fields into columns; checked decoding parses
 * the JSON, derives those fields again and rejects a row whose columns disagree. The agent and
 * session ids are the exception, since there the column wins. The batch functions depend on a
 * fixed column order and do not look inside the JSON.
 */
#include "corvane-tessaly/src/store/events/event_rows.h"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "corvane-arrow/src/builder/builder.h"
#include "corvane-tessaly/src/store/storyline/table_schemas.h"

namespace corvane::tessaly {
namespace {

constexpr std::uint64_t kMaxI64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Rejects what the signed column cannot hold: 9223372036854775807 passes, while one more fails
// instead of turning negative.
Result<std::int64_t> checked_seq(std::uint64_t seq) {
  if (seq > kMaxI64) return fail(ErrorKind::invalid_request, "EventRecord seq exceeds i64");
  return static_cast<std::int64_t>(seq);
}

// An absent value and an empty string differ here, so a null column does not match a payload that
// holds "".
Status compare_column(std::string_view column, const std::optional<std::string>& physical,
                      const std::optional<std::string>& derived) {
  if (physical != derived)
    return fail(ErrorKind::invalid_request, fmt::format("{} mismatch between physical column and payload_json", column));
  return {};
}

Status compare_column(std::string_view column, const std::string& physical, const std::string& derived) {
  if (physical != derived)
    return fail(ErrorKind::invalid_request, fmt::format("{} mismatch between physical column and payload_json", column));
  return {};
}

// Presence is checked before type, so a missing column and a wrongly typed one give different
// errors.
Result<const arrow::Array*> find_utf8_column(const arrow::RecordBatch& batch, std::string_view column) {
  const arrow::Array* array = batch.column_by_name(column);
  if (!array) return fail(fmt::format("batch missing column '{}'", column));
  if (!array->is<arrow::StringArray>()) return fail(fmt::format("expected Utf8 column {}", column));
  return array;
}

}  // namespace

// The timestamp is optional in the event but required in a row, so absence is an error here and
// not a default of 0.
Result<std::int64_t> event_row_timestamp_ms(const EventRecord& event) {
  const auto& ms = event.identity.timestamp_unix_ms;
  if (!ms) return fail(ErrorKind::invalid_request, "canonical event is missing timestamp_unix_ms");
  if (*ms > kMaxI64) return fail(ErrorKind::invalid_request, "canonical event timestamp exceeds i64 milliseconds");
  return static_cast<std::int64_t>(*ms);
}

// Any other shape yields no model instead of an error: a payload {"model": 5} or a plain string
// leaves the column null.
std::optional<std::string> event_payload_model(const EventRecord& event) {
  if (!event.payload.is_object()) return std::nullopt;
  const json::Value* model = event.payload.find("model");
  if (!model || !model->is_string()) return std::nullopt;
  return model->as_string();
}

// Columns and JSON come from the same event, which is what lets decode_event_row_checked compare
// them later. The range checks of seq and timestamp fail before the JSON is written.
Result<EventRow> encode_event_row(const EventRecord& event) {
  EventRow row;
  CORVANE_ASSIGN_OR_RETURN(row.seq, checked_seq(event.seq));
  row.event_id = event.identity.event_id;
  CORVANE_ASSIGN_OR_RETURN(row.timestamp_ms, event_row_timestamp_ms(event));
  row.kind = event.kind;
  row.source = event.source;
  row.agent_id = event.agent_id;
  row.session_id = event.session_id;
  row.call_id = event.call_id;
  row.trace_id = event.trace_id;
  row.parent_call_id = event.parent_call_id;
  row.model = event_payload_model(event);
  row.payload_json = write_event_record(event);
  return row;
}

// Runs the two checks of encode_event_row in the same order, so the first error is the same, but
// without building the row or its JSON.
Status check_event_row_range(const EventRecord& event) {
  CORVANE_TRY(checked_seq(event.seq));
  CORVANE_TRY(event_row_timestamp_ms(event));
  return {};
}

// Treats the JSON as the source of the event and the columns as copies to verify. Required fields
// and number ranges are checked first, so that seq and timestamp can be compared as signed values.
Result<EventRecord> decode_event_row_checked(const EventRow& row) {
  auto parsed = read_event_record(row.payload_json);
  if (!parsed) return std::unexpected(std::move(parsed.error()).context("decode EventRecord JSON"));
  EventRecord event = std::move(*parsed);
  CORVANE_TRY(check_event_required_fields(event));
  CORVANE_ASSIGN_OR_RETURN(std::int64_t seq, checked_seq(event.seq));
  CORVANE_ASSIGN_OR_RETURN(std::int64_t ts, event_row_timestamp_ms(event));
  if (row.seq != seq) return fail(ErrorKind::invalid_request, "seq mismatch between physical column and payload_json");
  CORVANE_TRY(compare_column("event_id", row.event_id, event.identity.event_id));
  if (row.timestamp_ms != ts)
    return fail(ErrorKind::invalid_request, "timestamp mismatch between physical column and payload_json");
  CORVANE_TRY(compare_column("kind", row.kind, event.kind));
  CORVANE_TRY(compare_column("source", row.source, event.source));
  CORVANE_TRY(compare_column("call_id", row.call_id, event.call_id));
  CORVANE_TRY(compare_column("trace_id", row.trace_id, event.trace_id));
  CORVANE_TRY(compare_column("parent_call_id", row.parent_call_id, event.parent_call_id));
  // The event has no model field of its own in this comparison; the value is derived from the
  // payload by the same function that filled the column.
  CORVANE_TRY(compare_column("model", row.model, event_payload_model(event)));
  // The row's ids replace those in the JSON without a comparison, because
  // canonical_event_row_with_identity may have set the columns to other values. If the JSON says
  // agent "a" and the column says "b", the event returned carries "b"; a null column clears the
  // id.
  event.agent_id = row.agent_id;
  event.session_id = row.session_id;
  return event;
}

// Arrays are matched to the schema by position, so the blocks below have to run in the order of
// the fields in canonical_events_schema. A new column needs its step at the same place here, and
// the reader extended to match.
Result<arrow::RecordBatch> build_event_rows_batch(std::span<const EventRow> rows) {
  const auto n = static_cast<std::int64_t>(rows.size());
  std::vector<arrow::Array> columns;
  columns.reserve(12);
  // Appends to the shared column list, so the order of calls decides the order of columns.
  auto finish = [&](arrow::ArrayBuilder& b) -> Status {
    CORVANE_ASSIGN_OR_RETURN(auto array, b.finish());
    columns.push_back(std::move(array));
    return {};
  };
  auto text = [&](auto get) -> Status {
    arrow::StringBuilder b;
    b.reserve(n);
    for (const auto& r : rows) b.append(get(r));
    return finish(b);
  };
  // An absent value becomes a null cell, while an empty string stays a value;
  // read_event_rows_batch keeps the same distinction. The getters return references to avoid
  // copying a string for each cell.
  auto optional_text = [&](auto get) -> Status {
    arrow::StringBuilder b;
    b.reserve(n);
    for (const auto& r : rows) {
      const std::optional<std::string>& v = get(r);
      v ? b.append(*v) : b.append_null();
    }
    return finish(b);
  };
  {
    arrow::Int64Builder b;
    b.reserve(n);
    for (const auto& r : rows) b.append(r.seq);
    CORVANE_TRY(finish(b));
  }
  CORVANE_TRY(optional_text([](const EventRow& r) -> const auto& { return r.event_id; }));
  {
    // Unit and time zone are part of the Arrow type, so they have to match the timestamp field of
    // the schema.
    arrow::TimestampBuilder b(arrow::timestamp(arrow::TimeUnit::millisecond, "UTC"));
    b.reserve(n);
    for (const auto& r : rows) b.append(r.timestamp_ms);
    CORVANE_TRY(finish(b));
  }
  CORVANE_TRY(text([](const EventRow& r) -> std::string_view { return r.kind; }));
  CORVANE_TRY(text([](const EventRow& r) -> std::string_view { return r.source; }));
  CORVANE_TRY(optional_text([](const EventRow& r) -> const auto& { return r.agent_id; }));
  CORVANE_TRY(optional_text([](const EventRow& r) -> const auto& { return r.session_id; }));
  CORVANE_TRY(optional_text([](const EventRow& r) -> const auto& { return r.call_id; }));
  CORVANE_TRY(optional_text([](const EventRow& r) -> const auto& { return r.trace_id; }));
  CORVANE_TRY(optional_text([](const EventRow& r) -> const auto& { return r.parent_call_id; }));
  CORVANE_TRY(optional_text([](const EventRow& r) -> const auto& { return r.model; }));
  CORVANE_TRY(text([](const EventRow& r) -> std::string_view { return r.payload_json; }));
  auto batch = arrow::RecordBatch::make(canonical_events_schema(), std::move(columns), n);
  if (!batch) return std::unexpected(std::move(batch.error()).context("build trajectory RecordBatch"));
  return batch;
}

// The view points into the batch's memory and must not outlive it. The row index is not checked
// here; the caller keeps it below num_rows.
Result<std::string_view> required_utf8_cell(const arrow::RecordBatch& batch, std::string_view column, std::int64_t row) {
  CORVANE_ASSIGN_OR_RETURN(const arrow::Array* array, find_utf8_column(batch, column));
  if (array->is_null(row)) return fail(fmt::format("null required column {}", column));
  return array->as<arrow::StringArray>()->view(row);
}

// Checks the types of seq and timestamp and resolves the nullable text columns once, then builds
// the rows one by one. The first bad cell fails the whole batch, so no partial result is returned.
// JSON and columns are not compared here; that is left to decode_event_row_checked.
Result<std::vector<EventRow>> read_event_rows_batch(const arrow::RecordBatch& batch) {
  const arrow::Array* seq = batch.column_by_name("seq");
  const arrow::Array* ts = batch.column_by_name("timestamp");
  if (!seq) return fail("batch missing seq");
  if (!seq->is<arrow::Int64Array>()) return fail("expected Int64 column seq");
  if (!ts) return fail("batch missing column 'timestamp'");
  if (!ts->is<arrow::TimestampArray>() || ts->type().unit != arrow::TimeUnit::millisecond)
    return fail("expected Timestamp(Millisecond, UTC) column timestamp");
  auto seqs = *seq->as<arrow::Int64Array>();
  auto times = *ts->as<arrow::TimestampArray>();
  auto optional_column = [&](std::string_view name) -> Result<std::optional<arrow::StringArray>> {
    CORVANE_ASSIGN_OR_RETURN(const arrow::Array* a, find_utf8_column(batch, name));
    return std::optional<arrow::StringArray>(a->as<arrow::StringArray>());
  };
  // The position in this list is the index passed to cell() below: 0 is event_id, 3 is call_id, 6
  // is model. Reordering the names without changing those calls would swap fields silently, as
  // they all have the same type.
  std::array<std::string_view, 7> optional_names = {"event_id", "agent_id", "session_id", "call_id",
                                                    "trace_id", "parent_call_id", "model"};
  std::vector<std::optional<arrow::StringArray>> optionals;
  for (auto name : optional_names) {
    CORVANE_ASSIGN_OR_RETURN(auto col, optional_column(name));
    optionals.push_back(std::move(col));
  }
  auto cell = [&](std::size_t i, std::int64_t row) -> std::optional<std::string> {
    const auto& col = optionals[i];
    if (!col || col->is_null(row)) return std::nullopt;
    return std::string(col->view(row));
  };
  std::vector<EventRow> rows;
  rows.reserve(static_cast<std::size_t>(batch.num_rows()));
  for (std::int64_t i = 0; i < batch.num_rows(); ++i) {
    EventRow r;
    r.seq = seqs.value(i);
    // A null cell has no meaningful value to read, so it is refused before value() is called.
    if (times.is_null(i)) return fail("null canonical timestamp in column timestamp");
    r.timestamp_ms = times.value(i);
    CORVANE_ASSIGN_OR_RETURN(auto kind, required_utf8_cell(batch, "kind", i));
    CORVANE_ASSIGN_OR_RETURN(auto source, required_utf8_cell(batch, "source", i));
    CORVANE_ASSIGN_OR_RETURN(auto payload, required_utf8_cell(batch, "payload_json", i));
    // These assignments copy the text out of the batch, so the rows may outlive it.
    r.kind = kind;
    r.source = source;
    r.payload_json = payload;
    r.event_id = cell(0, i);
    r.agent_id = cell(1, i);
    r.session_id = cell(2, i);
    r.call_id = cell(3, i);
    r.trace_id = cell(4, i);
    r.parent_call_id = cell(5, i);
    r.model = cell(6, i);
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace corvane::tessaly
