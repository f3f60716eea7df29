// Provider requests and responses of every protocol read into the canonical model.
#include <gtest/gtest.h>

#include "corvane-gateway/src/understanding/readers.h"
#include "corvane-gateway/src/understanding/request.h"
#include "corvane-gateway/src/understanding/response.h"
#include "corvane-gateway/tests/test_json.h"

namespace corvane::gateway {
namespace {

using testing::C;
using testing::J;
using tessaly::LlmProtocol;

// The canonical JSON of one member of the understood request ("" = absent).
std::string request_member(LlmProtocol protocol, std::string_view body, std::string_view member) {
  // The body goes in as an already parsed value, so a failure here comes from reading the request
  // and not from text parsing. The parse step has its own check in ErrorsAndSharedPayload, through
  // parse_llm_request.
  auto payload = understand_llm_request(protocol, J(body));
  // EXPECT instead of ASSERT, because the gtest ASSERT macros need a function returning void. The
  // failure is recorded here, and the next line returns a marker that is not valid JSON, so it can
  // match no expected value and the caller's loop still reaches its remaining rows.
  EXPECT_TRUE(payload) << body;
  if (!payload) return "<error>";
  // The check goes through the serialised event payload and not the C++ fields, so the rows also
  // pin down member names and which members are left out when unset.
  json::Value v = tessaly::llm_request_event_payload_json(*payload);
  // The pointer refers into v, so v has to stay alive until the member has been printed. The
  // lookup also relies on the payload JSON having a "request" object for every request that was
  // understood.
  const json::Value* m = v.find("request")->find(member);
  // Absent and empty stay distinguishable: a missing member gives "", while a present but empty
  // one prints as "[]" or "{}". The table uses both, for example "[]" for system when a chat
  // request has none of its own, and "" for metadata when the body holds null.
  return m ? json::to_string(*m) : "";
}

// One row checks a single member of a single request. To check two members of the same body,
// repeat the body in two rows, as the two Responses rows with instructions and a string input do.
struct RequestCase {
  const char* name;
  LlmProtocol protocol;
  const char* body;
  // A key of the canonical request, not of the provider's body. The Gemini systemInstruction is
  // looked up under "system", and a max_tokens setting under "generation".
  const char* member;
  const char* expected;  // canonical JSON, or "" when the member is absent
};

// System text is placed by protocol. Chat system messages stay in messages and leave system as an
// empty array; an Anthropic system string becomes a system-role entry, even when it is empty;
// Responses instructions become a developer-role entry. Consecutive Responses function calls
// gather into one assistant message, which is closed by the first output or by the end of the
// input, while a reasoning item gets an assistant message of its own.
TEST(RequestUnderstanding, CasesPerProtocol) {
  // Fallbacks between alternative keys differ, and the rows fix each one. With max_tokens 100 and
  // max_output_tokens 200 the result is 100, but a max_tokens of "100" is a string, so it is
  // skipped and 200 is used. A null stop or reasoning_effort, in contrast, counts as present and
  // hides the alternative, leaving generation as {}. A Gemini call without an id gets one from its
  // position: message 2, part 0 gives "call-2-0".
  const RequestCase cases[] = {
      {"chat system stays in messages", LlmProtocol::chat_completions,
       R"({"messages":[{"role":"system","content":"rules"},{"role":"user","content":"hi"}]})", "system", "[]"},
      {"chat system message kept", LlmProtocol::chat_completions,
       R"({"messages":[{"role":"system","content":"rules"}]})", "messages",
       R"([{"role":"system","parts":[{"type":"text","text":"rules"}]}])"},
      {"chat tool message", LlmProtocol::chat_completions,
       R"({"messages":[{"role":"tool","tool_call_id":"c1","name":"ls","content":"a.txt"}]})", "messages",
       R"([{"role":"tool","name":"ls","parts":[{"type":"tool_result","call_id":"c1","name":"ls","content":"a.txt"}]}])"},
      {"chat reasoning first", LlmProtocol::chat_completions,
       R"({"messages":[{"role":"assistant","reasoning_content":"think","content":"ok","tool_calls":[{"id":"c","function":{"name":"f","arguments":"{\"x\":1}"}}]}]})",
       "messages",
       R"([{"role":"assistant","parts":[{"type":"reasoning","text":"think"},{"type":"text","text":"ok"},{"type":"tool_call","id":"c","name":"f","arguments":{"x":1}}]}])"},
      {"empty content is one empty text", LlmProtocol::chat_completions,
       R"({"messages":[{"role":"user","content":""},{"role":"assistant","content":null}]})", "messages",
       R"([{"role":"user","parts":[{"type":"text","text":""}]}])"},
      {"tool arguments of every shape", LlmProtocol::chat_completions,
       R"({"messages":[{"role":"assistant","tool_calls":[{"id":"a","function":{"name":"f","arguments":"not json"}},{"id":"b","function":{"name":"f","arguments":"   "}},{"call_id":"c","name":"g","input":[1]}]}]})",
       "messages",
       R"([{"role":"assistant","parts":[{"type":"tool_call","id":"a","name":"f","arguments":"not json"},{"type":"tool_call","id":"b","name":"f","arguments":{}},{"type":"tool_call","id":"c","name":"g","arguments":[1]}]}])"},
      {"image urls", LlmProtocol::chat_completions,
       R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AA","detail":"low"}},{"type":"image_url","image_url":"gs://b/x.png"},{"type":"input_image","image_url":"https://x/y.png"}]}]})",
       "messages",
       R"([{"role":"user","parts":[{"type":"image","source":{"type":"data","data":"data:image/png;base64,AA"},"detail":"low"},{"type":"image","source":{"type":"file","uri":"gs://b/x.png"}},{"type":"image","source":{"type":"url","url":"https://x/y.png"}}]}])"},
      {"blocks without type or with unknown type", LlmProtocol::chat_completions,
       R"({"messages":[{"role":"user","content":[{"content":"plain"},{"type":"weird"},{},{"type":"image","source":{"type":"file"}}]}]})",
       "messages",
       R"([{"role":"user","parts":[{"type":"text","text":"plain"},{"type":"unknown","kind":"weird","value":{"type":"weird"}}]}])"},
      {"anthropic string system", LlmProtocol::messages, R"({"system":"be brief","messages":[]})", "system",
       R"([{"role":"system","parts":[{"type":"text","text":"be brief"}]}])"},
      {"anthropic empty system", LlmProtocol::messages, R"({"system":"","messages":[]})", "system",
       R"([{"role":"system","parts":[{"type":"text","text":""}]}])"},
      {"anthropic no system", LlmProtocol::messages, R"({"messages":[]})", "system", "[]"},
      {"anthropic tool result block", LlmProtocol::messages,
       R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":"r"}],"is_error":true}]}]})",
       "messages",
       R"([{"role":"user","parts":[{"type":"tool_result","call_id":"t","content":[{"type":"text","text":"r"}],"is_error":true}]}])"},
      {"responses instructions", LlmProtocol::responses, R"({"instructions":"sys","input":"hello"})", "system",
       R"([{"role":"developer","parts":[{"type":"text","text":"sys"}]}])"},
      {"responses string input", LlmProtocol::responses, R"({"instructions":"sys","input":"hello"})", "messages",
       R"([{"role":"user","parts":[{"type":"text","text":"hello"}]}])"},
      {"responses calls gathered", LlmProtocol::responses,
       R"({"input":[{"type":"function_call","call_id":"a","name":"f","arguments":"{}"},{"type":"function_call","call_id":"b","name":"g","arguments":"{}"},{"type":"function_call_output","call_id":"a","output":"1"},{"type":"function_call_output","call_id":"b","output":"2"}]})",
       "messages",
       R"([{"role":"assistant","parts":[{"type":"tool_call","id":"a","name":"f","arguments":{}},{"type":"tool_call","id":"b","name":"g","arguments":{}}]},{"role":"tool","parts":[{"type":"tool_result","call_id":"a","content":"1"}]},{"role":"tool","parts":[{"type":"tool_result","call_id":"b","content":"2"}]}])"},
      {"responses trailing call", LlmProtocol::responses,
       R"({"input":[{"role":"user","content":"go"},{"type":"function_call","call_id":"a","name":"f"}]})", "messages",
       R"([{"role":"user","parts":[{"type":"text","text":"go"}]},{"role":"assistant","parts":[{"type":"tool_call","id":"a","name":"f","arguments":{}}]}])"},
      {"responses reasoning apart", LlmProtocol::responses,
       R"({"input":[{"type":"reasoning","summary":[{"type":"summary_text","text":"hm"}],"encrypted_content":"E"},{"type":"function_call","call_id":"a","name":"f"},{"type":"function_call_output","call_id":"a","output":"x"}]})",
       "messages",
       R"([{"role":"assistant","parts":[{"type":"reasoning","text":"hm","signature":"E"}]},{"role":"assistant","parts":[{"type":"tool_call","id":"a","name":"f","arguments":{}}]},{"role":"tool","parts":[{"type":"tool_result","call_id":"a","content":"x"}]}])"},
      {"responses item with role but no type is user", LlmProtocol::responses,
       R"({"input":[{"role":"assistant","content":"said"},{"type":"message","role":"assistant","content":[{"type":"output_text","text":"t"}]}]})",
       "messages",
       R"([{"role":"user","parts":[{"type":"text","text":"said"}]},{"role":"assistant","parts":[{"type":"text","text":"t"}]}])"},
      {"gemini generated call id", LlmProtocol::gemini,
       R"({"contents":[{"role":"user","parts":[{"text":"a"}]},{"role":"user","parts":[{"text":"b"}]},{"role":"model","parts":[{"functionCall":{"name":"f"}}]}]})",
       "messages",
       R"([{"role":"user","parts":[{"type":"text","text":"a"}]},{"role":"user","parts":[{"type":"text","text":"b"}]},{"role":"assistant","parts":[{"type":"tool_call","id":"call-2-0","name":"f","arguments":{}}]}])"},
      {"gemini thought parts", LlmProtocol::gemini,
       R"({"contents":[{"parts":[{"text":"r","thought":true},{"text":"s","thought":"yes"},{"inlineData":{"mimeType":"image/png","data":"AA"}},{"functionResponse":{"id":"i","name":"f","response":{"ok":1}}}]}]})",
       "messages",
       R"([{"role":"user","parts":[{"type":"reasoning","text":"r"},{"type":"text","text":"s"},{"type":"image","source":{"type":"data","data":"AA"},"media_type":"image/png"},{"type":"tool_result","call_id":"i","name":"f","content":{"ok":1}}]}])"},
      {"gemini system instruction", LlmProtocol::gemini, R"({"systemInstruction":{"parts":[{"text":"s"}]}})", "system",
       R"([{"role":"system","parts":[{"type":"text","text":"s"}]}])"},
      {"gemini keeps top-level response_format without generationConfig", LlmProtocol::gemini,
       R"({"response_format":{"type":"json_object"}})", "response_format", R"({"kind":"json_object"})"},
      {"gemini generationConfig without mime clears response_format", LlmProtocol::gemini,
       R"({"response_format":{"type":"json_object"},"generationConfig":{"temperature":0.5}})", "response_format", ""},
      {"gemini generation config", LlmProtocol::gemini,
       R"({"generationConfig":{"topK":3,"maxOutputTokens":9,"responseMimeType":"application/json","responseJsonSchema":{"type":"object"},"thinkingConfig":{"thinkingBudget":-1}}})",
       "generation", R"({"top_k":3,"max_output_tokens":9,"thinking_budget":-1})"},
      {"gemini tools", LlmProtocol::gemini,
       R"({"tools":[{"functionDeclarations":[{"name":"f","description":"d"},{"description":"nameless"}]}]})", "tools",
       R"([{"kind":"function","name":"f","description":"d","input_schema":{"type":"object","properties":{}}}])"},
      {"gemini tool config one name", LlmProtocol::gemini,
       R"({"toolConfig":{"functionCallingConfig":{"mode":"ANY","allowedFunctionNames":["f"]}}})", "tool_choice",
       R"({"mode":"tool","name":"f"})"},
      {"gemini tool config many names", LlmProtocol::gemini,
       R"({"toolConfig":{"functionCallingConfig":{"mode":"ANY","allowedFunctionNames":["f","g"]}}})", "tool_choice",
       R"({"mode":"required","name":"f"})"},
      {"tool_choice any", LlmProtocol::messages, R"({"tool_choice":"any"})", "tool_choice", R"({"mode":"required"})"},
      {"tool_choice function object", LlmProtocol::chat_completions,
       R"({"tool_choice":{"type":"function","function":{"name":"f"}}})", "tool_choice", R"({"mode":"tool","name":"f"})"},
      {"tool_choice auto no parallel", LlmProtocol::messages,
       R"({"tool_choice":{"type":"auto","disable_parallel_tool_use":true}})", "tool_choice",
       R"({"mode":"auto","parallel":false})"},
      {"max tokens precedence", LlmProtocol::responses, R"({"max_tokens":100,"max_output_tokens":200})", "generation",
       R"({"max_output_tokens":100})"},
      {"max tokens wrong type skipped", LlmProtocol::responses, R"({"max_tokens":"100","max_output_tokens":200})",
       "generation", R"({"max_output_tokens":200})"},
      {"stop string", LlmProtocol::chat_completions, R"({"stop":"END"})", "generation", R"({"stop_sequences":["END"]})"},
      {"stop null wins", LlmProtocol::chat_completions, R"({"stop":null,"stop_sequences":["X"]})", "generation", R"({})"},
      {"reasoning_effort null hides the rest", LlmProtocol::chat_completions,
       R"({"reasoning_effort":null,"reasoning":{"effort":"high"}})", "generation", R"({})"},
      {"tools without name dropped", LlmProtocol::chat_completions,
       R"({"tools":[{"type":"function","function":{"name":"f"}},{"type":"function","function":{"description":"x"}}]})",
       "tools", R"([{"kind":"function","name":"f","input_schema":{"type":"object","properties":{}}}])"},
      {"responses tool extensions", LlmProtocol::responses,
       R"({"tools":[{"type":"function","name":"f","parameters":{"type":"object"},"strict":true}]})", "tools",
       R"([{"kind":"function","name":"f","input_schema":{"type":"object"},"strict":true,"extensions":{"wire.parameters":{"type":"object"},"wire.strict":true}}])"},
      {"metadata null absent", LlmProtocol::messages, R"({"metadata":null,"user":null})", "metadata", ""},
      {"user null adds no extension", LlmProtocol::messages, R"({"metadata":null,"user":null})", "extensions", ""},
      {"extensions copied", LlmProtocol::messages,
       R"({"thinking":{"type":"adaptive"},"parallel_tool_calls":false,"cachedContent":"c"})", "extensions",
       R"({"anthropic.thinking":{"type":"adaptive"},"openai.parallel_tool_calls":false,"google.cached_content":"c"})"},
      {"response_format json_schema", LlmProtocol::chat_completions,
       R"({"response_format":{"type":"json_schema","json_schema":{"name":"n","schema":{"type":"object"},"strict":true}}})",
       "response_format", R"({"kind":"json_schema","name":"n","schema":{"type":"object"},"strict":true})"},
      {"responses text.format", LlmProtocol::responses, R"({"text":{"format":{"name":"n","schema":{}}}})",
       "response_format", R"({"kind":"json_schema","name":"n","schema":{}})"},
  };
  for (const RequestCase& c : cases) {
    // Both sides are compared as text, so the expected literal has to pass through C to take the
    // same canonical form as the printed member. An empty string is not JSON and must bypass C;
    // the test on the first character detects it, since an empty C string starts with its
    // terminator.
    std::string expected = *c.expected ? C(c.expected) : "";
    EXPECT_EQ(request_member(c.protocol, c.body, c.member), expected) << c.name;
  }
}

// Two failures are kept apart by their messages: text that does not parse, and valid JSON whose
// top level is not an object. The success path then shows that parse_llm_request hands back both
// the understood payload and the JSON body.
TEST(RequestUnderstanding, ErrorsAndSharedPayload) {
  // An array is valid JSON, so this input gets past parsing and fails only on the shape of its top
  // level.
  auto not_object = understand_llm_request(LlmProtocol::chat_completions, J("[1]"));
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error().message(), "LLM request must be a JSON object");
  auto not_json = parse_llm_request(LlmProtocol::chat_completions, "{oops");
  // ASSERT stops the test here because error() is meaningful only on a result that failed.
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().message(), "parse LLM request");
  auto parsed = parse_llm_request(LlmProtocol::messages, R"({"model":"m","stream":true,"messages":[]})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->payload->input_format, LlmProtocol::messages);
  EXPECT_TRUE(parsed->payload->request.stream);
  EXPECT_EQ(parsed->payload->request.model, "m");
  // The parsed body is kept whole next to the payload, so members that the canonical model does
  // not carry can still be read from it.
  EXPECT_EQ(parsed->body, J(R"({"model":"m","stream":true,"messages":[]})"));
  // A protocol value that matches no known reader is not an error: the request is still
  // understood, and its input format is recorded as unknown. The empty object also shows that no
  // member of the body is required.
  auto beyond = understand_llm_request(static_cast<LlmProtocol>(9), J("{}"));
  EXPECT_EQ(beyond->input_format, LlmProtocol::unknown);
}

TEST(Readers, ValueToTextAndBlockRules) {
  // Array elements are turned into text one by one and joined with a newline. The string gives
  // "a", the object gives its text "b", and the number 3 adds neither text nor a separator.
  EXPECT_EQ(value_to_text(J(R"(["a",{"text":"b"},3])")), "a\nb");
  // An empty string counts as no text here, unlike message content in the request table, where ""
  // still produces one empty text part.
  EXPECT_EQ(value_to_text(J(R"("")")), std::nullopt);
  // An object without text of its own is read through its content, so the text is found two levels
  // down.
  EXPECT_EQ(value_to_text(J(R"({"content":[{"text":"x"}]})")), "x");
  // A block with neither a type nor any content yields no part, which is why the {} in the request
  // table vanishes. A block with an unrecognised type is kept there as an unknown part instead.
  EXPECT_FALSE(read_content_part(J("{}")));
  // The media type sits inside source on the wire but ends up on the image part itself, beside the
  // source.
  auto anth_image = read_content_part(J(R"({"type":"image","source":{"type":"url","url":"u","media_type":"image/gif"}})"));
  ASSERT_TRUE(anth_image);
  // std::get throws if the part is not an image, so this line checks the chosen alternative as
  // well as the media type.
  EXPECT_EQ(std::get<tessaly::LlmImagePart>(*anth_image).media_type, "image/gif");
  auto call = read_tool_call(J(R"({"id":5,"call_id":"c","function":{"name":"f"},"thoughtSignature":"s"})"));
  EXPECT_EQ(call.id, "");  // a present id of the wrong type hides call_id
  EXPECT_EQ(call.signature, "s");
}

// The response counterpart of request_member. It prints the whole response instead of one member,
// so each expected literal must list everything the reader sets, and an unexpected extra member
// fails the row.
std::string response_json(LlmProtocol protocol, std::string_view body) {
  auto payload = understand_llm_response(protocol, J(body));
  EXPECT_TRUE(payload) << body;
  return payload ? json::to_string(tessaly::llm_response_json(payload->response)) : "<error>";
}

// Missing totals are computed: 1 prompt and 2 completion tokens give a total of 3, and Gemini's
// lone prompt count of 2 gives a total of 2 with the other counts at 0. A chat choice without a
// message object is itself read as the message, and it keeps its own index of 5.
TEST(ResponseUnderstanding, CasesPerProtocol) {
  struct Case {
    LlmProtocol protocol;
    const char* body;
    const char* expected;
  };
  // Empty output differs by protocol: chat content of null still gives a candidate with no parts,
  // while an empty Anthropic content array gives no candidate, and its stop_reason goes with it.
  // Responses output items fold into one candidate whose finish reason is the status; the
  // unrecognised web_search_call is kept as an unknown part and the typeless item is dropped.
  // Gemini calls without an id are named by candidate and part, so candidate 1, part 2 gives
  // "call_gemini_1_2", while the id "own" is left alone.
  const Case cases[] = {
      {LlmProtocol::chat_completions,
       R"({"id":"c1","model":"m","choices":[{"message":{"role":"assistant","content":"hi"},"finish_reason":"stop"},{"index":5,"role":"assistant","content":"raw"}],"usage":{"prompt_tokens":1,"completion_tokens":2}})",
       R"({"id":"c1","model":"m","candidates":[{"index":0,"message":{"role":"assistant","parts":[{"type":"text","text":"hi"}]},"finish_reason":"stop"},{"index":5,"message":{"role":"assistant","parts":[{"type":"text","text":"raw"}]}}],"usage":{"input_tokens":1,"output_tokens":2,"total_tokens":3,"cache_read_tokens":0,"cache_write_tokens":0,"reasoning_tokens":0}})"},
      {LlmProtocol::chat_completions, R"({"choices":[{"message":{"content":null}}]})",
       R"({"candidates":[{"index":0,"message":{"role":"assistant","parts":[]}}]})"},
      {LlmProtocol::messages, R"({"id":"m1","content":[],"stop_reason":"end_turn"})", R"({"id":"m1","candidates":[]})"},
      {LlmProtocol::messages,
       R"({"id":"m1","model":"claude","content":[{"type":"thinking","thinking":"t","signature":"S"},{"type":"text","text":"a"},{"type":"tool_use","id":"u","name":"f","input":{"q":1}}],"stop_reason":"tool_use"})",
       R"({"id":"m1","model":"claude","candidates":[{"index":0,"message":{"role":"assistant","parts":[{"type":"reasoning","text":"t","signature":"S"},{"type":"text","text":"a"},{"type":"tool_call","id":"u","name":"f","arguments":{"q":1}}]},"finish_reason":"tool_use"}]})"},
      {LlmProtocol::responses,
       R"({"id":"r","status":"completed","output":[{"type":"reasoning","summary":[{"type":"summary_text","text":"why"}]},{"type":"message","content":[{"type":"output_text","text":"yes"}]},{"type":"function_call","call_id":"c","name":"f","arguments":"{}"},{"type":"web_search_call","id":"w"},{"id":"typeless"}]})",
       R"({"id":"r","candidates":[{"index":0,"message":{"role":"assistant","parts":[{"type":"reasoning","text":"why"},{"type":"text","text":"yes"},{"type":"tool_call","id":"c","name":"f","arguments":{}},{"type":"unknown","kind":"web_search_call","value":{"type":"web_search_call","id":"w"}}]},"finish_reason":"completed"}]})"},
      {LlmProtocol::gemini,
       R"({"candidates":[{"content":{"parts":[{"text":"a"}]},"finishReason":"STOP"},{"content":{"parts":[{"text":"x"},{"text":"y"},{"functionCall":{"name":"f","args":{"k":1}}},{"functionCall":{"id":"own","name":"g"}}]}}],"usageMetadata":{"promptTokenCount":2}})",
       R"({"candidates":[{"index":0,"message":{"role":"assistant","parts":[{"type":"text","text":"a"}]},"finish_reason":"STOP"},{"index":1,"message":{"role":"assistant","parts":[{"type":"text","text":"x"},{"type":"text","text":"y"},{"type":"tool_call","id":"call_gemini_1_2","name":"f","arguments":{"k":1}},{"type":"tool_call","id":"own","name":"g","arguments":{}}]}}],"usage":{"input_tokens":2,"output_tokens":0,"total_tokens":2,"cache_read_tokens":0,"cache_write_tokens":0,"reasoning_tokens":0}})"},
  };
  // These rows have no name, so the body is printed to identify the one that failed.
  for (const Case& c : cases) EXPECT_EQ(response_json(c.protocol, c.body), C(c.expected)) << c.body;
  // A bare JSON string parses but is not an object, the same shape rule that requests follow.
  auto bad = understand_llm_response(LlmProtocol::messages, J(R"("text")"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "LLM response must be a JSON object");
}

// A streamed response is summarised from its collected text and token counts, not from a provider
// body. The extensions mark this: the response is flagged as streamed, and the candidate is
// flagged as holding visible text only. The expected JSON has no id and no finish reason.
TEST(ResponseUnderstanding, StreamedSummary) {
  // The six counts are given by position, in the order input, output, total, cache read, cache
  // write, reasoning. They are all different, so a swapped pair would show up in the JSON below.
  // Changing the order of the TokenUsage members would shift these numbers without a compile
  // error.
  auto with_text = summarize_streamed_response(LlmProtocol::messages, "claude", "hello", TokenUsage{1, 2, 3, 4, 5, 6});
  EXPECT_EQ(json::to_string(tessaly::llm_response_json(with_text.response)),
            C(R"({"model":"claude","candidates":[{"index":0,"message":{"role":"assistant","parts":[{"type":"text","text":"hello"}]},"extensions":{"capture.completeness":"visible_text"}}],"usage":{"input_tokens":1,"output_tokens":2,"total_tokens":3,"cache_read_tokens":4,"cache_write_tokens":5,"reasoning_tokens":6},"extensions":{"capture.streaming":true}})"));
  auto empty = summarize_streamed_response(LlmProtocol::gemini, "g", "", TokenUsage{});
  // With no text there is no candidate at all, instead of one holding an empty text part.
  EXPECT_TRUE(empty.response.candidates.empty());
  EXPECT_EQ(empty.response.model, "g");
  // Usage is set even when the counts are default-constructed, so its presence does not show that
  // a provider reported any.
  EXPECT_TRUE(empty.response.usage.has_value());
}

}  // namespace
}  // namespace corvane::gateway
