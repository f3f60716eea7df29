// Conversions between ACTF task documents and Storyline documents, and the
// reader of whole ACTF inputs (one object, an array of objects, JSON Lines).
//
// Import makes one Storyline document per attempt and keeps every ACTF key it
// does not consume as an unknown field of source "actf" at its JSON Pointer;
// export puts those keys back, so import followed by export keeps them.
//
// All functions are pure over caller-owned values (the reader only reads its
// byte source) and thread-safe on distinct arguments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-base/src/json/value.h"
#include "corvane-tessaly/src/formats/actf/actf_records.h"
#include "corvane-tessaly/src/formats/common/json_stream.h"
#include "corvane-tessaly/src/formats/storyline/storyline_document.h"

namespace corvane::tessaly {

// Validates `document` and returns one Storyline document per attempt, in
// ascending attempt-key order, each carrying the unconsumed ACTF keys of the
// document level and of its own attempt. The first failure aborts the whole
// document. An attempt whose trajectory has no steps but an event log is
// converted from its session, model-change and message events.
Result<std::vector<StorylineDocument>> actf_document_to_storylines(const ActfDocument& document);

// Converts one validated document and appends its Storyline documents to
// `out`; failures are invalid-data errors and leave `out` unchanged.
Status push_actf_documents(const ActfDocument& document, std::vector<StorylineDocument>& out);

// One ACTF document held in memory (a JSON Lines line or an array element):
// decoded, checked to be followed only by white space, normalised, validated
// and converted; appends to `out`. Failures are invalid-data errors.
Status parse_actf_record(std::string_view bytes, std::vector<StorylineDocument>& out);

// One ACTF document text (sanitised, duplicate keys refused): the reserved
// `_storyline` envelope is taken off, the rest normalised, validated and
// converted, and the envelope's unknown fields are merged into the documents
// of the attempts they were exported from. Parse failures are invalid-data
// errors; validation failures keep their issue text.
Result<std::vector<StorylineDocument>> decode_actf_document_text(std::string_view text);

// Reads a whole ACTF input named `input_name` (its display path; ".jsonl" and
// ".ndjson" names are JSON Lines, otherwise the first byte decides between an
// object and an array) with each record bounded by `max_record_bytes`, and
// returns the Storyline documents of all its ACTF documents in input order.
// Errors carry the context "read ACTF input {name}"; a failing record is
// reported as "parse ACTF {position} in {name}: {error}"; an input that yields
// no document fails with "ACTF input contains no trajectories: {name}".
Result<std::vector<StorylineDocument>> read_actf_input(std::string_view input_name, ByteSource& input,
                                                       std::uint64_t max_record_bytes);

// Exports Storyline documents as one validated ACTF document: one attempt per
// document (keyed by `attempt_id`, "1" for a lone document without one), the
// task level from the first document, ACTF unknown fields restored at their
// pointers and other sources' unknown fields in the `_storyline` envelope.
// A subset of an imported document fails the validation (for instance its
// `attempts_tried` no longer matches).
Result<ActfDocument> storylines_to_actf_document(const std::vector<StorylineDocument>& documents);

// The per-record export rules, as JSON objects before decoding.
json::Value storyline_turn_to_actf_step(const StorylineDocument& document, const StorylineTurn& turn);
json::Value storyline_tool_call_to_actf(const StorylineToolCall& call);
json::Value storyline_observation_to_actf(json::Object observation);

// "%Y-%m-%d %H:%M:%S" with fractional seconds (3, 6 or 9 digits) only when
// not zero, then "+00:00".
std::string actf_export_time_text(const Timestamp& timestamp);

// Null and empty strings, arrays and objects are empty.
bool json_value_non_empty(const json::Value& value);

}  // namespace corvane::tessaly
