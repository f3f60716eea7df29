// Per-item rules that importers apply when they turn exchange-format records
// into canonical records: Codex rollout recognition, AgenticMD blocks as
// turns, ATIF tool calls and subagents, tool calls among content items, ACTF
// attempt pointers and the Storyline identities of new canonical events.
// Each is a pure function of its input; thread-safe.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-base/src/json/value.h"
#include "corvane-tessaly/src/formats/atif/atif_records.h"
#include "corvane-tessaly/src/formats/event_record.h"
#include "corvane-tessaly/src/formats/format_recognition.h"
#include "corvane-tessaly/src/formats/input_issue.h"
#include "corvane-tessaly/src/formats/storyline/control_records.h"
#include "corvane-tessaly/src/formats/storyline/storyline_document.h"

namespace corvane::tessaly {

// A JSON object with a `timestamp` and a `payload` member and a `type` of
// "session_meta", "response_item" or "event_msg".
bool is_codex_rollout_record(const json::Value& value);

// by_content when the whole text (or its first array element) or one of its
// first 32 non-blank lines is a Codex rollout record; else by_name when the
// file name, in ASCII lower case, is "rollout-*.jsonl"; else not_recognized.
// Never fails.
FormatRecognition recognize_codex_rollout(std::optional<std::string_view> path, std::string_view content);

// The turn a block describes: its header's `storyline` object with `msg` set
// to the body (parsed as JSON when `message_encoding` is "json"). Failures
// carry the location "block[{index}].storyline" or "block[{index}].body".
std::expected<StorylineTurn, InputIssue> agenticmd_block_to_turn(const MarkdownBlock& block, std::size_t index);

// tcid, fn, args, result and extra from the ATIF call; duration_ms from
// `extra.duration_ms` when that is an integer fitting i64.
StorylineToolCall atif_tool_call_to_storyline(const AtifToolCall& call);

// The `trajectory_id` of each embedded trajectory, in order. Fails with
// "embedded ATIF subagent requires trajectory_id" when one is missing or empty.
Result<std::vector<std::string>> atif_subagent_ids(const std::vector<AtifTrajectory>& subagents);

// The first element of type "toolCall" whose id and name are both non-empty,
// as a tool call of kind "function" (args default to {}).
std::optional<StorylineToolCall> first_tool_call_item(const json::Value& items);

// "/attempts/{escaped attempt_id or "1"}" for each document, paired with
// `start`, `start` + 1, ...
std::vector<std::pair<std::string, std::size_t>> actf_attempt_pointers(const std::vector<StorylineDocument>& documents,
                                                                       std::size_t start);

// The Storyline identity of each event; fails with "new canonical event has no
// Storyline identity" at the first event without one.
Result<std::vector<std::string>> new_event_storyline_ids(const std::vector<EventRecord>& events);

}  // namespace corvane::tessaly
