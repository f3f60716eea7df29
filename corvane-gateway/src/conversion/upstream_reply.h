// Translation of a complete (non-streamed) upstream reply of a translated
// call into the client's protocol: success bodies through the canonical
// model, error bodies into the client's error shape. Pure and thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "corvane-base/src/error.h"
#include "corvane-gateway/src/conversion/semantic/response_render.h"
#include "corvane-tessaly/src/formats/llm/llm_model.h"

namespace corvane::gateway {

struct TranslatedReply {
  std::string body;  // the client body
  std::shared_ptr<const tessaly::LlmResponseEventPayload> payload;  // the canonical reading, shared with the capture
};

// Reads the upstream reply in the upstream's protocol and renders it in the
// client's; code 0 returns the body unchanged (the payload is still read).
Result<TranslatedReply> translate_upstream_response(UpstreamConversion conversion, std::string_view body,
                                                    tessaly::LlmProtocol client_protocol, std::string_view model);

// The error body for the client: code 1 maps to the Anthropic error shape,
// codes 3 and 5 to the neutral shape, code 4 both; others unchanged.
Result<std::string> translate_upstream_error(UpstreamConversion conversion, std::string_view body,
                                             std::uint16_t status);

// {"type": "error", "error": {"type", "message"}} from any error body.
Result<std::string> map_upstream_error(std::string_view body, std::uint16_t status);

}  // namespace corvane::gateway
