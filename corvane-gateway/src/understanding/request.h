// Understanding of provider request bodies (chat completions, Anthropic
// messages, Responses, Gemini) as canonical LLM requests. Lenient: only a body
// that is not JSON, or not a JSON object, fails. Pure and thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "corvane-base/src/error.h"
#include "corvane-base/src/json/value.h"
#include "corvane-tessaly/src/formats/llm/llm_model.h"

namespace corvane::gateway {

// The canonical request of `body` read as `protocol`; the error "LLM request
// must be a JSON object" when the body is not an object.
Result<tessaly::LlmRequestEventPayload> understand_llm_request(tessaly::LlmProtocol protocol,
                                                               const json::Value& body);

struct ParsedLlmRequest {
  json::Value body;                                              // the parsed body
  std::shared_ptr<const tessaly::LlmRequestEventPayload> payload;  // shared with the capture
};
// Parses `bytes` ("parse LLM request" over the parser's error) and understands them.
Result<ParsedLlmRequest> parse_llm_request(tessaly::LlmProtocol protocol, std::string_view bytes);

// Building blocks, exposed for the renderers' tests and the tool readers.
tessaly::LlmGenerationParams read_generation_params(const json::Value& object);
std::optional<tessaly::LlmToolDefinition> read_tool_definition(const json::Value& tool);
std::optional<tessaly::LlmToolDefinition> read_gemini_function_declaration(const json::Value& declaration);

}  // namespace corvane::gateway
