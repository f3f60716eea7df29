// Rendering of a canonical request as a Gemini generateContent body. Pure and
// thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/formats/llm/llm_model.h"

namespace corvane::gateway {

// The compact JSON body. `model` only chooses the thinking form. Errors: the
// image-source refusals ("invalid image data URL", "image data URL must be
// base64", "gs:// media needs a MIME type", "native Gemini accepts data: or
// gs:// media URLs, got {}").
Result<std::string> render_gemini_request(const tessaly::LlmRequestEventPayload& payload, std::string_view model);

}  // namespace corvane::gateway
