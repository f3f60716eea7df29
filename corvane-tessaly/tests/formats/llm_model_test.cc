/*
 * Sends JSON text through parse, read and write for the LLM request, response and event payload
 * records, and compares the outcome with an exact string. In the tables that string is either the
 * compact JSON that must come back, with sorted keys, or the reader's message behind an "error: "
 * prefix. The cases pin down how absent, null, unknown and positional members are treated, so a
 * changed default, field position or error wording shows up as a text difference.
 */
#include <gtest/gtest.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/write.h"
#include "corvane-tessaly/src/formats/llm/llm_model.h"
#include "corvane-tessaly/src/formats/llm/llm_model_json.h"

namespace corvane::tessaly {
namespace {

// A parse failure is recorded together with the text but does not stop the test: a default value
// is handed on, so later table rows still run.
json::Value llm_test_parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// The writer's parameter type is derived from what read returns, so pairing a reader with another
// record's writer does not compile. Success and failure both become a string, which lets one table
// column hold either.
template <class F>
std::string llm_test_roundtrip(F read, json::Value (*write)(const typename decltype(read(json::Value()))::value_type&),
                               std::string_view text) {
  auto r = read(llm_test_parse(text));
  if (!r) return "error: " + r.error().message();
  return json::to_string(write(*r));
}

TEST(LlmModel, RecordsRoundTripSorted) {
  struct Case {
    const char* input;
    const char* output;
  };
  // Absent members get defaults, so {} comes back with generation, messages, stream and system
  // filled in. A null temperature is dropped, as is the unknown key x, but null for messages is an
  // error. Numbers inside tool result content keep their spelling (1.50 stays 1.50), while the
  // typed temperature 0.70 is written as 0.7. A record may also be an array of its fields by
  // position, so [] gives the same result as {}.
  const Case requests[] = {
      {"{}", R"({"generation":{},"messages":[],"stream":false,"system":[]})"},
      {R"({"model":"m","temperature":1,"metadata":null,"generation":{"temperature":null,"seed":-3,"top_k":5,"stop_sequences":["x"]},"x":1})",
       R"({"generation":{"seed":-3,"stop_sequences":["x"],"top_k":5},"messages":[],"model":"m","stream":false,"system":[]})"},
      {R"({"messages":[{"role":"user","parts":[{"type":"text","text":"hi","extra":1},{"type":"reasoning"},)"
       R"({"type":"image","source":{"type":"file","uri":"u"}},{"type":"tool_call","id":"t","name":"f","arguments":null},)"
       R"({"type":"tool_result","call_id":"t","content":[1.50],"is_error":false},{"type":"unknown","kind":"k","value":{}}]}],)"
       R"("tools":[{"name":"f","input_schema":{}}],"tool_choice":{"mode":"tool","name":"f"},"stream":true,"extensions":{"z":1}})",
       R"({"extensions":{"z":1},"generation":{},"messages":[{"parts":[{"text":"hi","type":"text"},{"type":"reasoning"},)"
       R"({"source":{"type":"file","uri":"u"},"type":"image"},{"arguments":null,"id":"t","name":"f","type":"tool_call"},)"
       R"({"call_id":"t","content":[1.50],"is_error":false,"type":"tool_result"},{"kind":"k","type":"unknown","value":{}}],"role":"user"}],)"
       R"("stream":true,"system":[],"tool_choice":{"mode":"tool","name":"f"},"tools":[{"input_schema":{},"kind":"function","name":"f"}]})"},
      {R"({"generation":{"temperature":0.70}})", R"({"generation":{"temperature":0.7},"messages":[],"stream":false,"system":[]})"},
      {R"({"messages":[{"role":"assistant"}]})",
       R"({"generation":{},"messages":[{"parts":[],"role":"assistant"}],"stream":false,"system":[]})"},
      {R"({"messages":[{"parts":[]}]})", "error: missing field `role`"},
      {R"({"messages":null})", "error: invalid type: null, expected a sequence"},
      {R"({"messages":[{"role":"User"}]})",
       "error: unknown variant `User`, expected one of `system`, `developer`, `user`, `assistant`, `tool`"},
      {R"({"messages":[{"role":"user","parts":[{"text":"x"}]}]})", "error: missing field `type`"},
      {R"({"messages":[{"role":"user","parts":[{"type":"video"}]}]})",
       "error: unknown variant `video`, expected one of `text`, `image`, `reasoning`, `tool_call`, `tool_result`, `unknown`"},
      {R"({"messages":[{"role":"user","parts":[{"type":"tool_call","id":"t","name":"f"}]}]})",
       "error: missing field `arguments`"},
      {R"({"messages":[{"role":"user","parts":[{"type":"image","source":{"type":"file","file":"u"}}]}]})",
       "error: missing field `uri`"},
      {R"({"messages":[{"role":"user","parts":[5]}]})", "error: invalid type: integer `5`, expected internally tagged enum LlmContentPart"},
      {R"({"generation":{"top_k":-1}})", "error: invalid number"},
      {R"({"model":"a","model":"b"})", "<parse keeps last>"},
      {R"([])", R"({"generation":{},"messages":[],"stream":false,"system":[]})"},
      {R"([null,[],[],[],null,{},null,null])", "error: invalid type: null, expected a boolean"},
      {R"(7)", "error: invalid type: integer `7`, expected struct LlmRequest"},
  };
  for (const auto& c : requests) {
    if (std::string_view(c.output) == "<parse keeps last>") continue;  // a parsed value cannot repeat keys
    EXPECT_EQ(llm_test_roundtrip(read_llm_request, llm_request_json, c.input), c.output) << c.input;
  }
  // Usage given as [10,20] fills input_tokens and output_tokens by position; the other counters
  // stay 0, and total_tokens is not worked out as 30. A candidate's position 0 is its index and
  // position 1 the required message, so [0] fails for want of a message.
  const Case responses[] = {
      {R"({"candidates":[{"message":{"role":"assistant","parts":[]}}],"usage":{}})",
       R"({"candidates":[{"index":0,"message":{"parts":[],"role":"assistant"}}],"usage":{"cache_read_tokens":0,)"
       R"("cache_write_tokens":0,"input_tokens":0,"output_tokens":0,"reasoning_tokens":0,"total_tokens":0}})"},
      {R"({"id":"r","usage":[10,20]})",
       R"({"candidates":[],"id":"r","usage":{"cache_read_tokens":0,"cache_write_tokens":0,"input_tokens":10,)"
       R"("output_tokens":20,"reasoning_tokens":0,"total_tokens":0}})"},
      {R"({"candidates":[{"index":1}]})", "error: missing field `message`"},
      {R"({"candidates":[["x"]]})", "error: invalid type: string \"x\", expected usize"},
      {R"({"candidates":[[-1]]})", "error: invalid number"},
      {R"({"candidates":[[0]]})", "error: invalid length 1, expected struct LlmCandidate with 4 elements"},
  };
  for (const auto& c : responses) {
    EXPECT_EQ(llm_test_roundtrip(read_llm_response, llm_response_json, c.input), c.output) << c.input;
  }
}

TEST(LlmModel, PositionalToolDefinitions) {
  struct Case {
    const char* input;
    const char* output;
  };
  // For a short array, the length in the message is the zero-based position of the first required
  // field that is absent, not the array's size. [] passes over kind, which has a default, and
  // stops at name in position 1; ["fn","f"] passes over optional position 2 and stops at
  // input_schema in position 3. For an array that is too long it is the real size, 7. The default
  // kind replaces an absent value but not a null.
  const Case cases[] = {
      {R"({"tools":[[]]})", "error: invalid length 1, expected struct LlmToolDefinition with 6 elements"},
      {R"({"tools":[["fn","f"]]})", "error: invalid length 3, expected struct LlmToolDefinition with 6 elements"},
      {R"({"tools":[["custom","f",null,{}]]})",
       R"({"generation":{},"messages":[],"stream":false,"system":[],"tools":[{"input_schema":{},"kind":"custom","name":"f"}]})"},
      {R"({"tools":[[null,"f",null,{}]]})", "error: invalid type: null, expected a string"},
      {R"({"tools":[["custom","f",null,{},null,{},1]]})", "error: invalid length 7, expected fewer elements in array"},
      {R"({"generation":{"temperature":[1]}})", "error: invalid type: sequence, expected f64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(llm_test_roundtrip(read_llm_request, llm_request_json, c.input), c.output) << c.input;
  }
}

TEST(LlmModel, EventPayloads) {
  // A protocol can also be read from an object whose one key is the variant and whose value is
  // null; it is written back as the plain string.
  auto req = read_llm_request_event_payload(
      llm_test_parse(R"({"input_format":{"messages":null},"request":{"model":"m"}})"));
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ(req->input_format, LlmProtocol::messages);
  EXPECT_EQ(json::to_string(llm_request_event_payload_json(*req)),
            R"({"input_format":"messages","request":{"generation":{},"messages":[],"model":"m","stream":false,"system":[]}})");
  auto bad = read_llm_request_event_payload(llm_test_parse(R"({"input_format":"x","request":{}})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "unknown variant `x`, expected one of `chat_completions`, `messages`, `responses`, `gemini`, `unknown`");
  // Position 0 is the output format and position 1 the response. The one-element array below fails
  // because the response has no default.
  auto resp = read_llm_response_event_payload(llm_test_parse(R"(["gemini",{}])"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(json::to_string(llm_response_event_payload_json(*resp)),
            R"({"output_format":"gemini","response":{"candidates":[]}})");
  EXPECT_FALSE(read_llm_response_event_payload(llm_test_parse(R"(["gemini"])")));
  EXPECT_EQ(llm_tool_choice_mode_name(LlmToolChoiceMode::auto_), "auto");
}

TEST(LlmModel, PositionalUsageAndTextDecoding) {
  // An empty array still counts as usage being given: the optional is set and holds a default
  // record.
  auto usage = read_llm_response(llm_test_parse(R"({"usage":[]})"));
  ASSERT_TRUE(usage);
  EXPECT_EQ(*usage->usage, LlmUsage{});
  EXPECT_EQ(read_llm_response(llm_test_parse(R"({"usage":[1,2,3,4,5,6,7]})")).error().message(),
            "invalid length 7, expected fewer elements in array");
  // A counter that is left out reads as 0, but null is not accepted in its place.
  EXPECT_EQ(read_llm_response(llm_test_parse(R"({"usage":{"input_tokens":null}})")).error().message(),
            "invalid type: null, expected u64");
  // Decoding from text replaces the default kind instead of extending it.
  auto tool = json::decode_text<LlmToolDefinition>(R"({"kind":"custom","name":"f","input_schema":{}})");
  ASSERT_TRUE(tool) << tool.error().message();
  EXPECT_EQ(tool->kind, "custom");
  auto dflt = json::decode_text<LlmToolDefinition>(R"({"name":"f","input_schema":{}})");
  ASSERT_TRUE(dflt);
  EXPECT_EQ(dflt->kind, "function");
}

}  // namespace
}  // namespace corvane::tessaly
