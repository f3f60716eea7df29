// Rendering of a canonical request in the protocol of the upstream a
// translated call goes to: chat completions for messages and Responses
// clients (conversions 1, 2), Gemini for conversions 3 to 5. Pure apart from
// the reasoning cache, which is thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "corvane-base/src/error.h"
#include "corvane-base/src/json/value.h"
#include "corvane-gateway/src/conversion/semantic/response_render.h"
#include "corvane-gateway/src/gateway/reasoning.h"
#include "corvane-tessaly/src/formats/llm/llm_model.h"

namespace corvane::gateway {

// The upstream body for `conversion`; "passthrough requests have no renderer"
// for code 0. `cache` (may be null) restores reasoning for Responses clients.
Result<std::string> render_llm_request(UpstreamConversion conversion, const tessaly::LlmRequestEventPayload& payload,
                                       std::string_view model, ReasoningCache* cache);

// Whether `model` takes explicit prompt-cache breakpoints (gpt-5.6 and later).
bool prompt_cache_breakpoint_gate(std::string_view model);

// Steps of the chat rendering, exposed for tests.
void render_chat_message(const tessaly::LlmMessage& message, tessaly::LlmProtocol input_format, bool gate,
                         json::Array& out);
json::Value render_chat_tool_result_content(const json::Value& content, const std::optional<json::Value>& cache_control,
                                            tessaly::LlmProtocol input_format, bool gate);

}  // namespace corvane::gateway
