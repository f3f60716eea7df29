// Readers of provider messages and content blocks (chat completions, Anthropic
// messages, Responses, Gemini) into the canonical LLM model. They never fail:
// a member of the wrong JSON kind counts as absent, and a block that cannot be
// read yields no part. Arguments are borrowed; results are owned. Pure and
// thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/json/value.h"
#include "corvane-tessaly/src/formats/llm/llm_model.h"

namespace corvane::gateway {

using tessaly::LlmContentPart;
using tessaly::LlmMessage;

// Appends zero or one message read from a provider message object.
void read_message(const json::Value& message, std::vector<LlmMessage>& out);
// One content block, or nothing.
std::optional<LlmContentPart> read_content_part(const json::Value& block);
// A content value of any shape (string, array of blocks, one block).
std::vector<LlmContentPart> content_to_parts(const json::Value& value);
// A tool call (chat tool call, tool_use block, Responses function_call item).
tessaly::LlmToolCallPart read_tool_call(const json::Value& call);
// The text of a value: non-empty strings, arrays joined with "\n", objects by
// their text or content member.
std::optional<std::string> value_to_text(const json::Value& value);
// Gemini parts.
std::vector<LlmContentPart> read_gemini_parts(const json::Value& parts);
std::optional<LlmContentPart> read_gemini_part(const json::Value& part);
// Moves collected assistant parts (when any) into one new assistant message.
void flush_pending_assistant(std::vector<LlmContentPart>& pending, std::vector<LlmMessage>& out);
// Member `key` as text, or the empty text.
std::string string_field_or_empty(const json::Value& object, std::string_view key);

}  // namespace corvane::gateway
