// OpenAI Messages corpora: recognition, the decoding of one session's rows
// into a Storyline document, and the unknown-field collection of the rows'
// residue (every key the decoder did not use).
//
// Row pointers of unknown fields. An "openai-msg" unknown field of a row is
// stored at /session_steps/{k}/..., where k is the row's position among the
// rows of its own session in step order (counted from 0). The writer places a
// row's fields by that same position among the rows it writes for the
// session, so every field returns to the row it came from, also for corpora
// with several sessions or with rows out of step order.
//
// Pure functions over caller-owned values; thread-safe on distinct arguments.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-base/src/json/value.h"
#include "corvane-tessaly/src/formats/format_recognition.h"
#include "corvane-tessaly/src/formats/input_issue.h"
#include "corvane-tessaly/src/formats/storyline/storyline_document.h"

namespace corvane::tessaly {

inline constexpr std::string_view kOpenAiSource = "openai-msg";
inline constexpr std::string_view kOpenAiCorpusFileName = "session_steps.json";

// The six row-level outcome keys and the 27 metric keys of `env_state`, in
// their fixed order.
extern const std::array<std::string_view, 6> kOpenAiOutcomeKeys;
extern const std::array<std::string_view, 27> kOpenAiMetricKeys;

// The first record (or the value) has `session_id`, `step_id` and one of
// `messages`, `messages_json`, `response`, `response_json`; or the value has
// `session_steps`.
bool looks_like_openai_corpus(const json::Value& value);

// by_content for corpus content (whole text or one of the first 32 non-blank
// lines), else by_name when the file name is "session_steps.json" in any
// letter case, else not_recognized. Never fails.
FormatRecognition probe_openai_content(std::string_view bytes, std::optional<std::string_view> path);

// The path, or an invalid issue at location "path": "source path must be
// non-empty and relative" or "source path contains unsafe components".
std::expected<std::string, InputIssue> validate_openai_source_path(std::string_view path);

// The key's text when it is a non-empty string, else "OpenAI corpus row
// requires non-empty {key}".
std::expected<std::string, InputIssue> openai_row_required_string(const json::Value& row, std::string_view key);

// A JSON value's emptiness as the corpus rules see it (null is empty; an
// object with `text` is empty when its text is).
bool openai_value_non_empty(const json::Value& value);

// One row of a session: its position in the corpus and the row itself.
//
// Rows of one conversation repeat its messages; a reader may keep them once.
// When `shared_messages` is set, the row's `messages` member is a placeholder
// (kept for its key position) and its value is the first `shared_count`
// elements of `*shared_messages`, which the decoder copies in when it reaches
// the row. The array must outlive the decode.
struct OpenAiRow {
  std::size_t index = 0;
  json::Value row;
  std::shared_ptr<const json::Array> shared_messages = nullptr;
  std::size_t shared_count = 0;
};

// The document of one session plus each row's residue, in step order.
struct OpenAiSessionDecode {
  StorylineDocument document;
  std::vector<json::Value> residues;  // residue of the k-th row in step order
};

// Decodes the rows of one session (taken over; input order) into one document
// and the rows' residues. Errors carry the row location "rows[{index}]" or
// "rows[{index}].step_id".
Result<OpenAiSessionDecode> decode_openai_session(std::string_view session_id, std::vector<OpenAiRow> rows,
                                                  std::string_view source_path);

// Stores the residue as "openai-msg" unknown fields with `source_path` as
// source document id: `top_level` keys at the root, each row's keys under
// /session_steps/{k} (see the header comment).
Status collect_openai_unknown_fields(StorylineDocument& document, std::string_view source_path,
                                     const json::Object* top_level, const std::vector<json::Value>& residues);

}  // namespace corvane::tessaly
