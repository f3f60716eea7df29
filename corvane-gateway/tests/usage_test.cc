/*
 * Checks how token counts are read, stored and priced. Two readers turn provider bodies into usage
 * counters and differ on a few inputs; one of them also sums server-sent events. The counters must
 * survive a trip through JSON text, and a rate chosen by model name, or failing that by provider,
 * turns them into dollars. The tests share no state. TokenUsage literals are positional: input,
 * output, total, cache read, cache write, reasoning.
 */
#include <gtest/gtest.h>

#include "corvane-gateway/src/sink/token_usage.h"
#include "corvane-gateway/src/understanding/usage_readers.h"
#include "corvane-gateway/tests/test_json.h"

namespace corvane::gateway {
namespace {

using testing::J;

// Rates are dollars per million tokens, so pricing exactly 1'000'000 tokens yields the rate
// itself. A recognised model decides the price whatever the provider: the claude row gives 3.0 and
// 15.0 under custom, whose own default is 1.0 and 2.0.
TEST(CostEstimate, PriceTableAndProviderDefaults) {
  struct Case {
    const char* model;
    ProviderKind provider;
    double input_rate;
    double output_rate;
  };
  // Dated names and capitals still match, and gpt-4o-mini must not be priced as gpt-4o, whose name
  // it begins with. The mystery rows match no model and get the provider's default.
  const Case cases[] = {
      {"GPT-4o-2024-08-06", ProviderKind::openai, 2.5, 10.0},
      {"gpt-4o-mini-2024-07-18", ProviderKind::openai, 0.15, 0.6},
      {"claude-3-5-sonnet-20241022", ProviderKind::custom, 3.0, 15.0},
      {"deepseek-chat", ProviderKind::openai, 0.27, 1.1},
      {"gemini-2.0-flash-001", ProviderKind::openai, 0.1, 0.4},
      {"mystery", ProviderKind::anthropic, 3.0, 15.0},
      {"mystery", ProviderKind::gemini, 0.15, 0.6},
      {"mystery", ProviderKind::vertex, 0.15, 0.6},
      {"mystery", ProviderKind::openai, 1.0, 2.0},
      {"mystery", ProviderKind::bedrock, 1.0, 2.0},
      {"mystery", ProviderKind::azure, 1.0, 2.0},
      {"mystery", ProviderKind::copilot, 1.0, 2.0},
      {"mystery", ProviderKind::custom, 1.0, 2.0},
  };
  for (const Case& c : cases) {
    TokenUsage million_in{1'000'000, 0, 0, 0, 0, 0};
    // The fives in the cache and reasoning counters must add nothing to the cost.
    TokenUsage million_out{0, 1'000'000, 0, 5, 5, 5};
    EXPECT_DOUBLE_EQ(estimate_cost_usd(c.model, c.provider, million_in), c.input_rate) << c.model;
    EXPECT_DOUBLE_EQ(estimate_cost_usd(c.model, c.provider, million_out), c.output_rate) << c.model;
  }
  EXPECT_DOUBLE_EQ(estimate_cost_usd("claude-3-5-sonnet", ProviderKind::anthropic,
                                     TokenUsage{1'000'000, 1'000'000, 0, 0, 0, 0}),
                   18.0);
  EXPECT_EQ(estimate_cost_usd("gpt-4o", ProviderKind::openai, TokenUsage{}), 0.0);
}

TEST(ProviderKinds, NamesRoundTrip) {
  EXPECT_EQ(provider_kind_from_name("OpenAI"), ProviderKind::openai);
  EXPECT_EQ(provider_kind_from_name("open_ai"), ProviderKind::openai);
  EXPECT_EQ(provider_kind_from_name("OPEN_AI"), ProviderKind::openai);
  EXPECT_EQ(provider_kind_from_name("Anthropic"), ProviderKind::anthropic);
  EXPECT_EQ(provider_kind_from_name("mistral"), ProviderKind::custom);
  // Relies on the kinds being numbered from 0 to 7; a kind numbered 8 would go unchecked until the
  // bound is raised.
  for (int k = 0; k < 8; ++k) {
    auto kind = static_cast<ProviderKind>(k);
    EXPECT_EQ(provider_kind_from_name(provider_kind_name(kind)), kind);
  }
}

TEST(TokenUsageJson, WriteInDeclarationOrderAndReadStrictly) {
  TokenUsage u{1, 2, 3, 4, 5, 6};
  EXPECT_EQ(token_usage_json_text(u),
            R"({"input_tokens":1,"output_tokens":2,"total_tokens":3,"cache_read_tokens":4,"cache_write_tokens":5,"reasoning_tokens":6})");
  EXPECT_EQ(*read_token_usage_json(token_usage_json_text(u)), u);
  // reasoning_tokens may be absent and reads as 0, and the unknown key x is ignored.
  auto no_reasoning = read_token_usage_json(
      R"({"input_tokens":1,"output_tokens":2,"total_tokens":3,"cache_read_tokens":4,"cache_write_tokens":5,"x":1})");
  ASSERT_TRUE(no_reasoning);
  EXPECT_EQ(no_reasoning->reasoning_tokens, 0u);
  auto missing = read_token_usage_json(R"({"input_tokens":1,"output_tokens":2,"cache_read_tokens":4,"cache_write_tokens":5})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("missing field `total_tokens`"), std::string::npos);
  // A repeated key is an error even when both values agree.
  auto twice = read_token_usage_json(
      R"({"input_tokens":1,"input_tokens":1,"output_tokens":2,"total_tokens":3,"cache_read_tokens":4,"cache_write_tokens":5})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().to_string().find("duplicate field `input_tokens`"), std::string::npos);
  auto wrong = read_token_usage_json("[1,2]");
  ASSERT_FALSE(wrong);

  StreamMetrics m{u, std::nullopt};
  // The last 15 characters are the whole ttft_ms member and the closing brace, so a missing time
  // is written as null, not dropped.
  EXPECT_EQ(stream_metrics_json_text(m).substr(stream_metrics_json_text(m).size() - 15), R"("ttft_ms":null})");
  EXPECT_EQ(*read_stream_metrics_json(stream_metrics_json_text(m)), m);
  m.ttft_ms = 42;
  EXPECT_EQ(*read_stream_metrics_json(stream_metrics_json_text(m)), m);
  EXPECT_EQ(read_stream_metrics_json(R"({"usage":{"input_tokens":0,"output_tokens":0,"total_tokens":0,"cache_read_tokens":0,"cache_write_tokens":0}})")->ttft_ms,
            std::nullopt);
}

TEST(UsageReaders, BothReadersOnEveryProviderShape) {
  struct Case {
    const char* json;  // a body holding "usage" or "usageMetadata"
    TokenUsage capture;
    tessaly::LlmUsage canonical;
  };
  // A missing or zero total becomes input plus output, 10 + 5 = 15, while a nonzero one stands: 12
  // stays 12 although 4 + 6 is 10. Cache counters stay out of the sum. Given both cache-read
  // members, capture takes cache_read_input_tokens but canonical the larger: 7 and 5 give 5 and 7,
  // 7 and 9 give 9 in both.
  const Case cases[] = {
      {R"({"usage":{"prompt_tokens":10,"completion_tokens":5}})", {10, 5, 15, 0, 0, 0}, {10, 5, 15, 0, 0, 0}},
      {R"({"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":0}})", {10, 5, 15, 0, 0, 0}, {10, 5, 15, 0, 0, 0}},
      {R"({"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":40}})", {10, 5, 40, 0, 0, 0}, {10, 5, 40, 0, 0, 0}},
      {R"({"usage":{"input_tokens":7,"cache_read_input_tokens":3,"cache_creation_input_tokens":2}})",
       {7, 0, 7, 3, 2, 0},
       {7, 0, 7, 3, 2, 0}},
      {R"({"usageMetadata":{"promptTokenCount":4,"candidatesTokenCount":6,"totalTokenCount":12,"thoughtsTokenCount":2,"cachedContentTokenCount":1}})",
       {4, 6, 12, 1, 0, 2},
       {4, 6, 12, 1, 0, 2}},
      {R"({"usage":{"prompt_tokens_details":{"cached_tokens":7},"cache_read_input_tokens":5}})",
       {0, 0, 0, 5, 0, 0},
       {0, 0, 0, 7, 0, 0}},
      {R"({"usage":{"prompt_tokens_details":{"cached_tokens":7},"cache_read_input_tokens":9}})",
       {0, 0, 0, 9, 0, 0},
       {0, 0, 0, 9, 0, 0}},
      {R"({"usage":{"completion_tokens":3,"completion_tokens_details":{"reasoning_tokens":2}}})",
       {0, 3, 3, 0, 0, 2},
       {0, 3, 3, 0, 0, 2}},
      // A present member of the wrong type zeroes the capture counter it names.
      {R"({"usage":{"prompt_tokens_details":{"cached_tokens":7},"cache_read_input_tokens":"x"}})",
       {0, 0, 0, 0, 0, 0},
       {0, 0, 0, 7, 0, 0}},
  };
  for (const Case& c : cases) {
    json::Value v = J(c.json);
    EXPECT_EQ(token_usage_from_json(v), c.capture) << c.json;
    const json::Value* u = v.find("usage") ? v.find("usage") : v.find("usageMetadata");
    EXPECT_EQ(llm_usage_from_json(u), c.canonical) << c.json;
  }
  // Without usage the capture reader returns zeros, so its caller cannot tell absent from zero;
  // the canonical reader returns nullopt for a null pointer.
  EXPECT_EQ(token_usage_from_json(J(R"({"id":"x"})")), TokenUsage{});
  EXPECT_EQ(llm_usage_from_json(nullptr), std::nullopt);
}

TEST(UsageReaders, TotalsSaturateInsteadOfWrapping) {
  // The prompt count is 2^64 - 1; plain addition of 5 would wrap to 4.
  json::Value v = J(R"({"usage":{"prompt_tokens":18446744073709551615,"completion_tokens":5}})");
  EXPECT_EQ(token_usage_from_json(v).total_tokens, UINT64_MAX);
  EXPECT_EQ(llm_usage_from_json(v.find("usage"))->total_tokens, UINT64_MAX);
  // Saturation must also hold across events: here the running sum would wrap to 1.
  std::string body =
      "data: {\"usage\":{\"prompt_tokens\":18446744073709551615}}\n\n"
      "data: {\"usage\":{\"prompt_tokens\":2}}\n\n";
  EXPECT_EQ(token_usage_from_sse_body(body).input_tokens, UINT64_MAX);
}

TEST(UsageReaders, SseBodySumsEventsAndMessageStart) {
  // Mixes CRLF and LF line ends. Output adds up over the events, 1 + 20 = 21, and input 9 comes
  // from the usage nested under message. The comment line, [DONE] and the text that is not JSON
  // add nothing.
  std::string body =
      "event: message_start\r\n"
      "data: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":9,\"output_tokens\":1}}}\r\n\r\n"
      ": comment\n"
      "event: message_delta\n"
      "data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":20}}\n\n"
      "data: [DONE]\n\n"
      "data: not json\n";
  TokenUsage u = token_usage_from_sse_body(body);
  EXPECT_EQ(u.output_tokens, 21u);
  EXPECT_EQ(u.input_tokens, 9u);
  EXPECT_EQ(token_usage_from_sse_body("event: ping\n\n"), TokenUsage{});
}

}  // namespace
}  // namespace corvane::gateway
