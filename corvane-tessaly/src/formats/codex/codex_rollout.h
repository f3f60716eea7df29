// The Codex rollout reader: one rollout JSON Lines file (a coding agent's
// session log of {timestamp, type, payload} lines) becomes exactly one
// Storyline document, with every line or content part that has no place in
// it kept as an unknown field of source "codex". Decode-only.
//
// All functions are pure over their arguments (the decoder reads its line
// source to the end); thread-safe on distinct arguments.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-base/src/json/value.h"
#include "corvane-tessaly/src/formats/codecs/storyline_sink.h"
#include "corvane-tessaly/src/formats/input_issue.h"
#include "corvane-tessaly/src/formats/peripheral/line_source.h"
#include "corvane-tessaly/src/formats/storyline/storyline_document.h"

namespace corvane::tessaly {

// Text of one content item: a string itself (even empty); an object's `text`
// when a string, else its `content` when a string; otherwise none.
std::optional<std::string> content_item_text(const json::Value& item);

// Text of a content value: a non-empty string; an array's item texts joined
// without separator (none when no item has text); an object's non-empty
// `text`, else the content text of its `content`; otherwise none.
std::optional<std::string> codex_content_text(const json::Value* content);

// The content text of the payload's `content`, else its string `text`.
std::optional<std::string> codex_message_text(const json::Value& payload);

// Merges text into a turn's `msg`: absent or empty text changes nothing; a
// non-empty string msg gets "\n" + text; anything else becomes the text.
void codex_append_message_text(StorylineTurn& turn, const std::optional<std::string>& text);

// True when, at any depth, a token-count member holds a positive number.
bool has_positive_token_count(const json::Value& value);

// Nulls removed recursively; arrays/objects left empty are removed; null
// gives none.
std::optional<json::Value> prune_json_nulls(const json::Value& value);

// The file stem of a "/"-separated path (final component without its last
// extension); the whole path when there is none.
std::string path_file_stem_text(std::string_view path);

// Decodes a whole rollout; returns exactly one document or the first failure.
// Locations of line failures are "line {n}" (1-based, blank lines counted).
// An unfinished last line (see for_each_jsonl_object) is skipped and
// reported to `warnings`.
std::expected<std::vector<StorylineDocument>, InputIssue> decode_codex_rollout(const LineSource& lines,
                                                                               std::string_view source_path,
                                                                               const InputWarningSink& warnings = {});

// The codec form: decodes `bytes` (source path `source_path`, "\\" becomes
// "/") and hands the document to `sink`; returns the number handed over.
Result<std::size_t> decode_codex_rollout_bytes(std::string_view bytes, std::string_view source_path,
                                               const StorylineSink& sink, const InputWarningSink& warnings = {});

}  // namespace corvane::tessaly
