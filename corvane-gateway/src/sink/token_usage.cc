/*
 * Adds up token counts, converts them and stream metrics to and from JSON, and estimates what a
 * call cost. Reading goes through the Record descriptions, while writing is done by hand with
 * json::Writer or as a json::Value, so a key has to be spelled the same in each of these places.
 * Provider names and prices come from constant tables whose order matters.
 */
#include "corvane-gateway/src/sink/token_usage.h"

#include <array>
#include <tuple>

#include "corvane-base/src/json/codec.h"
#include "corvane-base/src/json/write.h"
#include "corvane-base/src/text.h"

namespace corvane::json {
// Drives json::decode_text for this type; keys not listed here are skipped.
template <>
struct Record<gateway::TokenUsage> {
  static constexpr std::string_view name = "TokenUsage";
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr auto fields() {
    using U = gateway::TokenUsage;
    // Only reasoning_tokens is marked as defaulted, so text without that key can still be decoded.
    return std::make_tuple(field("input_tokens", &U::input_tokens), field("output_tokens", &U::output_tokens),
                           field("total_tokens", &U::total_tokens),
                           field("cache_read_tokens", &U::cache_read_tokens),
                           field("cache_write_tokens", &U::cache_write_tokens),
                           field("reasoning_tokens", &U::reasoning_tokens, Presence::defaulted));
  }
};
template <>
struct Record<gateway::StreamMetrics> {
  static constexpr std::string_view name = "StreamMetrics";
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr auto fields() {
    using M = gateway::StreamMetrics;
    return std::make_tuple(field("usage", &M::usage), field("ttft_ms", &M::ttft_ms));
  }
};
}  // namespace corvane::json

namespace corvane::gateway {

// Sums stop at the largest value instead of wrapping round to a small one. The initialiser is
// positional, so its order must follow the member order of TokenUsage.
TokenUsage add_token_usage(const TokenUsage& a, const TokenUsage& b) {
  return TokenUsage{saturating_add(a.input_tokens, b.input_tokens),
                    saturating_add(a.output_tokens, b.output_tokens),
                    saturating_add(a.total_tokens, b.total_tokens),
                    saturating_add(a.cache_read_tokens, b.cache_read_tokens),
                    saturating_add(a.cache_write_tokens, b.cache_write_tokens),
                    saturating_add(a.reasoning_tokens, b.reasoning_tokens)};
}

namespace {
// Writes one complete object into an open writer, which lets it serve both as a whole text and as
// the value of "usage".
void write_usage(json::Writer& w, const TokenUsage& u) {
  w.begin_object();
  w.key("input_tokens");
  w.u64(u.input_tokens);
  w.key("output_tokens");
  w.u64(u.output_tokens);
  w.key("total_tokens");
  w.u64(u.total_tokens);
  w.key("cache_read_tokens");
  w.u64(u.cache_read_tokens);
  w.key("cache_write_tokens");
  w.u64(u.cache_write_tokens);
  w.key("reasoning_tokens");
  w.u64(u.reasoning_tokens);
  w.end_object();
}
}  // namespace

std::string token_usage_json_text(const TokenUsage& usage) {
  json::Writer w;
  write_usage(w, usage);
  return w.take();
}

std::string stream_metrics_json_text(const StreamMetrics& metrics) {
  json::Writer w;
  w.begin_object();
  w.key("usage");
  write_usage(w, metrics.usage);
  w.key("ttft_ms");
  // An unset time is written as null, so the key is present in either case.
  if (metrics.ttft_ms) {
    w.u64(*metrics.ttft_ms);
  } else {
    w.null();
  }
  w.end_object();
  return w.take();
}

Result<TokenUsage> read_token_usage_json(std::string_view text) { return json::decode_text<TokenUsage>(text); }
Result<StreamMetrics> read_stream_metrics_json(std::string_view text) {
  return json::decode_text<StreamMetrics>(text);
}

json::Value token_usage_value(const TokenUsage& u) {
  json::Object o;
  o.set("input_tokens", u.input_tokens);
  o.set("output_tokens", u.output_tokens);
  o.set("total_tokens", u.total_tokens);
  o.set("cache_read_tokens", u.cache_read_tokens);
  o.set("cache_write_tokens", u.cache_write_tokens);
  o.set("reasoning_tokens", u.reasoning_tokens);
  return json::Value(std::move(o));
}

namespace {
// Indexed by the value of ProviderKind, so both orders must agree. "custom" has to stay last
// because provider_kind_from_name leaves the last entry out of its search.
constexpr std::array<std::string_view, 8> kProviderNames = {"openai", "anthropic", "gemini",  "vertex",
                                                            "bedrock", "azure",     "copilot", "custom"};
// Rates are US dollars per million tokens.
struct Price {
  std::string_view pattern;
  double input;
  double output;
};
// The first pattern found in the model name wins, so a longer name must precede its own prefix:
// with "gpt-4o" first, "gpt-4o-mini" would be charged 2.5 instead of 0.15 for input.
constexpr std::array<Price, 5> kPriceTable = {{{"gpt-4o-mini", 0.15, 0.6},
                                               {"gpt-4o", 2.5, 10.0},
                                               {"claude-3-5-sonnet", 3.0, 15.0},
                                               {"deepseek-chat", 0.27, 1.1},
                                               {"gemini-2.0-flash", 0.1, 0.4}}};
}  // namespace

std::string_view provider_kind_name(ProviderKind kind) { return kProviderNames[static_cast<std::size_t>(kind)]; }

ProviderKind provider_kind_from_name(std::string_view name) {
  std::string lower = ascii_lower(name);
  // An alternative spelling that the table does not hold.
  if (lower == "open_ai") return ProviderKind::openai;
  // Stops before the last name, since "custom" and unknown names share the return below.
  for (std::size_t i = 0; i + 1 < kProviderNames.size(); ++i) {
    if (lower == kProviderNames[i]) return static_cast<ProviderKind>(i);
  }
  return ProviderKind::custom;
}

// Only input_tokens and output_tokens enter the estimate. For "claude-3-5-sonnet" with 1,000,000
// input and 200,000 output tokens it is 1.0 * 3.0 + 0.2 * 15.0 = 6.0.
double estimate_cost_usd(std::string_view model, ProviderKind provider, const TokenUsage& usage) {
  std::string lower = ascii_lower(model);
  // Rates for providers without a branch below, used when the model is not in the table either.
  double input_rate = 1.0;
  double output_rate = 2.0;
  if (provider == ProviderKind::anthropic) {
    input_rate = 3.0;
    output_rate = 15.0;
  } else if (provider == ProviderKind::gemini || provider == ProviderKind::vertex) {
    input_rate = 0.15;
    output_rate = 0.6;
  }
  // A model match overrides the provider's rates. Patterns match anywhere in the lowercased name,
  // so prefixes and version suffixes do no harm.
  for (const Price& p : kPriceTable) {
    if (lower.find(p.pattern) != std::string::npos) {
      input_rate = p.input;
      output_rate = p.output;
      break;
    }
  }
  return static_cast<double>(usage.input_tokens) / 1'000'000.0 * input_rate +
         static_cast<double>(usage.output_tokens) / 1'000'000.0 * output_rate;
}

}  // namespace corvane::gateway
