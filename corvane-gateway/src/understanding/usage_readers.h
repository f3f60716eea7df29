// Readers of the token counts that every provider reports under its own
// names (chat completions, messages, Responses, Gemini), all accepted at once.
//
// All functions are pure and thread-safe; none fails.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "corvane-base/src/json/value.h"
#include "corvane-gateway/src/sink/token_usage.h"
#include "corvane-tessaly/src/formats/llm/llm_model.h"

namespace corvane::gateway {

// The value of the first listed key of `object` that holds an unsigned
// integer; 0 when none does (or `object` is not an object).
std::uint64_t first_u64_field(const json::Value* object, std::initializer_list<std::string_view> keys);

// The canonical usage of a usage object; absent exactly when `usage` is null
// (no usage object given). Totals never fall below input + output (saturating).
std::optional<tessaly::LlmUsage> llm_usage_from_json(const json::Value* usage);

// The capture usage of one response body or stream event: read from its
// "usage", "Usage" or "usageMetadata" member (the first present); all zero
// when it has none.
TokenUsage token_usage_from_json(const json::Value& value);

// The usage summed over the "data:" events of a captured SSE body (an event's
// "message" member counts too). Sums saturate instead of wrapping.
TokenUsage token_usage_from_sse_body(std::string_view body);

}  // namespace corvane::gateway
