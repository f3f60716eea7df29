/*
 * Defines the Arrow column layouts of the three Storyline tables and of a separate event layout.
 * Small field helpers fix the type of each column, a make function lists the columns in stored
 * order, and an accessor keeps the result in a function-local static. The batch builders in
 * table_batches.cc pass their columns by position, without names, so a change to a list here needs
 * the same change in the matching builder.
 */
#include "corvane-tessaly/src/store/storyline/table_schemas.h"
#include "corvane-lance/src/table/json_column.h"

namespace corvane::tessaly {
namespace storyline_schema_detail {

using arrow::Field;

Field text(const char* name, bool nullable) { return arrow::field(name, arrow::utf8(), nullable); }
Field int64(const char* name, bool nullable) { return arrow::field(name, arrow::int64(), nullable); }
Field flag(const char* name, bool nullable) { return arrow::field(name, arrow::boolean(), nullable); }
// Unit and zone must equal those build_nanos gives its TimestampBuilder, which appends a null for
// a row without a timestamp.
Field nanos(const char* name) { return arrow::field(name, arrow::timestamp(arrow::TimeUnit::nanosecond, "UTC")); }
Field lance_json(const char* name) { return lance::lance_json_field(name, true); }

// Position alone ties a name to its data: swapping session_id and agent_id, both non-null Utf8,
// would file each value under the other's name with no difference in type to show it.
arrow::SchemaPtr make_runs() {
  return arrow::make_schema({
      text("schema_version", false),
      text("origin", true),
      text("document_id", false),
      int64("storage_ordinal", false),
      flag("trajectory_id_explicit", false),
      text("run_id", true),
      text("attempt_id", true),
      text("session_id", false),
      text("agent_id", false),
      text("agent_name", true),
      text("agent_version", true),
      text("agent_model_name", true),
      text("agent_tool_definitions", true),
      lance_json("agent_extra"),
      text("parent", true),
      text("child_session_ids", true),
      text("notes", true),
      lance_json("final_metrics"),
      text("continued_trajectory_ref", true),
      lance_json("extra"),
      lance_json("meta"),
      lance_json("unknown_fields"),
      text("unknown_key_counts", true),
      text("task", true),
      nanos("started_at"),
      nanos("finished_at"),
      text("prompt", true),
  });
}

// message_value can be non-null because a JSON null message is stored as the text "null" with kind
// "null". An absent reasoning effort leaves both of its columns null, while one holding JSON null
// gives "null" in both.
arrow::SchemaPtr make_steps() {
  return arrow::make_schema({
      text("document_id", false),
      text("run_id", true),
      text("session_id", false),
      int64("step_id", false),
      int64("turn_ordinal", false),
      text("kind", true),
      text("effective_kind", false),
      nanos("timestamp"),
      text("source", false),
      text("message_kind", false),
      text("message_value", false),
      text("reasoning_content", true),
      text("reasoning_effort_kind", true),
      text("reasoning_effort_value", true),
      lance_json("metrics"),
      text("model_name", true),
      int64("llm_call_count", true),
      flag("is_copied_context", true),
      int64("latency", true),
      int64("ttft", true),
      flag("had_tool_calls", false),
      flag("had_observation", false),
      text("observation", true),
      lance_json("extra"),
      text("env", true),
      nanos("finished_at"),
      text("prompt", true),
  });
}

// results is non-null because the builder writes "[]" for a row whose value is null; result stays
// nullable and is null when absent.
arrow::SchemaPtr make_tool_calls() {
  return arrow::make_schema({
      text("document_id", false),
      text("run_id", true),
      text("session_id", false),
      int64("step_id", false),
      int64("call_index", false),
      text("tool_call_id", false),
      text("function_name", false),
      text("arguments", false),
      text("result", true),
      text("results", false),
      int64("duration", true),
      lance_json("extra"),
      text("kind", true),
      lance_json("response"),
  });
}

// Unlike the other layouts, the timestamp here is in milliseconds and required, so the nanos
// helper does not fit.
arrow::SchemaPtr make_canonical_events() {
  return arrow::make_schema({
      int64("seq", false),
      text("event_id", true),
      arrow::field("timestamp", arrow::timestamp(arrow::TimeUnit::millisecond, "UTC"), false),
      text("kind", false),
      text("source", false),
      text("agent_id", true),
      text("session_id", true),
      text("call_id", true),
      text("trace_id", true),
      text("parent_call_id", true),
      text("model", true),
      text("payload_json", false),
  });
}

}  // namespace storyline_schema_detail

// Built on the first call, with initialisation that is safe under concurrent callers; later calls
// return the same pointer.
const arrow::SchemaPtr& runs_table_schema() {
  static const arrow::SchemaPtr schema = storyline_schema_detail::make_runs();
  return schema;
}

const arrow::SchemaPtr& steps_table_schema() {
  static const arrow::SchemaPtr schema = storyline_schema_detail::make_steps();
  return schema;
}

const arrow::SchemaPtr& tool_calls_table_schema() {
  static const arrow::SchemaPtr schema = storyline_schema_detail::make_tool_calls();
  return schema;
}

const arrow::SchemaPtr& canonical_events_schema() {
  static const arrow::SchemaPtr schema = storyline_schema_detail::make_canonical_events();
  return schema;
}

}  // namespace corvane::tessaly
