/*
 * Turns record batches of the three tables into row structs that own their data. A batch reader
 * loops over the rows and calls the decoder of its table, which fills one struct column by column
 * through the cell readers. Two step fields, the message and the reasoning effort, have helpers of
 * their own, because they can be stored in two column layouts and one of these carries a kind word
 * that must agree with the value. An error in a cell or a kind check travels up unchanged and ends
 * the whole batch.
 */
#include "corvane-tessaly/src/store/storyline/storyline_rows.h"

#include <fmt/format.h>

#include <array>
#include <span>
#include <string_view>

#include "corvane-base/src/json/codec.h"
#include "corvane-tessaly/src/store/storyline/batch_cells.h"
#include "corvane-tessaly/src/formats/storyline/storyline_json.h"

namespace corvane::tessaly {
namespace storyline_rows_detail {

using Batch = arrow::RecordBatch;

// Gives the kind checks below one error class, invalid_data, so that callers can tell bad stored
// rows from other failures.
Error storyline_row_error(std::string message) { return Error(Detail::invalid_data, std::move(message)); }

// Looks at the schema, not at the cell: a column that exists but holds null in this row still
// counts as present, and that selects the newer of the two layouts in the helpers below.
bool batch_has_column(const Batch& batch, std::string_view name) {
  return batch.schema()->field_index(name).has_value();
}

// The kind words in code order; the code of a word is its position.
constexpr std::array<std::string_view, 4> kMessageKinds = {"null", "text", "parts", "json"};
// The order must stay in step with reasoning_effort_code_of, as that of kMessageKinds must with
// message_code_of. Swapping two words here would make valid rows fail the kind check.
constexpr std::array<std::string_view, 4> kReasoningEffortKinds = {"null", "text", "number", "json"};

// Matches the whole word, case included, so "Text" is unknown. The caller must handle nullopt
// before it compares codes.
std::optional<int> kind_code(std::span<const std::string_view> words, std::string_view word) {
  for (std::size_t i = 0; i < words.size(); ++i)
    if (words[i] == word) return static_cast<int>(i);
  return std::nullopt;
}

// Classifies the value itself, independently of the stored word, so the two can be compared.
// Objects, numbers and booleans share code 3: a message of 42 must be stored with the kind "json",
// since messages have no word for numbers.
int message_code_of(const json::Value& v) {
  if (v.is_null()) return 0;
  if (v.is_string()) return 1;
  if (v.is_array()) return 2;
  return 3;
}

// Differs from the message codes at 2, which means a number here and an array there. An array
// falls through to 3, so the codes of the two functions must not be mixed.
int reasoning_effort_code_of(const json::Value& v) {
  if (v.is_null()) return 0;
  if (v.is_string()) return 1;
  if (v.is_number()) return 2;
  return 3;
}

// Chooses the layout from the batch's schema, so rows of one batch are read alike. With the
// message_json layout there is no kind word and therefore nothing to cross-check.
Result<json::Value> read_step_message(const Batch& batch, std::int64_t row) {
  if (!batch_has_column(batch, "message_value")) return batch_required_json_cell(batch, "message_json", row);
  CORVANE_ASSIGN_OR_RETURN(auto value, batch_required_json_cell(batch, "message_value", row));
  CORVANE_ASSIGN_OR_RETURN(auto kind, batch_required_text_cell(batch, "message_kind", row));
  auto code = kind_code(kMessageKinds, kind);
  if (!code) return std::unexpected(storyline_row_error(fmt::format("unknown message_kind '{}'", kind)));
  // The stored word must describe the stored value. For example, the kind "text" gives 1 while the
  // array ["a"] gives 2, so the row is refused rather than returned with a doubtful type.
  if (*code != message_code_of(value))
    return std::unexpected(storyline_row_error(fmt::format("message_kind does not match message_value at row {}", row)));
  return value;
}

// Unlike the message, the effort may be missing altogether, so the result has three outcomes: an
// error, an empty optional, or a value that may itself be JSON null.
Result<std::optional<json::Value>> read_step_reasoning_effort(const Batch& batch, std::int64_t row) {
  if (!batch_has_column(batch, "reasoning_effort_value"))
    return batch_optional_column_json_cell(batch, "reasoning_effort_json", row);
  CORVANE_ASSIGN_OR_RETURN(auto kind, batch_optional_column_text_cell(batch, "reasoning_effort_kind", row));
  CORVANE_ASSIGN_OR_RETURN(auto value, batch_optional_column_json_cell(batch, "reasoning_effort_value", row));
  // Both cells empty means that the step has no effort. That is not the same as the kind "null"
  // with a JSON null value, where both codes are 0 and a present value is returned.
  if (!kind && !value) return std::optional<json::Value>();
  // Reached with at least one cell present, so this catches exactly the half-filled pairs. It also
  // makes the dereferences of kind and value below valid.
  if (!kind || !value)
    return std::unexpected(storyline_row_error(
        fmt::format("reasoning_effort_kind and reasoning_effort_value must be present together at row {}", row)));
  auto code = kind_code(kReasoningEffortKinds, *kind);
  if (!code) return std::unexpected(storyline_row_error(fmt::format("unknown reasoning_effort_kind '{}'", *kind)));
  // For example, the kind "number" gives 2, but a value of "high" is a string and gives 1, so the
  // row is refused.
  if (*code != reasoning_effort_code_of(*value))
    return std::unexpected(storyline_row_error(
        fmt::format("reasoning_effort_kind does not match reasoning_effort_value at row {}", row)));
  return value;
}

// Row must be named by the caller because it cannot be deduced from the arguments; Decode is
// deduced and must return a Result of something that converts to Row.
template <class Row, class Decode>
Result<std::vector<Row>> read_rows_of_batch(const Batch& batch, Decode decode) {
  std::vector<Row> rows;
  rows.reserve(static_cast<std::size_t>(batch.num_rows()));
  // The columns are examined just through the row decoder, so a batch without rows gives an empty
  // vector whatever its schema looks like.
  for (std::int64_t i = 0; i < batch.num_rows(); ++i) {
    // Returns at the first bad row and drops the rows decoded so far; a caller gets the full batch
    // or an error, not a prefix.
    CORVANE_ASSIGN_OR_RETURN(auto decoded, decode(batch, i));
    rows.push_back(std::move(decoded));
  }
  return rows;
}

}  // namespace storyline_rows_detail

// Each assignment returns on failure, so the order of the statements decides which column is
// reported when several are bad. The partly filled struct is discarded in that case. A new field
// needs its read placed here as well as its member in the struct, or it keeps its default value
// without any error.
Result<StorylineRunRow> decode_storyline_run_row(const arrow::RecordBatch& b, std::int64_t row) {
  StorylineRunRow out;
  CORVANE_ASSIGN_OR_RETURN(out.schema_version, batch_required_text_cell(b, "schema_version", row));
  // Structured columns are stored as text, and the reader passed last turns that text into the
  // typed record.
  CORVANE_ASSIGN_OR_RETURN(out.origin, batch_optional_record_cell<StorylineOrigin>(b, "origin", row, read_storyline_origin));
  CORVANE_ASSIGN_OR_RETURN(out.document_id, batch_required_text_cell(b, "document_id", row));
  CORVANE_ASSIGN_OR_RETURN(out.storage_ordinal, batch_required_i64_cell(b, "storage_ordinal", row));
  CORVANE_ASSIGN_OR_RETURN(out.trajectory_id_explicit, batch_required_bool_cell(b, "trajectory_id_explicit", row));
  CORVANE_ASSIGN_OR_RETURN(out.run_id, batch_optional_text_cell(b, "run_id", row));
  CORVANE_ASSIGN_OR_RETURN(out.attempt_id, batch_optional_text_cell(b, "attempt_id", row));
  CORVANE_ASSIGN_OR_RETURN(out.session_id, batch_required_text_cell(b, "session_id", row));
  CORVANE_ASSIGN_OR_RETURN(out.agent_id, batch_required_text_cell(b, "agent_id", row));
  CORVANE_ASSIGN_OR_RETURN(out.agent_name, batch_optional_text_cell(b, "agent_name", row));
  CORVANE_ASSIGN_OR_RETURN(out.agent_version, batch_optional_text_cell(b, "agent_version", row));
  CORVANE_ASSIGN_OR_RETURN(out.agent_model_name, batch_optional_text_cell(b, "agent_model_name", row));
  CORVANE_ASSIGN_OR_RETURN(out.agent_tool_definitions, batch_optional_json_cell(b, "agent_tool_definitions", row));
  CORVANE_ASSIGN_OR_RETURN(out.agent_extra, batch_optional_json_cell(b, "agent_extra", row));
  CORVANE_ASSIGN_OR_RETURN(out.parent, batch_optional_record_cell<StoryLink>(b, "parent", row, read_story_link));
  // The lambda fixes the template argument of decode_text, so it can serve as the reader for a
  // plain list of strings.
  CORVANE_ASSIGN_OR_RETURN(out.child_session_ids,
                           batch_optional_record_cell<std::vector<std::string>>(
                               b, "child_session_ids", row,
                               [](std::string_view t) { return json::decode_text<std::vector<std::string>>(t); }));
  CORVANE_ASSIGN_OR_RETURN(out.notes, batch_optional_text_cell(b, "notes", row));
  CORVANE_ASSIGN_OR_RETURN(out.final_metrics, batch_optional_json_cell(b, "final_metrics", row));
  CORVANE_ASSIGN_OR_RETURN(out.continued_trajectory_ref, batch_optional_text_cell(b, "continued_trajectory_ref", row));
  CORVANE_ASSIGN_OR_RETURN(out.extra, batch_optional_json_cell(b, "extra", row));
  CORVANE_ASSIGN_OR_RETURN(out.meta, batch_optional_column_json_cell(b, "meta", row));
  CORVANE_ASSIGN_OR_RETURN(out.unknown_fields, batch_optional_record_cell<StorylineUnknownFields>(
                                                   b, "unknown_fields", row, read_storyline_unknown_fields, true));
  CORVANE_ASSIGN_OR_RETURN(out.unknown_key_counts,
                           batch_optional_record_cell<UnknownKeyCounts>(
                               b, "unknown_key_counts", row,
                               [](std::string_view t) { return json::decode_text<UnknownKeyCounts>(t); }, true));
  CORVANE_ASSIGN_OR_RETURN(out.task, batch_optional_record_cell<StorylineTask>(b, "task", row, read_storyline_task, true));
  CORVANE_ASSIGN_OR_RETURN(out.started_at, batch_timestamp_cell(b, "started_at", row));
  CORVANE_ASSIGN_OR_RETURN(out.finished_at, batch_timestamp_cell(b, "finished_at", row));
  CORVANE_ASSIGN_OR_RETURN(out.prompt,
                           batch_optional_record_cell<StorylinePrompt>(b, "prompt", row, read_storyline_prompt, true));
  return out;
}

// Follows the same stop-at-first-error pattern as the run decoder. Most cells map straight to a
// member, but message and reasoning_effort go through the layout helpers above.
Result<StorylineStepRow> decode_storyline_step_row(const arrow::RecordBatch& b, std::int64_t row) {
  StorylineStepRow out;
  CORVANE_ASSIGN_OR_RETURN(out.document_id, batch_required_text_cell(b, "document_id", row));
  CORVANE_ASSIGN_OR_RETURN(out.run_id, batch_optional_text_cell(b, "run_id", row));
  CORVANE_ASSIGN_OR_RETURN(out.session_id, batch_required_text_cell(b, "session_id", row));
  CORVANE_ASSIGN_OR_RETURN(out.step_id, batch_required_i64_cell(b, "step_id", row));
  CORVANE_ASSIGN_OR_RETURN(out.turn_ordinal, batch_required_i64_cell(b, "turn_ordinal", row));
  CORVANE_ASSIGN_OR_RETURN(out.kind, batch_optional_text_cell(b, "kind", row));
  // Required although kind is optional, so code that needs a kind for each step can rely on this
  // member.
  CORVANE_ASSIGN_OR_RETURN(out.effective_kind, batch_required_text_cell(b, "effective_kind", row));
  CORVANE_ASSIGN_OR_RETURN(out.timestamp, batch_timestamp_cell(b, "timestamp", row));
  CORVANE_ASSIGN_OR_RETURN(out.source, batch_required_text_cell(b, "source", row));
  CORVANE_ASSIGN_OR_RETURN(out.message, storyline_rows_detail::read_step_message(b, row));
  CORVANE_ASSIGN_OR_RETURN(out.reasoning_content, batch_optional_text_cell(b, "reasoning_content", row));
  CORVANE_ASSIGN_OR_RETURN(out.reasoning_effort, storyline_rows_detail::read_step_reasoning_effort(b, row));
  CORVANE_ASSIGN_OR_RETURN(out.metrics, batch_optional_json_cell(b, "metrics", row));
  CORVANE_ASSIGN_OR_RETURN(out.model_name, batch_optional_text_cell(b, "model_name", row));
  CORVANE_ASSIGN_OR_RETURN(out.llm_call_count, batch_optional_i64_cell(b, "llm_call_count", row));
  CORVANE_ASSIGN_OR_RETURN(out.is_copied_context, batch_optional_bool_cell(b, "is_copied_context", row));
  CORVANE_ASSIGN_OR_RETURN(out.latency, batch_optional_i64_cell(b, "latency", row));
  CORVANE_ASSIGN_OR_RETURN(out.ttft, batch_optional_i64_cell(b, "ttft", row));
  // Both flags are taken as stored and are not derived from the observation cell read below.
  CORVANE_ASSIGN_OR_RETURN(out.had_tool_calls, batch_required_bool_cell(b, "had_tool_calls", row));
  CORVANE_ASSIGN_OR_RETURN(out.had_observation, batch_required_bool_cell(b, "had_observation", row));
  CORVANE_ASSIGN_OR_RETURN(out.observation, batch_optional_json_cell(b, "observation", row));
  CORVANE_ASSIGN_OR_RETURN(out.extra, batch_optional_json_cell(b, "extra", row));
  CORVANE_ASSIGN_OR_RETURN(out.env, batch_optional_record_cell<StorylineEnv>(b, "env", row, read_storyline_env, true));
  CORVANE_ASSIGN_OR_RETURN(out.finished_at, batch_timestamp_cell(b, "finished_at", row));
  CORVANE_ASSIGN_OR_RETURN(out.prompt,
                           batch_optional_record_cell<StorylinePrompt>(b, "prompt", row, read_storyline_prompt, true));
  return out;
}

// Reads the key columns first, so a damaged row is reported by its identity columns before its
// payload.
Result<StorylineToolCallRow> decode_storyline_tool_call_row(const arrow::RecordBatch& b, std::int64_t row) {
  StorylineToolCallRow out;
  CORVANE_ASSIGN_OR_RETURN(out.document_id, batch_required_text_cell(b, "document_id", row));
  CORVANE_ASSIGN_OR_RETURN(out.run_id, batch_optional_text_cell(b, "run_id", row));
  CORVANE_ASSIGN_OR_RETURN(out.session_id, batch_required_text_cell(b, "session_id", row));
  CORVANE_ASSIGN_OR_RETURN(out.step_id, batch_required_i64_cell(b, "step_id", row));
  CORVANE_ASSIGN_OR_RETURN(out.call_index, batch_required_i64_cell(b, "call_index", row));
  CORVANE_ASSIGN_OR_RETURN(out.tool_call_id, batch_required_text_cell(b, "tool_call_id", row));
  CORVANE_ASSIGN_OR_RETURN(out.function_name, batch_required_text_cell(b, "function_name", row));
  CORVANE_ASSIGN_OR_RETURN(out.arguments, batch_required_json_cell(b, "arguments", row));
  CORVANE_ASSIGN_OR_RETURN(out.result, batch_optional_json_cell(b, "result", row));
  // Required, while the singular result above may be absent: a row with no result decodes, but one
  // without results fails.
  CORVANE_ASSIGN_OR_RETURN(out.results, batch_required_json_cell(b, "results", row));
  CORVANE_ASSIGN_OR_RETURN(out.duration, batch_optional_i64_cell(b, "duration", row));
  CORVANE_ASSIGN_OR_RETURN(out.extra, batch_optional_json_cell(b, "extra", row));
  CORVANE_ASSIGN_OR_RETURN(out.kind, batch_optional_column_text_cell(b, "kind", row));
  CORVANE_ASSIGN_OR_RETURN(out.response, batch_optional_record_cell<StorylineToolResponse>(
                                             b, "response", row, read_storyline_tool_response, true));
  return out;
}

// Row order is kept, so element i of the vector is row i of the batch. The same holds for the two
// readers below.
Result<std::vector<StorylineRunRow>> read_storyline_runs_batch(const arrow::RecordBatch& batch) {
  return storyline_rows_detail::read_rows_of_batch<StorylineRunRow>(batch, decode_storyline_run_row);
}

Result<std::vector<StorylineStepRow>> read_storyline_steps_batch(const arrow::RecordBatch& batch) {
  return storyline_rows_detail::read_rows_of_batch<StorylineStepRow>(batch, decode_storyline_step_row);
}

Result<std::vector<StorylineToolCallRow>> read_storyline_tool_calls_batch(const arrow::RecordBatch& batch) {
  return storyline_rows_detail::read_rows_of_batch<StorylineToolCallRow>(batch, decode_storyline_tool_call_row);
}

}  // namespace corvane::tessaly
