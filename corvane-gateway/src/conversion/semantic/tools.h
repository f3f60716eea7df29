// Conversions shared by the request renderers and the response readers: tool
// definitions as provider tools, and one provider candidate as a canonical
// candidate. Pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "corvane-base/src/json/value.h"
#include "corvane-tessaly/src/formats/llm/llm_model.h"

namespace corvane::gateway {

// A Gemini function declaration (parameters rewritten to Gemini's schema
// subset), or nothing for a tool whose kind is not "function".
std::optional<json::Value> gemini_function_declaration(const tessaly::LlmToolDefinition& tool);
// A chat-completions tool, or nothing for a tool whose kind is not "function".
std::optional<json::Value> chat_tool_definition(const tessaly::LlmToolDefinition& tool);

// One element of "choices" at `position`.
tessaly::LlmCandidate chat_choice_to_candidate(std::uint64_t position, const json::Value& choice);
// One element of "candidates" at `position`; id-less tool calls are named
// "call_{response_id}_{index}_{part position}".
tessaly::LlmCandidate gemini_candidate_to_candidate(std::uint64_t position, const json::Value& candidate,
                                                    std::string_view response_id);

}  // namespace corvane::gateway
