// The Claude Code session reader: one transcript JSON Lines file becomes
// exactly one Storyline document (session and agent identity, the parent link
// of a subagent, user turns and runs of assistant output with text,
// reasoning and tool calls with their results); lines and content blocks with
// no place in it are kept as unknown fields of source "claude-code".
// Decode-only.
//
// Pure functions over their arguments; thread-safe on distinct arguments.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <tuple>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-base/src/json/value.h"
#include "corvane-tessaly/src/formats/codecs/storyline_sink.h"
#include "corvane-tessaly/src/formats/format_recognition.h"
#include "corvane-tessaly/src/formats/input_issue.h"
#include "corvane-tessaly/src/formats/peripheral/line_source.h"
#include "corvane-tessaly/src/formats/storyline/storyline_document.h"

namespace corvane::tessaly {

// `type` is "user", "assistant" or "system", the object has `sessionId` or
// `uuid`, and it has no `step_id`.
bool is_claude_code_session_line(const json::Value& line);

// by_content when the whole text (or its first array element) or one of the
// first 32 non-blank lines is a session line; else not_recognized. The path
// is not consulted. Never fails.
FormatRecognition claude_code_sniff(std::string_view bytes);

// For a content array: the non-empty texts of the blocks of `block_type`,
// concatenated. A "text" block's text is `text`; a "thinking" block's is
// `thinking`, else `text`. None when no block gives text.
std::optional<std::string> content_blocks_text(const json::Value& content, std::string_view block_type);

// A non-empty string content itself; an array's "text" blocks; else none.
std::optional<std::string> claude_content_text(const json::Value& content);

// (id, name, input) of each "tool_use" block, in order: id "" when not a
// string, name "tool" when not a string, input null when absent.
std::vector<std::tuple<std::string, std::string, json::Value>> claude_tool_use_blocks(const json::Value& content);
// (tool_use_id, content) of each "tool_result" block, in order.
std::vector<std::pair<std::string, json::Value>> claude_tool_result_blocks(const json::Value& content);

// Decodes a whole transcript; exactly one document or the first failure.
// Line failures carry the location "line {n}" (1-based, blank lines counted).
// Every member of a user or assistant line other than its message content
// is kept as an unknown field at /events/{n}/{member} (members of `message`
// under /events/{n}/message/). An unfinished last line (see
// for_each_jsonl_object) is skipped and reported to `warnings`.
std::expected<std::vector<StorylineDocument>, InputIssue> decode_claude_code_session(
    const LineSource& lines, std::string_view source_path, const InputWarningSink& warnings = {});

// The codec form over bytes held in memory; returns the number of documents
// handed to `sink`.
Result<std::size_t> decode_claude_code_bytes(std::string_view bytes, std::string_view source_path,
                                             const StorylineSink& sink, const InputWarningSink& warnings = {});

}  // namespace corvane::tessaly
