// The gate every ACTF document passes on its way in: parsing from text with
// its two normalisations, the structural validation with its exact messages,
// and the shape test used when sniffing content.
//
// Pure functions; thread-safe on distinct arguments.
#pragma once

#include <expected>
#include <string_view>

#include "corvane-base/src/json/value.h"
#include "corvane-tessaly/src/formats/actf/actf_records.h"
#include "corvane-tessaly/src/formats/format_recognition.h"
#include "corvane-tessaly/src/formats/input_issue.h"

namespace corvane::tessaly {

// Checks the task level, then each attempt in ascending key order; the first
// failure is returned. Failures inside a trajectory carry the location
// "attempts.{key}.trajectory"; the schema check is the only one of kind
// unsupported.
IssueStatus validate_actf_document(const ActfDocument& document);

// true -> "true", false -> null, a number -> its decimal text; others kept.
void normalize_actf_solved_at(json::Value& solved_at);

// Where a step has both `tools` and assistant `tool_calls` and they differ,
// the assistant's list becomes a copy of `tools`.
void actf_prefer_step_tools(ActfDocument& document);

// Non-finite number words become null, then the text is read (a key given
// twice in any object, attempt keys included, is refused), normalised and
// validated. Parse failures are invalid issues without location.
std::expected<ActfDocument, InputIssue> parse_actf_document(std::string_view text);
// Only the first step: non-finite number words become null and the text is
// parsed, duplicate keys refused.
std::expected<json::Value, InputIssue> parse_actf_json(std::string_view text);
// The same from a parsed value (taken over): read, normalised, validated.
std::expected<ActfDocument, InputIssue> parse_actf_document_value(json::Value value);

// "task_id" present, "attempts" a non-empty object, and every attempt's
// trajectory (other than null or {}) of an ACTF shape.
bool looks_like_actf_document(const json::Value& value);

// The ACTF content sniff: by content (whole text, first 32 non-blank lines,
// or the quoted-key test), else by name for "*.actf.json", else nothing.
FormatRecognition actf_sniff(std::string_view bytes, std::optional<std::string_view> path);

}  // namespace corvane::tessaly
