// ATIF files to Storyline documents and back.
//
// Decoding turns each ATIF record (one object, an array of objects or JSON
// Lines) into one Storyline document per trajectory, embedded subagent
// trajectories included (depth-first pre-order), keeping every undeclared
// member as an "atif" unknown field at its JSON Pointer inside the record.
// Encoding folds the documents' `children` graph back into nested
// `subagent_trajectories`, puts the "atif" unknown fields back where they came
// from and carries other sources' unknown fields in the `_storyline` envelope.
//
// All functions are pure over caller-owned values and thread-safe on
// distinct arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-base/src/json/value.h"
#include "corvane-tessaly/src/formats/atif/atif_records.h"
#include "corvane-tessaly/src/formats/codecs/storyline_sink.h"
#include "corvane-tessaly/src/formats/common/json_stream.h"
#include "corvane-tessaly/src/formats/format_recognition.h"
#include "corvane-tessaly/src/formats/input_issue.h"
#include "corvane-tessaly/src/formats/storyline/envelope.h"
#include "corvane-tessaly/src/formats/storyline/storyline_document.h"

namespace corvane::tessaly {

inline constexpr std::string_view kAtifWrittenSchemaVersion = "ATIF-v1.7";

// True when `value` (or the first element of a non-empty array) carries an
// "ATIF..." schema_version, both `steps` and `agent`, or the flattened step
// row keys `session_id`, `step_id` and `agent_name`.
bool looks_like_atif(const json::Value& value);

// by_content when the bytes are UTF-8 starting with '{' or '[' and the whole
// text, or one of its first 32 non-blank lines, looks like ATIF; otherwise
// not_recognized. The path is not consulted. Never fails.
FormatRecognition probe_atif_content(std::string_view bytes, std::optional<std::string_view> path = std::nullopt);

// Identity, agent, step id and tool call id checks of a decoded trajectory
// and its embedded ones; the first failure is returned (kind invalid, no
// location). Never modifies the trajectory.
IssueStatus validate_atif_trajectory(const AtifTrajectory& trajectory);

// One trajectory (without its embedded ones) as a Storyline document with an
// empty unknown-field store.
Result<StorylineDocument> atif_trajectory_to_storyline(const AtifTrajectory& trajectory,
                                                       const std::optional<std::string>& parent_identity,
                                                       const std::optional<std::string>& inherited_session);

// Converts `trajectory` (at `pointer` inside its source record) and its
// embedded trajectories, storing catch-all members as "atif" unknown fields
// under `source_document_id`; appends documents and (pointer, index)
// carriers in depth-first pre-order.
Status convert_atif_tree(const AtifTrajectory& trajectory, const std::optional<std::string>& parent_identity,
                         const std::optional<std::string>& inherited_session, std::string_view source_document_id,
                         const std::string& pointer, std::vector<StorylineDocument>& documents,
                         std::vector<CarrierBinding>& carriers);

// One parsed ATIF record (taken over) to its documents: envelope taken out,
// digest, record decode, validation, conversion, envelope merge, counts.
Result<std::vector<StorylineDocument>> decode_atif_record(json::Value record);

// Reads every record of `input` (each at most `max_record_bytes` long) and
// hands every document to `sink` in order; returns how many were handed over.
// An input without any document fails with "ATIF document cannot be empty"
// (kind unsupported).
Result<std::size_t> decode_atif_stream(std::string_view input, std::uint64_t max_record_bytes,
                                       const StorylineSink& sink);
// The same over a byte source read front to back (JSON Lines and arrays are
// read record by record).
Result<std::size_t> decode_atif_source(ByteSource& source, std::uint64_t max_record_bytes, const StorylineSink& sink);

// One document to one ATIF trajectory; `subagents` (when given) becomes its
// `subagent_trajectories`.
Result<AtifTrajectory> storyline_to_atif_trajectory(const StorylineDocument& document,
                                                    std::optional<std::vector<AtifTrajectory>> subagents);

// The ATIF JSON value of `documents`: one object for a single root
// trajectory, an array of the roots otherwise.
Result<json::Value> build_atif_document(const std::vector<StorylineDocument>& documents);

// Appends the compact, key-sorted ATIF JSON text of `documents` to `out`;
// on failure `out` is unchanged.
Status write_atif_document(const std::vector<StorylineDocument>& documents, std::string& out);

}  // namespace corvane::tessaly
