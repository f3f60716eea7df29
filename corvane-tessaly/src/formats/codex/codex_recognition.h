// Recognition of Codex rollout files by content and by name. Pure functions;
// thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include "corvane-base/src/json/value.h"
#include "corvane-tessaly/src/formats/format_recognition.h"

namespace corvane::tessaly {

// A JSON object with a `timestamp` and a `payload` member and a `type` of
// "session_meta", "response_item" or "event_msg".
bool is_codex_rollout_record(const json::Value& value);

// by_content when the whole text (or its first array element) or one of its
// first 32 non-blank lines is a Codex rollout record; else by_name when the
// file name, in ASCII lower case, is "rollout-*.jsonl"; else not_recognized.
// Never fails.
FormatRecognition recognize_codex_rollout(std::optional<std::string_view> path, std::string_view content);

}  // namespace corvane::tessaly
