// Flattening of a Storyline document into the rows of the `runs`, `steps`
// and `tool_calls` tables, and the rebuilding of a document from its rows
// with the consistency checks that guard the stored tables.
//
// A row group is one runs row with the steps rows and tool-call rows of the
// same document. Every function is pure over caller-owned values and thread
// safe on distinct arguments; results own their data.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-base/src/json/value.h"
#include "corvane-tessaly/src/store/storyline/storyline_rows.h"
#include "corvane-tessaly/src/formats/storyline/storyline_document.h"
#include "corvane-tessaly/src/formats/unknown_fields.h"

namespace corvane::tessaly {

struct StorylineRowGroup {
  StorylineRunRow run;
  std::vector<StorylineStepRow> steps;
  std::vector<StorylineToolCallRow> tool_calls;
};

// Limits on a document's unknown fields checked while flattening.
struct StorylineRowOptions {
  std::uint64_t unknown_field_count_limit = kNoUnknownFieldLimit;
  std::uint64_t unknown_field_byte_limit = kNoUnknownFieldLimit;
};

// The rows of `doc`: validates it (its validation error unchanged), checks
// the unknown-field limits ("unknown field count {} exceeds configured limit
// {}", "unknown field byte size {} exceeds configured limit {}") and that
// `unknown_key_counts` agree with `unknown_fields` ("storyline
// unknown_key_counts do not match unknown_fields"), and refuses a tool-call id
// repeated anywhere in the document ("duplicate tool_call ({}, {})", session
// id and id). The runs row has storage ordinal 0; steps come in turn order,
// tool calls in turn order then call order, each call carrying the
// observation results of its own turn that name it.
Result<StorylineRowGroup> storyline_document_to_rows(const StorylineDocument& doc,
                                                     std::uint64_t unknown_field_count_limit,
                                                     std::uint64_t unknown_field_byte_limit);
Result<StorylineRowGroup> storyline_document_to_rows(const StorylineDocument& doc,
                                                     const StorylineRowOptions& options = {});
// The same rows, made without copying the turns' content: the turns are moved
// into the rows and, once the document passed validation, `doc.turns` is left
// empty (its other members stay, so its identity is unchanged).
Result<StorylineRowGroup> storyline_document_to_rows_taking_turns(StorylineDocument& doc,
                                                                  const StorylineRowOptions& options = {});

// The document of a row group whose rows may come in any order; fails with
// the first broken invariant (rows of another document, duplicate or
// non-contiguous step ordinals and call indexes, tool calls of a step that had
// none, results that disagree with the observation) or the rebuilt document's
// validation error. Tool calls of one step keep the order of their rows.
Result<StorylineDocument> storyline_document_from_rows(const StorylineRowGroup& group);

// The source id of one observation result: its "source_call_id" when it has
// that member, else its "tool_call_id"; only a JSON string counts.
std::optional<std::string> tool_call_source_id(const json::Value& result);
// The elements of the observation's "results" array; nullptr when the
// observation is absent, not an object or has no array there. Points into
// `observation`.
const json::Array* observation_results(const std::optional<json::Value>& observation);

}  // namespace corvane::tessaly
