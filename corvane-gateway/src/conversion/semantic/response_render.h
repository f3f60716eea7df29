// Rendering of a canonical LLM response as the complete reply body of each
// client protocol, and the small mappers shared with the stream renderers.
// Pure and thread-safe (the renderers read the clock for ids and times).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane-base/src/error.h"
#include "corvane-base/src/json/value.h"
#include "corvane-gateway/src/sink/token_usage.h"
#include "corvane-tessaly/src/formats/llm/llm_model.h"

namespace corvane::gateway {

// Which translation a Gateway call needs (client protocol -> upstream protocol).
enum class UpstreamConversion : std::uint8_t {
  none = 0,                 // the upstream speaks the client's protocol
  messages_to_chat = 1,     // messages client, chat-completions upstream
  responses_to_chat = 2,    // Responses client, chat-completions upstream
  chat_to_gemini = 3,       // chat-completions client, Gemini upstream
  messages_to_gemini = 4,   // messages client, Gemini upstream
  responses_to_gemini = 5,  // Responses client, Gemini upstream
};

std::string chat_finish_reason(const std::optional<std::string>& reason, bool has_tool_call);
std::string anthropic_stop_reason(const std::optional<std::string>& reason, bool has_tool_use);
std::string gemini_finish_reason(const std::optional<std::string>& reason);

json::Value render_chat_usage(const TokenUsage& usage);
TokenUsage token_usage_of(const tessaly::LlmUsage& usage);

std::string candidate_text(const tessaly::LlmCandidate& candidate);
std::string candidate_reasoning_text(const tessaly::LlmCandidate& candidate);
bool candidate_has_tool_call(const tessaly::LlmCandidate& candidate);
json::Array candidate_chat_tool_calls(const tessaly::LlmCandidate& candidate, std::string_view response_id);
std::optional<json::Value> anthropic_content_block(const tessaly::LlmContentPart& part);
std::optional<json::Value> gemini_response_part(const tessaly::LlmContentPart& part);
json::Value render_chat_choice(const tessaly::LlmCandidate& candidate, std::string_view response_id);
json::Value render_gemini_candidate(const tessaly::LlmCandidate& candidate);

// Removes null members of objects, recursively through object members only
// (arrays and everything inside them are left alone).
void strip_null_members(json::Value& value);

// The first 24 ASCII letters and digits of `id`, in order.
std::string alnum_prefix24(std::string_view id);
// Compact JSON text of tool arguments.
std::string arguments_text(const json::Value& arguments);

// The complete reply body for `protocol`; "cannot render an unknown LLM
// response protocol" for unknown. `model` is the model reported to the client.
Result<std::string> render_llm_response(const tessaly::LlmResponse& response, tessaly::LlmProtocol protocol,
                                        std::string_view model);

// Current Unix time in milliseconds (the clock the renderers read).
std::int64_t unix_time_ms();

}  // namespace corvane::gateway
