// Moving large Storyline content out of cells. Every writer decides, cell by
// cell or JSON member by member, whether content stays inline or becomes a
// pending content object whose descriptor takes its place; texts that merely
// look like descriptors are moved out too (or refused inside JSON values), so
// that a cell beginning with the marker is always a valid descriptor.
//
// The publish calls, with one pending set for the whole publication:
//   1. externalize_unknown_field_values on each document's unknown fields
//      (before the runs rows are encoded), then
//   2. externalize_storyline_content_batches on the built batches of runs,
//      steps and tool_calls, in that order,
// and hands the pending set to persist_storyline_content_objects
// (content_persistence.h) before writing any table.
//
// Synchronous; works on one write's values. The batch writers make the
// content objects of a batch on several threads of the blocking pool
// (parallel_for) and take them into the pending set in row order, so the
// rewritten batch, the pending set and the first error are those of one
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-arrow/src/batch/record_batch.h"
#include "corvane-base/src/error.h"
#include "corvane-base/src/json/value.h"
#include "corvane-tessaly/src/formats/unknown_fields.h"
#include "corvane-tessaly/src/store/content/content_objects.h"
#include "corvane-tessaly/src/store/storyline/table_schemas.h"

namespace corvane::tessaly {

// Cell text of a JSON-valued text cell holding `value`: its compact JSON when
// shorter than the threshold and not a marker-like string, a descriptor
// string's own text, else the descriptor of the JSON text moved out as Json.
Result<std::string> serialize_storyline_content_json_cell(const json::Value& value,
                                                          const StorylineContentSettings& settings,
                                                          PendingContentObjects& pending);

// Cell text of a plain text cell: a valid descriptor or a short text without
// the marker stays; anything else moves out as Text.
Result<std::string> serialize_storyline_content_text_cell(std::string_view text,
                                                          const StorylineContentSettings& settings,
                                                          PendingContentObjects& pending);

// `batch` (of table `table`) with its content columns rewritten: large
// members of JSON columns and large or marker-like text cells moved out.
// Same schema and rows. Failures: "decode native Storyline JSON column '{}'",
// "encode native Storyline JSON column '{}'", "encode native Storyline JSONB
// column", "Storyline content column '{}' is not Utf8", "externalize
// Storyline content batch", and the object and descriptor errors.
Result<arrow::RecordBatch> externalize_storyline_content_batch(const arrow::RecordBatch& batch,
                                                               StorylineTableKind table,
                                                               const StorylineContentSettings& settings,
                                                               PendingContentObjects& pending);
Result<std::vector<arrow::RecordBatch>> externalize_storyline_content_batches(
    const std::vector<arrow::RecordBatch>& batches, StorylineTableKind table, const StorylineContentSettings& settings,
    PendingContentObjects& pending);

// Replaces, outside in, every member (array element or object member value)
// of `value` whose compact JSON reaches the threshold by a descriptor
// string; the value itself is never replaced. A member string that begins
// with the marker but does not parse fails with the parse error.
Status externalize_nested_json_values(json::Value& value, const StorylineContentSettings& settings,
                                      PendingContentObjects& pending);

// Replaces every unknown-field value whose JSON reaches the threshold, or
// that is a string beginning with the marker, by a descriptor string.
Status externalize_unknown_field_values(StorylineUnknownFields& fields, const StorylineContentSettings& settings,
                                        PendingContentObjects& pending);

// The cells of a Utf8 or Lance JSON column as JSON texts (nulls absent);
// other types fail with "Storyline JSON column '{}' is neither Utf8 nor Lance JSONB".
Result<std::vector<std::optional<std::string>>> decode_storyline_json_column(const arrow::Array& column,
                                                                             std::string_view name);

// A Lance JSON column from JSON texts (nulls stay null).
Result<arrow::Array> encode_storyline_json_column(const std::vector<std::optional<std::string>>& texts);

}  // namespace corvane::tessaly
