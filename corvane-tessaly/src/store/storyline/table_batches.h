// Record batches of the Storyline `runs`, `steps` and `tool_calls` tables
// built from their row records, in the stored layout of table_schemas.h.
//
// Cells are encoded inline: JSON-valued Utf8 columns hold the compact JSON
// text of the row's value, text columns the text itself, Lance JSON columns
// the binary JSON cell of the value. Moving large cells into a shared content
// store is not done here. The step message and reasoning effort become a kind
// word plus the value's JSON text; a tool call without results stores "[]".
//
// The batches read back with read_storyline_{runs,steps,tool_calls}_batch
// (store/storyline/storyline_rows.h) into equal rows, except that timestamps
// come back with their RFC 3339 text as raw form.
//
// Each builder returns one batch with one row per input row, in input order,
// or the first error with the context "build runs Lance batch", "build steps
// Lance batch" or "build tool_calls Lance batch". Allocation failures surface
// as exceptions (see encode_storyline_batch_guarded in import_chunks.h).
// Pure; thread safe on distinct arguments.
#pragma once

#include <span>

#include "corvane-arrow/src/batch/record_batch.h"
#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/store/storyline/storyline_rows.h"

namespace corvane::tessaly {

Result<arrow::RecordBatch> build_runs_lance_batch(std::span<const StorylineRunRow> rows);
Result<arrow::RecordBatch> build_steps_lance_batch(std::span<const StorylineStepRow> rows);
Result<arrow::RecordBatch> build_tool_calls_lance_batch(std::span<const StorylineToolCallRow> rows);

// The kind word of a step message: "null", "text" (string), "parts" (array)
// or "json" (boolean, number, object).
std::string_view storyline_message_kind(const json::Value& message);
// The kind word of a reasoning effort: "null", "text" (string), "number" or
// "json" (boolean, array, object).
std::string_view storyline_reasoning_effort_kind(const json::Value& effort);

}  // namespace corvane::tessaly
