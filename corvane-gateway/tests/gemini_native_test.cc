// Gemini schema rewriting, error translation and upstream reply translation.
#include <gtest/gtest.h>

#include "corvane-gateway/src/conversion/gemini_native/error.h"
#include "corvane-gateway/src/conversion/gemini_native/schema.h"
#include "corvane-gateway/src/conversion/upstream_reply.h"
#include "corvane-gateway/tests/test_json.h"

namespace corvane::gateway {
namespace {

using testing::C;
using testing::J;
using tessaly::LlmProtocol;

// Each row gives a JSON schema and the reduced form expected for Gemini. A $ref is replaced by its
// definition, with keys beside the $ref taking priority: "where" replaces "an address". A
// definition reached again inside itself becomes a bare object that keeps only the keys beside the
// $ref, which stops endless expansion. An unresolvable $ref becomes an object in the same way.
TEST(GeminiSchema, Rewrites) {
  // The name serves only to identify a failing row.
  struct Case {
    const char* name;
    const char* input;
    const char* expected;
  };
  // Null in a type list or an anyOf turns into nullable, and a single remaining anyOf branch is
  // merged into its parent; two real types stay an anyOf. Enums survive for strings only, so an
  // integer const keeps just its type. In allOf the first definition of a property wins ("c" stays
  // a string) and the required lists are united without repeats. Of the string formats shown, uri
  // is dropped while date-time and enum stay. A schema that is a bare boolean or number passes
  // through, with 1.50 keeping its digits.
  const Case cases[] = {
      {"ref with description", R"({"$defs":{"Addr":{"type":"object","description":"an address","properties":{"city":{"type":"string"}}}},"properties":{"home":{"$ref":"#/$defs/Addr","description":"where"}}})",
       R"({"type":"object","properties":{"home":{"type":"object","description":"where","properties":{"city":{"type":"string"}}}}})"},
      {"recursive ref expanded once", R"({"$defs":{"Node":{"type":"object","properties":{"next":{"$ref":"#/$defs/Node","title":"n"}}}},"$ref":"#/$defs/Node"})",
       R"({"type":"object","properties":{"next":{"type":"object","title":"n"}}})"},
      {"mutual recursion", R"({"definitions":{"A":{"type":"object","properties":{"b":{"$ref":"#/definitions/B"}}},"B":{"type":"object","properties":{"a":{"$ref":"#/definitions/A"}}}},"properties":{"root":{"$ref":"#/definitions/A"}}})",
       R"({"type":"object","properties":{"root":{"type":"object","properties":{"b":{"type":"object","properties":{"a":{"type":"object"}}}}}}})"},
      {"unknown ref", R"({"properties":{"x":{"$ref":"#/$defs/Missing","description":"d"}}})",
       R"({"type":"object","properties":{"x":{"type":"object","description":"d"}}})"},
      {"ref under additionalProperties is not visited", R"({"$defs":{"A":{"type":"string"}},"type":"object","additionalProperties":{"$ref":"#/$defs/A"}})",
       R"({"type":"object"})"},
      {"type array nullable", R"({"type":["string","null"]})", R"({"type":"string","nullable":true})"},
      {"type array anyOf", R"({"type":["string","integer"]})", R"({"anyOf":[{"type":"string"},{"type":"integer"}]})"},
      {"nullable anyOf", R"({"anyOf":[{"type":"string","minLength":1},{"type":"null"}]})",
       R"({"nullable":true,"type":"string","minLength":1})"},
      {"anyOf stays", R"({"anyOf":[{"type":"string"},{"type":"number"}]})", R"({"anyOf":[{"type":"string"},{"type":"number"}]})"},
      {"string const", R"({"const":"a"})", R"({"type":"string","enum":["a"]})"},
      {"integer const", R"({"const":3})", R"({"type":"integer"})"},
      {"null const", R"({"const":null})", R"({"type":"object"})"},
      {"enum without type", R"({"enum":["a","b"]})", R"({"type":"string","enum":["a","b"]})"},
      {"enum beside integer", R"({"type":"integer","enum":[1,2]})", R"({"type":"integer"})"},
      {"allOf union", R"({"allOf":[{"properties":{"a":{"type":"string"},"c":{"type":"string"}},"required":["a"]},{"properties":{"b":{"type":"integer"},"c":{"type":"integer"}},"required":["b","a"],"title":"t"}]})",
       R"({"type":"object","title":"t","properties":{"a":{"type":"string"},"b":{"type":"integer"},"c":{"type":"string"}},"required":["a","b"]})"},
      {"formats", R"({"type":"object","properties":{"a":{"type":"string","format":"uri"},"b":{"type":"string","format":"date-time"},"c":{"type":"string","format":"enum"},"d":{"type":"string","format":7}}})",
       R"({"type":"object","properties":{"a":{"type":"string"},"b":{"type":"string","format":"date-time"},"c":{"type":"string","format":"enum"},"d":{"type":"string","format":7}}})"},
      {"array without items", R"({"type":"array"})", R"({"type":"array","items":{"type":"object"}})"},
      {"additionalProperties everywhere", R"({"type":"object","additionalProperties":false,"properties":{"p":{"type":"object","additionalProperties":true}},"items":{"additionalProperties":{}}})",
       R"({"type":"object","properties":{"p":{"type":"object"}},"items":{"type":"object"}})"},
      {"keywords outside allow-list", R"({"type":"string","examples":["x"],"$schema":"s","default":"d","pattern":"^a"})",
       R"({"type":"string","default":"d","pattern":"^a"})"},
      {"bare boolean", "true", "true"},
      {"bare number", "1.50", "1.50"},
  };
  for (const Case& c : cases) {
    json::Value input = J(c.input);
    // This copy is compared afterwards to prove that the rewrite leaves its input untouched.
    json::Value before = input;
    EXPECT_EQ(json::to_string(to_gemini_schema(input)), C(c.expected)) << c.name;
    EXPECT_EQ(input, before) << c.name;
  }
}

// Gemini errors come out in the OpenAI error shape: the status text becomes "code", and "type" is
// a broader class derived from the error.
TEST(GeminiError, Translation) {
  struct Case {
    const char* body;
    const char* expected;
  };
  // The error may be wrapped in an array, sit under "error" or have its fields at the top level.
  // Lower-case not_found maps to api_error, whereas NOT_FOUND gives not_found_error, so the match
  // is case-sensitive. A string or an empty array is valid JSON without an error in it and yields
  // a null code and the stock message.
  const Case cases[] = {
      {R"([{"error":{"code":429,"message":"slow","status":"RESOURCE_EXHAUSTED"}}])",
       R"({"error":{"code":"RESOURCE_EXHAUSTED","message":"slow","param":null,"type":"rate_limit_error"}})"},
      {R"({"error":{"code":400,"message":"bad","status":"INVALID_ARGUMENT"}})",
       R"({"error":{"code":"INVALID_ARGUMENT","message":"bad","param":null,"type":"invalid_request_error"}})"},
      {R"({"error":{"status":"not_found"}})",
       R"({"error":{"code":"not_found","message":"Gemini request failed","param":null,"type":"api_error"}})"},
      {R"({"error":{"status":"PERMISSION_DENIED","message":"no"}})",
       R"({"error":{"code":"PERMISSION_DENIED","message":"no","param":null,"type":"authentication_error"}})"},
      {R"("text")", R"({"error":{"code":null,"message":"Gemini request failed","param":null,"type":"api_error"}})"},
      {R"([])", R"({"error":{"code":null,"message":"Gemini request failed","param":null,"type":"api_error"}})"},
      {R"({"status":"NOT_FOUND","message":"top"})",
       R"({"error":{"code":"NOT_FOUND","message":"top","param":null,"type":"not_found_error"}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(*translate_gemini_error(c.body), C(c.expected)) << c.body;
  // Text that is not JSON is reported as a failure, unlike the JSON string above, which gets the
  // stock message.
  auto bad = translate_gemini_error("<html>");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "parse Gemini error");
}

// In a conversion name the first half is the client's format and the second the upstream's, so
// messages_to_chat takes a chat error and writes a messages error.
TEST(UpstreamReply, ErrorTranslationPerConversion) {
  struct Case {
    UpstreamConversion code;
    // The HTTP status of the upstream reply; it supplies the error type when the body names none.
    std::uint16_t status;
    const char* body;
    const char* expected;  // exact bytes
  };
  // In the messages_to_chat rows the status decides the type: 429 gives rate_limit_error, 403
  // authentication_error, 404 not_found_error and 500 api_error. A type in the body wins, as "t"
  // does at 400. A body that is not JSON becomes the message itself, with the invalid byte
  // replaced by U+FFFD so the output stays valid UTF-8. An "error" that is a plain string is not
  // used, and the generic message appears. The rows for none and responses_to_chat return the body
  // byte for byte.
  const Case cases[] = {
      {UpstreamConversion::messages_to_chat, 429, R"({"error":{"message":"slow down"}})",
       R"({"error":{"message":"slow down","type":"rate_limit_error"},"type":"error"})"},
      {UpstreamConversion::messages_to_chat, 403, "Forbidden",
       R"({"error":{"message":"Forbidden","type":"authentication_error"},"type":"error"})"},
      {UpstreamConversion::messages_to_chat, 500, R"({"error":"boom"})",
       R"({"error":{"message":"upstream request failed","type":"api_error"},"type":"error"})"},
      {UpstreamConversion::messages_to_chat, 400, R"({"message":"m","type":"t"})",
       R"({"error":{"message":"m","type":"t"},"type":"error"})"},
      {UpstreamConversion::messages_to_chat, 404, "\xff oops",
       "{\"error\":{\"message\":\"\xEF\xBF\xBD oops\",\"type\":\"not_found_error\"},\"type\":\"error\"}"},
      {UpstreamConversion::messages_to_gemini, 429, R"({"error":{"message":"quota","status":"RESOURCE_EXHAUSTED"}})",
       R"({"error":{"message":"quota","type":"rate_limit_error"},"type":"error"})"},
      {UpstreamConversion::chat_to_gemini, 400, R"({"error":{"message":"bad","status":"INVALID_ARGUMENT"}})",
       R"({"error":{"code":"INVALID_ARGUMENT","message":"bad","param":null,"type":"invalid_request_error"}})"},
      {UpstreamConversion::none, 500, R"( {"a" : 1} )", R"( {"a" : 1} )"},
      {UpstreamConversion::responses_to_chat, 500, "not json", "not json"},
  };
  for (const Case& c : cases) {
    auto out = translate_upstream_error(c.code, c.body, c.status);
    ASSERT_TRUE(out) << c.body;
    // Compares plain strings, so key order and spacing count too.
    EXPECT_EQ(*out, c.expected) << c.body;
  }
  // A Gemini error has to be parsed to be translated, so here the same text that responses_to_chat
  // passes through is a failure.
  EXPECT_FALSE(translate_upstream_error(UpstreamConversion::responses_to_gemini, "not json", 500));
}

// A successful translation returns two things: the body for the client and a payload holding the
// understood response.
TEST(UpstreamReply, SuccessTranslation) {
  std::string chat = R"({"id":"chatcmpl-1","model":"up","choices":[{"message":{"content":"hi"},"finish_reason":"stop"}],"usage":{"prompt_tokens":2,"completion_tokens":1}})";
  auto to_messages = translate_upstream_response(UpstreamConversion::messages_to_chat, chat, LlmProtocol::messages, "claude-x");
  ASSERT_TRUE(to_messages);
  // The client sees the model name passed in, "claude-x", not the upstream's "up". The finish
  // reason "stop" turns into end_turn, and cache counts missing upstream are written as 0.
  EXPECT_EQ(to_messages->body,
            C(R"({"id":"chatcmpl-1","type":"message","role":"assistant","model":"claude-x","content":[{"type":"text","text":"hi"}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":2,"output_tokens":1,"cache_read_input_tokens":0,"cache_creation_input_tokens":0}})"));
  // The payload records the format the upstream answered in, not the one sent to the client.
  EXPECT_EQ(to_messages->payload->output_format, LlmProtocol::chat_completions);

  std::string gemini = R"({"responseId":"g1","candidates":[{"content":{"parts":[{"text":"yo"}]},"finishReason":"STOP"}]})";
  auto to_responses = translate_upstream_response(UpstreamConversion::responses_to_gemini, gemini, LlmProtocol::responses, "m");
  ASSERT_TRUE(to_responses);
  // The Gemini response id g1 comes back with the prefix resp_.
  EXPECT_EQ(J(to_responses->body).find("id")->as_string(), "resp_g1");

  // The odd spacing would be lost if the body were parsed and written again, so equality proves
  // that the original bytes are returned. The payload is still filled, as its id shows.
  std::string spaced = R"({ "id" : "m", "content" : [ ] })";
  auto same = translate_upstream_response(UpstreamConversion::none, spaced, LlmProtocol::messages, "m");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->body, spaced);
  EXPECT_EQ(same->payload->output_format, LlmProtocol::messages);
  EXPECT_EQ(same->payload->response.id, "m");

  // The first body is not JSON at all; the second parses but is an array, and a response has to be
  // an object.
  EXPECT_FALSE(translate_upstream_response(UpstreamConversion::messages_to_chat, "nope", LlmProtocol::messages, "m"));
  EXPECT_FALSE(translate_upstream_response(UpstreamConversion::messages_to_chat, "[]", LlmProtocol::messages, "m"));
  // The upstream body is fine here; the failure comes from the client protocol, for which there is
  // no output format.
  auto unknown = translate_upstream_response(UpstreamConversion::messages_to_chat, chat, LlmProtocol::unknown, "m");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "cannot render an unknown LLM response protocol");
}

}  // namespace
}  // namespace corvane::gateway
