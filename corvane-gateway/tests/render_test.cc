// Canonical requests and responses rendered into each protocol.
#include <gtest/gtest.h>

#include "corvane-gateway/src/conversion/semantic/chat_request.h"
#include "corvane-gateway/src/conversion/semantic/gemini_request.h"
#include "corvane-gateway/src/conversion/semantic/response_render.h"
#include "corvane-gateway/src/conversion/semantic/tools.h"
#include "corvane-gateway/src/understanding/request.h"
#include "corvane-gateway/src/understanding/response.h"
#include "corvane-gateway/tests/test_json.h"

namespace corvane::gateway {
namespace {

using testing::C;
using testing::J;
using tessaly::LlmProtocol;

// The reader's result is dereferenced unchecked, so a body passed here has to be one the protocol
// reader accepts. Error cases need a direct call to the reader instead.
tessaly::LlmResponse read_response(LlmProtocol p, std::string_view body) {
  return understand_llm_response(p, J(body))->response;
}

// Renders a response and hands it back as a JSON value, so tests can look up single members or
// compare the whole text. A failed render is recorded as a non-fatal failure and yields a default
// value, so the calling test carries on after it.
json::Value rendered(const tessaly::LlmResponse& r, LlmProtocol p, std::string_view model = "client-model") {
  auto body = render_llm_response(r, p, model);
  EXPECT_TRUE(body);
  return body ? J(*body) : json::Value();
}

TEST(ResponseRendering, ChatIdsToolCallsAndFinishReasons) {
  // The reply has no stop reason, one call with an empty id and one with its own id. That makes
  // the renderer fill in both the finish reason and the missing call id.
  auto r = read_response(LlmProtocol::messages,
                         R"({"id":"abc","content":[{"type":"text","text":"a"},{"type":"thinking","thinking":"t"},{"type":"tool_use","id":"","name":"f","input":{}},{"type":"tool_use","id":"t1","name":"g","input":{"x":1}}],"usage":{"input_tokens":3,"output_tokens":4}})");
  // Index 3 is the second tool call: text is 0, thinking 1, the call without id 2. The signature
  // is set by hand because the body above carries none. std::get throws if the part at that index
  // is of another kind, so a change to the body must keep this index in step.
  std::get<tessaly::LlmToolCallPart>(r.candidates[0].message.parts[3]).signature = "s";
  json::Value body = rendered(r, LlmProtocol::chat_completions);
  // In the chat completions format "created" is a timestamp, so no fixed expected text could match
  // it. The rest of the body is compared in full.
  body.as_object().erase("created");
  // The empty id becomes call_abc_2, built from the response id "abc" and the call's part index 2.
  // The signed call keeps t1 and carries its signature in the id as t1__thought__s. The total is
  // the sum 3 + 4 = 7, and the detail counters are written as 0 although the reply had none.
  EXPECT_EQ(json::to_string(body),
            C(R"({"id":"abc","object":"chat.completion","model":"client-model","choices":[{"index":0,"finish_reason":"tool_calls","message":{"role":"assistant","content":"a","reasoning_content":"t","tool_calls":[{"id":"call_abc_2","type":"function","function":{"name":"f","arguments":"{}"}},{"id":"t1__thought__s","type":"function","function":{"name":"g","arguments":"{\"x\":1}"}}]}}],"usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7,"prompt_tokens_details":{"cached_tokens":0},"completion_tokens_details":{"reasoning_tokens":0}}})"));

  // Neither an id nor text is present here, so the renderer has to produce an id and decide what
  // to do with the content member.
  auto only_call = read_response(LlmProtocol::messages, R"({"content":[{"type":"tool_use","id":"u","name":"f","input":{}}]})");
  json::Value chat = rendered(only_call, LlmProtocol::chat_completions);
  const json::Value& message = *chat.find("choices")->as_array()[0].find("message");
  // With a tool call and no text the content member is left out altogether, neither null nor an
  // empty string. A response without any candidate behaves differently and gets an empty string.
  EXPECT_EQ(message.find("content"), nullptr);
  EXPECT_EQ(chat.find("choices")->as_array()[0].find("finish_reason")->as_string(), "tool_calls");
  const std::string& generated = chat.find("id")->as_string();
  EXPECT_TRUE(generated.starts_with("chatcmpl_")) << generated;
  // The prefix "chatcmpl_" has 9 characters and the generated part 13, so the whole id has 22. The
  // generated part itself is not compared, just its length.
  EXPECT_EQ(generated.size(), 9u + 13u);
}

TEST(ResponseRendering, EmptyResponseInEveryProtocol) {
  // A default response has no candidates, no id and no usage, so what appears in the bodies below
  // is supplied by the renderers.
  tessaly::LlmResponse empty;
  // Chat invents one choice with empty content and "stop" when there is no candidate. The other
  // protocols checked here answer with an empty list instead: "content", "output" or "candidates".
  json::Value chat = rendered(empty, LlmProtocol::chat_completions);
  EXPECT_EQ(json::to_string(*chat.find("choices")),
            C(R"([{"index":0,"message":{"role":"assistant","content":""},"finish_reason":"stop"}])"));
  EXPECT_EQ(json::to_string(rendered(empty, LlmProtocol::messages)),
            C(R"({"id":"msg_proxy","type":"message","role":"assistant","model":"client-model","content":[],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0,"cache_read_input_tokens":0,"cache_creation_input_tokens":0}})"));
  // Selected members are checked here instead of the whole body. An empty response still counts as
  // "completed", and the missing id falls back to resp_proxy.
  json::Value responses = rendered(empty, LlmProtocol::responses);
  EXPECT_EQ(responses.find("id")->as_string(), "resp_proxy");
  EXPECT_EQ(responses.find("status")->as_string(), "completed");
  EXPECT_TRUE(responses.find("output")->as_array().empty());
  EXPECT_EQ(json::to_string(rendered(empty, LlmProtocol::gemini)),
            C(R"({"modelVersion":"client-model","candidates":[]})"));
  // An unknown protocol comes back as an error result, not as some default format. The ASSERT ends
  // the test if rendering succeeds, because the next line reads the error.
  auto unknown = render_llm_response(empty, LlmProtocol::unknown, "m");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "cannot render an unknown LLM response protocol");
}

TEST(ResponseRendering, ResponsesItemsIdsAndStatus) {
  struct IdCase {
    const char* id;
    const char* expected;
  };
  // Each row covers one step of building the id. Characters other than letters and digits are
  // dropped, so "chatcmpl-ABC_123!x" leaves chatcmplABC123x. If nothing is left, as with "-_-!",
  // the id is resp_proxy. Long ids are cut to 24 characters: the 40 letters of the last row keep
  // 10 + 10 + 4. The prefix resp_ is not counted in the 24.
  const IdCase ids[] = {{"chatcmpl-ABC_123!x", "resp_chatcmplABC123x"},
                        {"-_-!", "resp_proxy"},
                        {"abcdefghijabcdefghijabcdefghijabcdefghij", "resp_abcdefghijabcdefghijabcd"}};
  for (const IdCase& c : ids) {
    tessaly::LlmResponse r;
    r.id = c.id;
    EXPECT_EQ(rendered(r, LlmProtocol::responses).find("id")->as_string(), c.expected);
  }
  // Two choices with different endings: the first has no index, stops normally and has a call
  // without id, while the second ran into the token limit.
  auto r = read_response(LlmProtocol::chat_completions,
                         R"({"id":"x1","choices":[{"message":{"content":"hi","reasoning_content":"why","tool_calls":[{"function":{"name":"f","arguments":"{}"}}]},"finish_reason":"stop"},{"index":1,"message":{"content":"more"},"finish_reason":"MAX_TOKENS"}]})");
  json::Value body = rendered(r, LlmProtocol::responses);
  // One candidate that hit the limit is enough to make the whole response "incomplete", even
  // though the first one ended with "stop". The items in the output keep their own status
  // "completed".
  EXPECT_EQ(body.find("status")->as_string(), "incomplete");
  // Both choices are flattened into one output list, in order. The call gets the suffix 2 because
  // it follows text (0) and reasoning (1) in its message. The second message ends in _1 although
  // its text is the first part of its choice, so that suffix does not come from the part index.
  // The generated call id is used for both "id" and "call_id".
  EXPECT_EQ(json::to_string(*body.find("output")),
            C(R"([{"type":"message","id":"msg_x1_0","role":"assistant","status":"completed","content":[{"type":"output_text","text":"hi","annotations":[]}]},
                  {"type":"reasoning","id":"rs_x1_0","summary":[{"type":"summary_text","text":"why"}]},
                  {"type":"function_call","id":"call_x1_2","call_id":"call_x1_2","name":"f","arguments":"{}","status":"completed"},
                  {"type":"message","id":"msg_x1_1","role":"assistant","status":"completed","content":[{"type":"output_text","text":"more","annotations":[]}]}])"));
}

TEST(ResponseRendering, AnthropicAndGeminiBlocks) {
  tessaly::LlmResponse r;
  // The candidate is built by hand to control exactly which parts are empty: a reasoning part
  // without text, a text part without text, then real text and a signed call.
  r.candidates.push_back(tessaly::LlmCandidate{
      0,
      tessaly::LlmMessage{tessaly::LlmRole::assistant,
                          {tessaly::LlmReasoningPart{}, tessaly::LlmTextPart{"", std::nullopt},
                           tessaly::LlmTextPart{"ok", std::nullopt},
                           tessaly::LlmToolCallPart{"c", "f", J(R"({"a":1})"), std::string("sig")}},
                          std::nullopt,
                          {}},
      std::string("MAX_TOKENS"),
      {}});
  // Empty text is dropped from the messages format, while the empty thinking block stays. The
  // call's signature does not appear in the output.
  EXPECT_EQ(json::to_string(*rendered(r, LlmProtocol::messages).find("content")),
            C(R"([{"type":"thinking","thinking":""},{"type":"text","text":"ok"},{"type":"tool_use","id":"c","name":"f","input":{"a":1}}])"));
  // An explicit reason wins over the presence of a tool call: the message contains one, yet the
  // stop reason is max_tokens and not tool_use.
  EXPECT_EQ(rendered(r, LlmProtocol::messages).find("stop_reason")->as_string(), "max_tokens");
  json::Value gemini = rendered(r, LlmProtocol::gemini);
  // Gemini keeps the empty text part that the messages format drops. Reasoning becomes a text part
  // flagged with "thought", the signature is written next to the functionCall, and the call id "c"
  // is not written at all.
  EXPECT_EQ(json::to_string(gemini.find("candidates")->as_array()[0]),
            C(R"({"index":0,"finishReason":"STOP","content":{"role":"model","parts":[{"text":"","thought":true},{"text":""},{"text":"ok"},{"functionCall":{"name":"f","args":{"a":1}},"thoughtSignature":"sig"}]}})"));
  // Just the spelling of the reason changes. MAX_TOKENS gave STOP above, and the lower-case form
  // gives MAX_TOKENS, so the pair pins how the Gemini mapper treats case.
  r.candidates[0].finish_reason = "max_tokens";
  EXPECT_EQ(rendered(r, LlmProtocol::gemini).find("candidates")->as_array()[0].find("finishReason")->as_string(),
            "MAX_TOKENS");
}

TEST(ResponseRendering, FinishReasonMappers) {
  struct Case {
    std::optional<std::string> reason;
    // Says whether the response contains a tool call. In this table it is set just where the
    // reason is missing, and there it turns the outcome from stop into tool_calls.
    bool tool;
    const char* chat;
    const char* anthropic;
  };
  // The rows mix spellings from several protocols: "length" and "MAX_TOKENS" must give the same
  // answers. SAFETY maps to content_filter for chat but to plain end_turn for Anthropic. An
  // unrecognised reason such as "whatever" is treated like a normal stop instead of being passed
  // on.
  const Case cases[] = {{"length", false, "length", "max_tokens"},   {"MAX_TOKENS", false, "length", "max_tokens"},
                        {"SAFETY", false, "content_filter", "end_turn"}, {"tool_use", false, "tool_calls", "tool_use"},
                        {std::nullopt, true, "tool_calls", "tool_use"},  {std::nullopt, false, "stop", "end_turn"},
                        {"whatever", false, "stop", "end_turn"}};
  for (const Case& c : cases) {
    EXPECT_EQ(chat_finish_reason(c.reason, c.tool), c.chat);
    EXPECT_EQ(anthropic_stop_reason(c.reason, c.tool), c.anthropic);
  }
  // The Gemini mapper takes no tool flag, so a missing reason gives STOP whether or not there are
  // calls.
  EXPECT_EQ(gemini_finish_reason(std::nullopt), "STOP");
  EXPECT_EQ(gemini_finish_reason("content_filter"), "SAFETY");
}

TEST(ResponseRendering, StripNullMembers) {
  // The null members "a" and "b.c" go, so objects are cleaned at depth. Arrays are left as they
  // are: "e" keeps its null element, and the object inside it keeps its null "f". Removing array
  // elements would shift the positions of the others.
  json::Value v = J(R"({"a":null,"b":{"c":null,"d":1},"e":[null,{"f":null}]})");
  strip_null_members(v);
  EXPECT_EQ(json::to_string(v), C(R"({"b":{"d":1},"e":[null,{"f":null}]})"));
}

// ---- request rendering ----

tessaly::LlmRequestEventPayload understood(LlmProtocol p, std::string_view body) {
  // Dereferenced without a check, like read_response, so the body has to be a request that the
  // reader accepts.
  return *understand_llm_request(p, J(body));
}

// Renders a client request as a chat completions body. The cache defaults to null, which means no
// stored reasoning is available to put back.
json::Value chat_body(LlmProtocol client, std::string_view body, std::string_view model = "gpt-4.1",
                      ReasoningCache* cache = nullptr) {
  // A client other than messages is sent down the Responses path, so this helper is meant for
  // those two protocols. A chat or Gemini client would get the wrong conversion code here.
  auto code = client == LlmProtocol::messages ? UpstreamConversion::messages_to_chat : UpstreamConversion::responses_to_chat;
  auto out = render_llm_request(code, understood(client, body), model, cache);
  // The error text is read only when rendering failed, since a successful result has no error to
  // print.
  EXPECT_TRUE(out) << (out ? "" : out.error().to_string());
  return out ? J(*out) : json::Value();
}

TEST(ChatRequestRendering, Cases) {
  struct Case {
    const char* name;
    // The client protocol decides more than how the body is read. A limit of 300 becomes
    // max_completion_tokens for a messages client but max_tokens for a Responses client. Without a
    // limit the first gets 1024, and the second gets no member at all.
    LlmProtocol client;
    // The model changes the output for the same kind of body. A cache_control mark becomes a
    // prompt_cache_breakpoint on gpt-5.6 and gpt-6.0 but vanishes on gpt-5.2. Adaptive thinking
    // with tools gives effort "none" on gpt-4.1, even though the body asks for "low", and "high"
    // on gpt-5.2 when no effort is given.
    const char* model;
    const char* body;
    // A single top-level member is compared per row, so a row stays short and does not break when
    // an unrelated part of the body changes.
    const char* member;
    const char* expected;  // "" = absent
  };
  // Chat needs a tool result in a message of its own, so one user message with text, result, text
  // becomes three messages in the same order. Two input_text parts from a Responses client become
  // two user messages with plain strings, while a messages client keeps its list of parts. An
  // assistant turn with just a call has null content for Responses and no content member for
  // messages. Null members are stripped from a response schema ("x" disappears), but a tool
  // without description keeps "description":null.
  const Case cases[] = {
      {"anthropic default limit", LlmProtocol::messages, "gpt-4.1", R"({"messages":[]})", "max_completion_tokens", "1024"},
      {"anthropic limit", LlmProtocol::messages, "gpt-4.1", R"({"max_tokens":300})", "max_completion_tokens", "300"},
      {"responses limit", LlmProtocol::responses, "gpt-4.1", R"({"max_output_tokens":300})", "max_tokens", "300"},
      {"responses no limit", LlmProtocol::responses, "gpt-4.1", R"({})", "max_tokens", ""},
      {"developer becomes system", LlmProtocol::responses, "gpt-4.1", R"({"instructions":"be good"})", "messages",
       R"([{"role":"system","content":"be good"}])"},
      {"user text, tool result, text", LlmProtocol::messages, "gpt-4.1",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"tool_result","tool_use_id":"r1","content":"res"},{"type":"text","text":"b"}]}]})",
       "messages",
       R"([{"role":"user","content":[{"type":"text","text":"a"}]},{"role":"tool","tool_call_id":"r1","content":"res"},{"role":"user","content":[{"type":"text","text":"b"}]}])"},
      {"responses two texts, call only", LlmProtocol::responses, "gpt-4.1",
       R"({"input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"x"},{"type":"input_text","text":"y"}]},{"type":"function_call","call_id":"c","name":"f","arguments":"{}"}]})",
       "messages",
       R"([{"role":"user","content":"x"},{"role":"user","content":"y"},{"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]}])"},
      {"anthropic call only has no content", LlmProtocol::messages, "gpt-4.1",
       R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"u","name":"f","input":{"a":1}}]}]})",
       "messages",
       R"([{"role":"assistant","tool_calls":[{"id":"u","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}}]}])"},
      {"gate marks cache_control", LlmProtocol::messages, "gpt-5.6",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"a","cache_control":{"type":"ephemeral"}}]}]})",
       "messages",
       R"([{"role":"user","content":[{"type":"text","text":"a","prompt_cache_breakpoint":{"mode":"explicit"}}]}])"},
      {"no gate no mark", LlmProtocol::messages, "gpt-5.2",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"a","cache_control":{"type":"ephemeral"}}]}]})",
       "messages", R"([{"role":"user","content":[{"type":"text","text":"a"}]}])"},
      {"gate image-only tool result", LlmProtocol::messages, "gpt-6.0",
       R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"image","source":{"type":"base64","data":"AA"},"cache_control":{"type":"ephemeral"}}]}]}]})",
       "messages",
       R"([{"role":"tool","tool_call_id":"t","content":[{"type":"text","text":"","prompt_cache_breakpoint":{"mode":"explicit"}}]}])"},
      {"image data url", LlmProtocol::messages, "gpt-4.1",
       R"({"messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA"}}]}]})",
       "messages", R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AA"}}]}])"},
      {"tool choice without name", LlmProtocol::messages, "gpt-4.1", R"({"tool_choice":{"type":"tool"}})", "tool_choice",
       R"({"type":"function","function":{"name":""}})"},
      {"parallel from tool choice", LlmProtocol::messages, "gpt-4.1",
       R"({"tool_choice":{"type":"any","disable_parallel_tool_use":true}})", "parallel_tool_calls", "false"},
      {"parallel from extension", LlmProtocol::responses, "gpt-4.1", R"({"parallel_tool_calls":true})",
       "parallel_tool_calls", "true"},
      {"json schema without strict or name", LlmProtocol::responses, "gpt-4.1",
       R"({"text":{"format":{"type":"json_schema","schema":{"type":"object","x":null}}}})", "response_format",
       R"({"type":"json_schema","json_schema":{"name":"structured_output","schema":{"type":"object"}}})"},
      {"json_object format", LlmProtocol::responses, "gpt-4.1", R"({"text":{"format":{"type":"json_object"}}})",
       "response_format", R"({"type":"json_object"})"},
      {"adaptive with tools on gpt-4.1", LlmProtocol::messages, "gpt-4.1",
       R"({"thinking":{"type":"adaptive"},"output_config":{"effort":"low"},"tools":[{"name":"f","input_schema":{}}]})",
       "reasoning_effort", R"("none")"},
      {"adaptive without tools", LlmProtocol::messages, "gpt-4.1",
       R"({"thinking":{"type":"adaptive"},"output_config":{"effort":"low"}})", "reasoning_effort", R"("low")"},
      {"adaptive default high", LlmProtocol::messages, "gpt-5.2", R"({"thinking":{"type":"adaptive"},"tools":[{"name":"f"}]})",
       "reasoning_effort", R"("high")"},
      {"enabled thinking no effort", LlmProtocol::messages, "gpt-4.1", R"({"thinking":{"type":"enabled"}})",
       "reasoning_effort", ""},
      {"user from metadata", LlmProtocol::messages, "gpt-4.1", R"({"metadata":{"user_id":"u-1"}})", "user", R"("u-1")"},
      {"stream options", LlmProtocol::messages, "gpt-4.1", R"({"stream":true})", "stream_options",
       R"({"include_usage":true})"},
      {"non-function tools give empty list", LlmProtocol::responses, "gpt-4.1",
       R"({"tools":[{"type":"web_search","name":"ws"}]})", "tools", "[]"},
      {"chat tool shape", LlmProtocol::messages, "gpt-4.1",
       R"({"tools":[{"name":"f","input_schema":{"type":"object"}}]})", "tools",
       R"([{"type":"function","function":{"name":"f","description":null,"parameters":{"type":"object"}}}])"},
  };
  for (const Case& c : cases) {
    json::Value body = chat_body(c.client, c.body, c.model);
    const json::Value* m = body.find(c.member);
    // A missing member is turned into an empty string, and so is an empty expectation. A row
    // therefore passes either when both are absent or when both texts agree, and an unexpected
    // member fails a row marked as absent.
    EXPECT_EQ(m ? json::to_string(*m) : "", *c.expected ? C(c.expected) : "") << c.name;
  }
}

TEST(ChatRequestRendering, GateAndDispatch) {
  // The parts of the version are compared as whole numbers: 5.10 passes because 10 is above 6,
  // while 5.1 and 5.2 fail. A suffix such as -mini does not matter, and a plus sign before a
  // number is accepted.
  for (const char* yes : {"gpt-5.6", "gpt-5.10-mini", "gpt-6.0", "gpt-+5.+6"}) EXPECT_TRUE(prompt_cache_breakpoint_gate(yes)) << yes;
  // A name must have both a major and a minor number to pass. "gpt-5" has no minor part, "gpt-5.x"
  // has one that is not a number, and "o3" lacks the prefix.
  for (const char* no : {"gpt-5", "gpt-5.1", "gpt-5.2", "gpt-4.1", "o3", "gpt-5.x"}) EXPECT_FALSE(prompt_cache_breakpoint_gate(no)) << no;
  // The code "none" means that the request is not converted, so asking for a rendering is an error
  // and not an empty body.
  auto passthrough = render_llm_request(UpstreamConversion::none, understood(LlmProtocol::messages, "{}"), "m", nullptr);
  ASSERT_FALSE(passthrough);
  EXPECT_EQ(passthrough.error().message(), "passthrough requests have no renderer");
  // The same entry point also leads to the Gemini renderer, chosen by the conversion code alone.
  // No cache is passed on this path.
  auto gemini = render_llm_request(UpstreamConversion::messages_to_gemini,
                                   understood(LlmProtocol::messages, R"({"messages":[{"role":"user","content":"hi"}]})"),
                                   "gemini-2.5", nullptr);
  ASSERT_TRUE(gemini);
  EXPECT_EQ(*gemini, C(R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})"));
}

TEST(ChatRequestRendering, ResponsesClientsGetReasoningRestored) {
  ReasoningCache cache;
  // The reasoning is stored under the ids of the tool calls it led to. It has to be in the cache
  // before the request is rendered, because the lookup happens during rendering.
  cache.remember_reasoning({"call_abc"}, "earlier thoughts");
  // The input has a call and its output but no reasoning item. The shared id call_abc is the one
  // link to the stored text.
  json::Value body = chat_body(
      LlmProtocol::responses,
      R"({"input":[{"type":"function_call","call_id":"call_abc","name":"f","arguments":"{}"},{"type":"function_call_output","call_id":"call_abc","output":"ok"}]})",
      "deepseek-reasoner", &cache);
  // Message 0 is the assistant message made from the function call, and that is where the restored
  // reasoning must be, ahead of the tool result that follows it.
  EXPECT_EQ(body.find("messages")->as_array()[0].find("reasoning_content")->as_string(), "earlier thoughts");
}

// ---- Gemini request rendering ----

Result<std::string> gemini_request(LlmProtocol client, std::string_view body, std::string_view model = "gemini-2.5-pro") {
  // Returns the result unopened, unlike chat_body, so the same helper serves the tests that expect
  // an error.
  return render_gemini_request(understood(client, body), model);
}

TEST(GeminiRequestRendering, Cases) {
  struct Case {
    const char* name;
    LlmProtocol client;
    // Effort "high" becomes a thinkingLevel on gemini-3-pro but a thinkingBudget of 4096 on
    // gemini-2.5-pro. Effort "none" produces no thinkingConfig at all. Rows whose outcome does not
    // depend on the model use the short name "g".
    const char* model;
    // Tool results are the delicate input. The row with two calls gets its results as b, a, zz,
    // and they are written as fa, fb and then the unmatched one with an empty name. Names are
    // found through the call ids, and adjacent results share one user turn. A string result is
    // wrapped as {"content":...}, while an object such as {"v":1} is used as it is.
    const char* body;
    // Comparing the whole body also proves what is left out, such as tools, toolConfig and
    // systemInstruction when cachedContent is set.
    const char* expected;  // whole body
  };
  const Case cases[] = {
      {"only system", LlmProtocol::chat_completions, "g",
       R"({"messages":[{"role":"system","content":"rules"}]})",
       R"({"contents":[{"role":"user","parts":[{"text":" "}]}],"systemInstruction":{"parts":[{"text":"rules"}]}})"},
      {"image only gets a space, tool result does not", LlmProtocol::messages, "g",
       R"({"messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA"}}]},{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"f","input":{}}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"ok"}]},{"role":"user","content":"next"}]})",
       R"({"contents":[{"role":"user","parts":[{"inlineData":{"mimeType":"image/png","data":"AA"}},{"text":" "}]},{"role":"model","parts":[{"functionCall":{"name":"f","args":{}}}]},{"role":"user","parts":[{"functionResponse":{"name":"f","response":{"content":"ok"}}}]},{"role":"user","parts":[{"text":"next"}]}]})"},
      {"results in call order without ids", LlmProtocol::chat_completions, "g",
       R"({"messages":[{"role":"assistant","tool_calls":[{"id":"a","function":{"name":"fa","arguments":"{}"}},{"id":"b","function":{"name":"fb","arguments":"{}"}}]},{"role":"tool","tool_call_id":"b","content":"rb"},{"role":"tool","tool_call_id":"a","content":{"v":1}},{"role":"tool","tool_call_id":"zz","content":"x"}]})",
       R"({"contents":[{"role":"model","parts":[{"functionCall":{"name":"fa","args":{}}},{"functionCall":{"name":"fb","args":{}}}]},{"role":"user","parts":[{"functionResponse":{"name":"fa","response":{"v":1}}},{"functionResponse":{"name":"fb","response":{"content":"rb"}}},{"functionResponse":{"name":"","response":{"content":"x"}}}]}]})"},
      {"error result", LlmProtocol::messages, "g",
       R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","name":"f","content":"bad","is_error":true}]}]})",
       R"({"contents":[{"role":"user","parts":[{"functionResponse":{"name":"f","response":{"content":"bad","error":true}}}]}]})"},
      {"jpg data url in capitals", LlmProtocol::chat_completions, "g",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"see"},{"type":"image_url","image_url":{"url":"data:image/jpg;BASE64,QUJD"}}]}]})",
       R"({"contents":[{"role":"user","parts":[{"text":"see"},{"inlineData":{"mimeType":"image/jpeg","data":"QUJD"}}]}]})"},
      {"gs mov", LlmProtocol::chat_completions, "g",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"v"},{"type":"image_url","image_url":"gs://b/clip.mov"}]}]})",
       R"({"contents":[{"role":"user","parts":[{"text":"v"},{"fileData":{"mimeType":"video/quicktime","fileUri":"gs://b/clip.mov"}}]}]})"},
      {"gemini-3 effort level", LlmProtocol::chat_completions, "gemini-3-pro", R"({"reasoning_effort":"high"})",
       R"({"contents":[{"role":"user","parts":[{"text":" "}]}],"generationConfig":{"thinkingConfig":{"thinkingLevel":"high","includeThoughts":true}}})"},
      {"effort budget", LlmProtocol::chat_completions, "gemini-2.5-pro", R"({"reasoning_effort":"high"})",
       R"({"contents":[{"role":"user","parts":[{"text":" "}]}],"generationConfig":{"thinkingConfig":{"thinkingBudget":4096,"includeThoughts":true}}})"},
      {"effort none", LlmProtocol::chat_completions, "gemini-3-pro", R"({"reasoning_effort":"none"})",
       R"({"contents":[{"role":"user","parts":[{"text":" "}]}]})"},
      {"cached content drops tools and system", LlmProtocol::chat_completions, "g",
       R"({"cachedContent":"cachedContents/1","messages":[{"role":"system","content":"s"}],"tools":[{"type":"function","function":{"name":"f"}}],"tool_choice":"required"})",
       R"({"contents":[{"role":"user","parts":[{"text":" "}]}],"cachedContent":"cachedContents/1"})"},
      {"tools, choice, generation, schema", LlmProtocol::chat_completions, "g",
       R"({"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"type":"object","additionalProperties":false,"properties":{"a":{"type":["string","null"]}}}}}],"tool_choice":{"type":"function","function":{"name":"f"}},"temperature":0.5,"top_p":1,"n":2,"seed":-3,"max_tokens":7,"stop":["x"],"response_format":{"type":"json_schema","json_schema":{"name":"n","schema":{"const":"v"}}}})",
       R"({"contents":[{"role":"user","parts":[{"text":" "}]}],"tools":[{"functionDeclarations":[{"name":"f","description":"d","parameters":{"type":"object","properties":{"a":{"type":"string","nullable":true}}}}]}],"toolConfig":{"functionCallingConfig":{"mode":"ANY","allowedFunctionNames":["f"]}},"generationConfig":{"temperature":0.5,"topP":1.0,"candidateCount":2,"seed":-3,"maxOutputTokens":7,"stopSequences":["x"],"responseMimeType":"application/json","responseSchema":{"type":"string","enum":["v"]}}})"},
  };
  for (const Case& c : cases) {
    auto out = gemini_request(c.client, c.body, c.model);
    // A failed render ends the whole test here, because the next line would read a value that does
    // not exist. A mere mismatch lets the remaining rows run.
    ASSERT_TRUE(out) << c.name << ": " << out.error().to_string();
    EXPECT_EQ(*out, C(c.expected)) << c.name;
  }
}

TEST(GeminiRequestRendering, ImageErrors) {
  struct Case {
    const char* url;
    const char* message;
  };
  // The first two URLs lack either the parameter or the comma and count as malformed. The third is
  // well formed, but its parameter is utf8 and not base64, so it gets a message of its own.
  // Extensions are matched by case: clip.mov is accepted in the table above, clip.MOV has no known
  // type. Web URLs are refused, with the URL repeated in the message.
  const Case cases[] = {{"data:image/png,AA", "invalid image data URL"},
                        {"data:image/pngAA", "invalid image data URL"},
                        {"data:text/plain;utf8,AA", "image data URL must be base64"},
                        {"gs://b/clip.MOV", "gs:// media needs a MIME type"},
                        {"https://x/y.png", "native Gemini accepts data: or gs:// media URLs, got https://x/y.png"}};
  for (const Case& c : cases) {
    // The URL is pasted between the quotes without escaping, so a new row must not contain a quote
    // or a backslash.
    std::string body = std::string(R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":")") +
                       c.url + R"("}]}]})";
    auto out = gemini_request(LlmProtocol::chat_completions, body);
    ASSERT_FALSE(out) << c.url;
    EXPECT_EQ(out.error().message(), c.message);
  }
}

TEST(ToolConversion, DefinitionsAndCandidates) {
  // Tools of a type other than "function" have no counterpart in either format, so both converters
  // return nothing, and callers have to skip them.
  tessaly::LlmToolDefinition web{"web_search", "w", std::nullopt, J("{}"), std::nullopt, {}};
  EXPECT_FALSE(chat_tool_definition(web));
  EXPECT_FALSE(gemini_function_declaration(web));
  // Strict is set to false, not left empty, to show that an explicit false still reaches the chat
  // definition. The missing description is written as null there.
  tessaly::LlmToolDefinition f{"function", "f", std::nullopt, J(R"({"type":"object"})"), false, {}};
  EXPECT_EQ(json::to_string(*chat_tool_definition(f)),
            C(R"({"type":"function","function":{"name":"f","description":null,"parameters":{"type":"object"},"strict":false}})"));
  // Gemini's declaration leaves out the missing description instead of writing null, and it has no
  // strict member.
  EXPECT_EQ(json::to_string(*gemini_function_declaration(f)), C(R"({"name":"f","parameters":{"type":"object"}})"));
  // The choice has no index of its own, so the position 3 passed in is used. A finish reason that
  // is a number, here 7, counts as missing and is not turned into text.
  auto choice = chat_choice_to_candidate(3, J(R"({"content":"raw","finish_reason":7})"));
  EXPECT_EQ(choice.index, 3u);
  EXPECT_EQ(choice.finish_reason, std::nullopt);
  // An id supplied by the upstream is kept. The response id "r" is passed as well, but it must not
  // lead to a generated id when the call already has one.
  auto kept = gemini_candidate_to_candidate(0, J(R"({"content":{"parts":[{"functionCall":{"id":"mine","name":"g"}}]}})"), "r");
  EXPECT_EQ(std::get<tessaly::LlmToolCallPart>(kept.message.parts[0]).id, "mine");
}

}  // namespace
}  // namespace corvane::gateway
