/*
 * Reads token counts out of provider JSON by trying each provider's key names in turn. One reader
 * builds the canonical LlmUsage from a usage object; the other builds a TokenUsage from a whole
 * body or event, finding the usage member first. The SSE reader splits a captured stream into
 * lines and adds up the TokenUsage of its events. The two object readers share first_u64_field but
 * settle conflicting counts by different rules.
 */
#include "corvane-gateway/src/understanding/usage_readers.h"

#include <algorithm>

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/text.h"

namespace corvane::gateway {

// Key order is priority. A key holding something other than an unsigned integer is passed over,
// but a zero counts as found: {"input_tokens":0,"prompt_tokens":7} gives 0 when input_tokens is
// listed first.
std::uint64_t first_u64_field(const json::Value* object, std::initializer_list<std::string_view> keys) {
  if (!object || !object->is_object()) return 0;
  for (std::string_view key : keys) {
    const json::Value* v = object->find(key);
    if (v) {
      if (auto n = v->get_u64()) return *n;
    }
  }
  return 0;
}

std::optional<tessaly::LlmUsage> llm_usage_from_json(const json::Value* u) {
  if (!u) return std::nullopt;
  tessaly::LlmUsage usage;
  usage.input_tokens = first_u64_field(u, {"input_tokens", "prompt_tokens", "promptTokenCount"});
  usage.output_tokens = first_u64_field(u, {"output_tokens", "completion_tokens", "candidatesTokenCount"});
  // With input 10, output 5 and a reported total of 12, the result is 15; a reported 20 stays 20.
  usage.total_tokens = std::max(first_u64_field(u, {"total_tokens", "totalTokenCount"}),
                                saturating_add(usage.input_tokens, usage.output_tokens));
  usage.cache_read_tokens = first_u64_field(u, {"cache_read_input_tokens", "cachedContentTokenCount"});
  if (const json::Value* details = u->find("prompt_tokens_details")) {
    if (const json::Value* cached = details->find("cached_tokens")) {
      // The nested count only replaces a smaller one, so the larger of the two spellings wins.
      if (auto n = cached->get_u64(); n && *n > usage.cache_read_tokens) usage.cache_read_tokens = *n;
    }
  }
  usage.cache_write_tokens = first_u64_field(u, {"cache_creation_input_tokens"});
  usage.reasoning_tokens = first_u64_field(u, {"thoughtsTokenCount"});
  if (const json::Value* details = u->find("completion_tokens_details")) {
    if (const json::Value* r = details->find("reasoning_tokens")) {
      if (auto n = r->get_u64(); n && *n > usage.reasoning_tokens) usage.reasoning_tokens = *n;
    }
  }
  return usage;
}

TokenUsage token_usage_from_json(const json::Value& value) {
  // The first member present is used even if it holds no counts: an empty "usage" beside a filled
  // "usageMetadata" gives zeros.
  const json::Value* u = value.find("usage");
  if (!u) u = value.find("Usage");
  if (!u) u = value.find("usageMetadata");
  TokenUsage t;
  if (!u) return t;
  t.input_tokens = first_u64_field(u, {"prompt_tokens", "input_tokens", "promptTokenCount"});
  t.output_tokens = first_u64_field(u, {"completion_tokens", "output_tokens", "candidatesTokenCount"});
  t.total_tokens = first_u64_field(u, {"total_tokens", "totalTokenCount"});
  // The sum is only a fallback for a zero or missing total. Unlike in llm_usage_from_json, a
  // reported 12 beside 10 + 5 stays 12.
  if (t.total_tokens == 0) t.total_tokens = saturating_add(t.input_tokens, t.output_tokens);
  if (const json::Value* d = u->find("prompt_tokens_details")) {
    t.cache_read_tokens = first_u64_field(d, {"cached_tokens"});
    t.cache_write_tokens = first_u64_field(d, {"cache_write_tokens"});
  }
  // From here on, top-level keys override the nested details read earlier, so the order of these
  // statements matters. With cached_tokens 8 and cache_read_input_tokens 3 the cache read count
  // ends as 3, and a present key without an unsigned integer sets 0.
  if (const json::Value* v = u->find("cache_creation_input_tokens")) t.cache_write_tokens = v->get_u64().value_or(0);
  if (const json::Value* d = u->find("completion_tokens_details")) {
    t.reasoning_tokens = first_u64_field(d, {"reasoning_tokens"});
  }
  if (const json::Value* v = u->find("cache_read_input_tokens")) t.cache_read_tokens = v->get_u64().value_or(0);
  if (const json::Value* v = u->find("cachedContentTokenCount")) t.cache_read_tokens = v->get_u64().value_or(0);
  if (const json::Value* v = u->find("thoughtsTokenCount")) t.reasoning_tokens = v->get_u64().value_or(0);
  return t;
}

TokenUsage token_usage_from_sse_body(std::string_view body) {
  TokenUsage total;
  std::size_t pos = 0;
  // The last line may lack a newline; pos then moves to size + 1, which ends the loop. A body
  // ending in a newline gives one more empty line, which is skipped.
  while (pos <= body.size()) {
    std::size_t nl = body.find('\n', pos);
    std::string_view line = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? body.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode_whitespace(line);
    if (!line.starts_with("data:")) continue;
    std::string_view data = trim_unicode_whitespace(line.substr(5));
    if (data.empty() || data == "[DONE]") continue;
    auto parsed = json::parse(data);
    // A payload that does not parse, such as an event cut off by the end of the capture, is
    // skipped and the sum goes on.
    if (!parsed) continue;
    total = add_token_usage(total, token_usage_from_json(*parsed));
    if (const json::Value* message = parsed->find("message")) {
      total = add_token_usage(total, token_usage_from_json(*message));
    }
  }
  return total;
}

}  // namespace corvane::gateway
