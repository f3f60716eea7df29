// Understanding of complete provider response bodies as canonical LLM
// responses, and the summary record of a streamed response known only by its
// text and counts. Pure and thread-safe.
#pragma once

#include <string_view>

#include "corvane-base/src/error.h"
#include "corvane-base/src/json/value.h"
#include "corvane-gateway/src/sink/token_usage.h"
#include "corvane-tessaly/src/formats/llm/llm_model.h"

namespace corvane::gateway {

// The canonical response of `body` read as `protocol`; the error "LLM response
// must be a JSON object" when it is not an object.
Result<tessaly::LlmResponseEventPayload> understand_llm_response(tessaly::LlmProtocol protocol,
                                                                 const json::Value& body);

// A streamed response of which only the visible text and counts are known.
tessaly::LlmResponseEventPayload summarize_streamed_response(tessaly::LlmProtocol protocol, std::string_view model,
                                                             std::string_view visible_text, const TokenUsage& counts);

}  // namespace corvane::gateway
