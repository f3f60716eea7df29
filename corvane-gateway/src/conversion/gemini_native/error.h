// Translation of a Gemini error body into the neutral chat-completions error
// shape {"error": {"code", "message", "param", "type"}}. Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "corvane-base/src/error.h"

namespace corvane::gateway {

// The neutral error body (compact JSON), or the parse error under the context
// "parse Gemini error" when `body` is not JSON.
Result<std::string> translate_gemini_error(std::string_view body);

}  // namespace corvane::gateway
