// Row records of the Storyline `runs`, `steps` and `tool_calls` tables, and
// their decoders from record batches read from those tables.
//
// Decoding is strict: columns are read in field order and the first cell that
// cannot be read ends the decoding with an error naming the column (see
// batch_cells.h); the value-kind checks of `steps` name the row index.
// All functions are pure and thread safe on shared batches; results own
// their data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvane-arrow/src/batch/record_batch.h"
#include "corvane-base/src/error.h"
#include "corvane-base/src/json/value.h"
#include "corvane-tessaly/src/formats/storyline/storyline_document.h"
#include "corvane-tessaly/src/formats/timestamp.h"
#include "corvane-tessaly/src/formats/unknown_fields.h"

namespace corvane::tessaly {

// One row of `runs`.
struct StorylineRunRow {
  std::string schema_version;
  std::optional<StorylineOrigin> origin;
  std::string document_id;
  std::int64_t storage_ordinal = 0;
  bool trajectory_id_explicit = false;
  std::optional<std::string> run_id;
  std::optional<std::string> attempt_id;
  std::string session_id;
  std::string agent_id;
  std::optional<std::string> agent_name;
  std::optional<std::string> agent_version;
  std::optional<std::string> agent_model_name;
  std::optional<json::Value> agent_tool_definitions;
  std::optional<json::Value> agent_extra;
  std::optional<StoryLink> parent;
  std::optional<std::vector<std::string>> child_session_ids;
  std::optional<std::string> notes;
  std::optional<json::Value> final_metrics;
  std::optional<std::string> continued_trajectory_ref;
  std::optional<json::Value> extra;
  std::optional<json::Value> meta;
  std::optional<StorylineUnknownFields> unknown_fields;
  std::optional<UnknownKeyCounts> unknown_key_counts;
  std::optional<StorylineTask> task;
  std::optional<Timestamp> started_at;
  std::optional<Timestamp> finished_at;
  std::optional<StorylinePrompt> prompt;
};

// One row of `steps`.
struct StorylineStepRow {
  std::string document_id;
  std::optional<std::string> run_id;
  std::string session_id;
  std::int64_t step_id = 0;
  std::int64_t turn_ordinal = 0;
  std::optional<std::string> kind;
  std::string effective_kind;
  std::optional<Timestamp> timestamp;
  std::string source;
  json::Value message;
  std::optional<std::string> reasoning_content;
  // Present (possibly JSON null) when the step has a reasoning effort.
  std::optional<json::Value> reasoning_effort;
  std::optional<json::Value> metrics;
  std::optional<std::string> model_name;
  std::optional<std::int64_t> llm_call_count;
  std::optional<bool> is_copied_context;
  std::optional<std::int64_t> latency;
  std::optional<std::int64_t> ttft;
  bool had_tool_calls = false;
  bool had_observation = false;
  std::optional<json::Value> observation;
  std::optional<json::Value> extra;
  std::optional<StorylineEnv> env;
  std::optional<Timestamp> finished_at;
  std::optional<StorylinePrompt> prompt;
};

// One row of `tool_calls`.
struct StorylineToolCallRow {
  std::string document_id;
  std::optional<std::string> run_id;
  std::string session_id;
  std::int64_t step_id = 0;
  std::int64_t call_index = 0;
  std::string tool_call_id;
  std::string function_name;
  json::Value arguments;
  std::optional<json::Value> result;
  json::Value results;
  std::optional<std::int64_t> duration;
  std::optional<json::Value> extra;
  std::optional<std::string> kind;
  std::optional<StorylineToolResponse> response;
};

// The row at `row` (0-based, below the batch's row count) of a batch of the
// named table.
Result<StorylineRunRow> decode_storyline_run_row(const arrow::RecordBatch& batch, std::int64_t row);
// The message comes from `message_value` + `message_kind` when the batch has
// a `message_value` column, else from `message_json`; the reasoning effort
// likewise from `reasoning_effort_value` + `reasoning_effort_kind`, else from
// `reasoning_effort_json`. Errors: "unknown message_kind '{}'",
// "message_kind does not match message_value at row {}",
// "unknown reasoning_effort_kind '{}'",
// "reasoning_effort_kind and reasoning_effort_value must be present together at row {}",
// "reasoning_effort_kind does not match reasoning_effort_value at row {}".
Result<StorylineStepRow> decode_storyline_step_row(const arrow::RecordBatch& batch, std::int64_t row);
Result<StorylineToolCallRow> decode_storyline_tool_call_row(const arrow::RecordBatch& batch, std::int64_t row);

// Every row of the batch in order; the first row error is the batch's error.
Result<std::vector<StorylineRunRow>> read_storyline_runs_batch(const arrow::RecordBatch& batch);
Result<std::vector<StorylineStepRow>> read_storyline_steps_batch(const arrow::RecordBatch& batch);
Result<std::vector<StorylineToolCallRow>> read_storyline_tool_calls_batch(const arrow::RecordBatch& batch);

}  // namespace corvane::tessaly
