// Token counts of one LLM call, the metrics of a streamed reply, the provider
// kinds of model routes and the cost estimate built on them.
//
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane-base/src/error.h"
#include "corvane-base/src/json/value.h"

namespace corvane::gateway {

struct TokenUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  std::uint64_t reasoning_tokens = 0;
  bool operator==(const TokenUsage&) const = default;
  bool all_zero() const { return *this == TokenUsage{}; }
};

struct StreamMetrics {
  TokenUsage usage;
  std::optional<std::uint64_t> ttft_ms;  // milliseconds to the first streamed token
  bool operator==(const StreamMetrics&) const = default;
};

// a + b, clamped at the largest 64-bit value instead of wrapping.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t s = a + b;
  return s < a ? UINT64_MAX : s;
}
// Counter-by-counter saturating sum.
TokenUsage add_token_usage(const TokenUsage& a, const TokenUsage& b);

// JSON forms. The writers put the fields in declaration order; the readers
// require the first five usage fields, default `reasoning_tokens` to 0,
// reject repeated keys ("duplicate field `x`"), skip unknown keys, and take
// `ttft_ms` missing or null as absent.
std::string token_usage_json_text(const TokenUsage& usage);
std::string stream_metrics_json_text(const StreamMetrics& metrics);
Result<TokenUsage> read_token_usage_json(std::string_view text);
Result<StreamMetrics> read_stream_metrics_json(std::string_view text);
// The six counters as a JSON object value (members sorted, as inside payloads).
json::Value token_usage_value(const TokenUsage& usage);

enum class ProviderKind : std::uint8_t { openai, anthropic, gemini, vertex, bedrock, azure, copilot, custom };

// "openai", "anthropic", ... "custom".
std::string_view provider_kind_name(ProviderKind kind);
// Case-insensitive (ASCII) lookup; "open_ai" is openai; any unlisted text is custom.
ProviderKind provider_kind_from_name(std::string_view name);

// Estimated price in US dollars of `usage` for `model` on a `provider` route:
// the first price-table entry contained in the lower-cased model name, else the
// provider's default rates. Cache and reasoning tokens are not priced.
double estimate_cost_usd(std::string_view model, ProviderKind provider, const TokenUsage& usage);

}  // namespace corvane::gateway
