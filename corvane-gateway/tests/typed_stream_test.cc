// Streamed replies: pass-through, translation into each client protocol, and
// how a translated stream closes.
#include <gtest/gtest.h>

#include "corvane-gateway/src/conversion/typed_stream/typed_stream.h"
#include "corvane-gateway/tests/stream_fixtures.h"
#include "corvane-gateway/tests/test_json.h"

namespace corvane::gateway {
namespace {

using namespace testing;
using tessaly::LlmProtocol;

// The code and client must be a pair that new_typed_stream accepts, because the result is
// dereferenced even after the expectation fails.
TypedStream make_stream(std::uint8_t code, LlmProtocol client, std::string_view model = "client-model") {
  auto s = new_typed_stream(code, client, model);
  EXPECT_TRUE(s.has_value());
  // Fixed clock values so outputs compare across streams.
  s->translator.created = 1700000000;
  // The id normally carries the current time in milliseconds, so two streams made moments apart
  // would differ in their output. The Responses form has its own prefix and no underscore before
  // the number.
  s->translator.id = client == LlmProtocol::responses ? "resp_stream1700000000000" : "stream_1700000000000";
  return std::move(*s);
}

// Returns what a client would receive in total: the output of the chunks plus the closing bytes of
// finish_typed_stream. This finishes the stream, so a comparison needs a new one for each run.
std::string relay(TypedStream& stream, const std::vector<std::string_view>& pieces) {
  std::string out;
  for (std::string_view piece : pieces) {
    auto bytes = process_stream_chunk(stream, piece);
    EXPECT_TRUE(bytes) << bytes.error().to_string();
    if (bytes) out += *bytes;
  }
  auto tail = finish_typed_stream(stream);
  EXPECT_TRUE(tail);
  if (tail) out += *tail;
  return out;
}

// Feeding the upstream as a single chunk gives the reference that the split runs are compared
// with.
std::string relay_whole(std::uint8_t code, LlmProtocol client, std::string_view upstream) {
  TypedStream s = make_stream(code, client);
  return relay(s, {upstream});
}

// The names of the SSE events of a translated stream ("data" for unnamed chunks).
std::vector<std::string> event_names(std::string_view sse) {
  std::vector<std::string> names;
  std::size_t pos = 0;
  while (pos < sse.size()) {
    // Each frame, the last included, has to end in a blank line, because pos moves on by end + 2.
    std::size_t end = sse.find("\n\n", pos);
    std::string_view frame = sse.substr(pos, end - pos);
    // "event: " is 7 characters long. In "event: message_stop\n..." the newline is at 19, so 19 -
    // 7 = 12 characters are taken as the name.
    names.push_back(frame.starts_with("event: ") ? std::string(frame.substr(7, frame.find('\n') - 7)) : "data");
    pos = end + 2;
  }
  return names;
}

// The JSON payloads of a translated stream, in order ("[DONE]" skipped).
std::vector<json::Value> payloads(std::string_view sse) {
  std::vector<json::Value> out;
  std::size_t pos = 0;
  // Searching for "data: " steps over the event lines. Continuing from the end of the frame keeps
  // a "data: " inside a JSON string from being taken for another payload. It assumes one data line
  // per frame.
  while ((pos = sse.find("data: ", pos)) != std::string_view::npos) {
    std::size_t end = sse.find("\n\n", pos);
    std::string_view data = sse.substr(pos + 6, end - pos - 6);
    if (data != "[DONE]") out.push_back(J(data));
    pos = end;
  }
  return out;
}

// The code fixes the upstream format, so the fixture must suit it: 1 and 2 read a chat stream, 3
// to 5 a Gemini one. Code 0, used elsewhere, passes bytes through.
struct Conversion {
  std::uint8_t code;
  LlmProtocol client;
  const char* upstream_fixture;
};
const Conversion kConversions[] = {{1, LlmProtocol::messages, "chat.sse"},
                                   {2, LlmProtocol::responses, "chat.sse"},
                                   {3, LlmProtocol::chat_completions, "gemini.sse"},
                                   {4, LlmProtocol::messages, "gemini.sse"},
                                   {5, LlmProtocol::responses, "gemini.sse"}};

TEST(TypedStream, PassThroughIsByteExactWhateverTheSplit) {
  const std::pair<const char*, LlmProtocol> fixtures[] = {{"chat.sse", LlmProtocol::chat_completions},
                                                          {"messages.sse", LlmProtocol::messages},
                                                          {"responses.sse", LlmProtocol::responses},
                                                          {"gemini.sse", LlmProtocol::gemini}};
  std::mt19937 rng(7);
  for (const auto& [file, protocol] : fixtures) {
    std::string text = read_fixture(file);
    for (int round = 0; round < 50; ++round) {
      TypedStream s = make_stream(0, protocol);
      EXPECT_TRUE(s.passthrough);
      // round % 9 + 1 gives 1 to 9 cuts, so 2 to 10 pieces, some of which may be empty.
      ASSERT_EQ(relay(s, split_at(text, random_cuts(rng, text.size(), round % 9 + 1))), text) << file;
      // Decoding runs alongside the relay: raw must hold the same bytes that the client got.
      EXPECT_EQ(s.decoder.raw, text);
      // The capture still learns the content.
      EXPECT_FALSE(s.decoder.candidates.at(0).text.empty());
      EXPECT_TRUE(s.decoder.usage.has_value());
    }
  }
  // An undecodable frame still reaches the client byte for byte.
  TypedStream s = make_stream(0, LlmProtocol::chat_completions);
  // The first frame is not JSON and the second is not UTF-8. Relay also expects each call to
  // succeed, so a decode failure must not surface in pass-through mode, whereas a translated
  // stream returns it as an error.
  std::string bad = "data: {not json\n\ndata: \xff\xfe\n\n";
  EXPECT_EQ(relay(s, {bad}), bad);
}

TEST(TypedStream, ConstructionRules) {
  // Translation needs a known client protocol to write; without one there is no stream at all.
  EXPECT_FALSE(new_typed_stream(1, LlmProtocol::unknown, "m").has_value());
  auto gemini_client = new_typed_stream(0, LlmProtocol::gemini, "m");
  ASSERT_TRUE(gemini_client);
  EXPECT_TRUE(gemini_client->passthrough);
  // In pass-through the decoder uses the client's own protocol, as both sides speak the same
  // format.
  EXPECT_EQ(gemini_client->decoder.protocol, LlmProtocol::gemini);
  auto chat_up = new_typed_stream(2, LlmProtocol::responses, "m");
  // With a translation code the decoder follows the upstream instead: chat for code 2, even though
  // the client speaks Responses.
  EXPECT_EQ(chat_up->decoder.protocol, LlmProtocol::chat_completions);
  EXPECT_TRUE(chat_up->translator.id.starts_with("resp_stream")) << chat_up->translator.id;
  auto messages = new_typed_stream(4, LlmProtocol::messages, "m");
  EXPECT_EQ(messages->decoder.protocol, LlmProtocol::gemini);
  EXPECT_TRUE(messages->translator.id.starts_with("stream_"));
  // The characters after the 7 of "stream_" are milliseconds, while created is in seconds. An id
  // ending in 1700000000000 therefore has to go with a created of 1700000000.
  EXPECT_EQ(messages->translator.created * 1000 / 1000, std::stoll(messages->translator.id.substr(7)) / 1000);
}

// Covers decoder and translator together: the output text must match byte for byte, so frame
// order, block indexes and sequence numbers may not depend on chunking either.
TEST(TypedStream, TranslationIsIndependentOfChunkBoundaries) {
  std::mt19937 rng(99);
  for (const Conversion& c : kConversions) {
    std::string upstream = read_fixture(c.upstream_fixture);
    std::string whole = relay_whole(c.code, c.client, upstream);
    for (std::size_t cut = 0; cut <= upstream.size(); ++cut) {
      // A new stream for each cut, since relay closes the one it is given and the translator
      // remembers what it has opened.
      TypedStream s = make_stream(c.code, c.client);
      ASSERT_EQ(relay(s, split_at(upstream, {cut})), whole) << int(c.code) << " cut " << cut;
    }
    for (int round = 0; round < 30; ++round) {
      TypedStream s = make_stream(c.code, c.client);
      ASSERT_EQ(relay(s, split_at(upstream, random_cuts(rng, upstream.size(), 40))), whole) << int(c.code);
    }
  }
}

// Round trip: the upstream is translated, then a second decoder reads the result in the client's
// protocol, and the contents gathered by the two decoders are compared. Text, tool calls and token
// counts have to survive the change of format.
TEST(TypedStream, TranslatedStreamsCarryTheUpstreamContent) {
  for (const Conversion& c : kConversions) {
    std::string upstream = read_fixture(c.upstream_fixture);
    TypedStream s = make_stream(c.code, c.client);
    std::string translated = relay(s, {upstream});
    // Read the translated stream back as the client would.
    StreamDecoderState client(c.client, "unused");
    ASSERT_TRUE(parse_provider_sse_frame(client, translated)) << translated;
    EXPECT_TRUE(client.terminated) << int(c.code);
    const StreamCandidate& up = s.decoder.candidates.at(0);
    const StreamCandidate& down = client.candidates.at(0);
    EXPECT_EQ(down.text, up.text) << int(c.code);
    if (c.client == LlmProtocol::responses) {
      // Responses argument deltas name their item, not the call: read the calls
      // from the completed response instead.
      std::vector<json::Value> events = payloads(translated);
      const json::Value& output = *events.back().find("response")->find("output");
      std::vector<const json::Value*> calls;
      for (const auto& item : output.as_array()) {
        if (item.find("type")->as_string() == "function_call") calls.push_back(&item);
      }
      ASSERT_EQ(calls.size(), up.tool_calls.size());
      EXPECT_EQ(calls[0]->find("call_id")->as_string(), up.tool_calls[0].id);
      EXPECT_EQ(calls[0]->find("name")->as_string(), up.tool_calls[0].name);
      // Arguments are a string containing JSON. Parsing both sides compares their values, so a
      // difference in spacing or key order does not matter.
      EXPECT_EQ(J(calls[0]->find("arguments")->as_string()), J(up.tool_calls[0].arguments));
    } else {
      ASSERT_EQ(down.tool_calls.size(), up.tool_calls.size()) << int(c.code);
      EXPECT_EQ(down.tool_calls[0].name, up.tool_calls[0].name);
      EXPECT_EQ(J(down.tool_calls[0].arguments), J(up.tool_calls[0].arguments));
    }
    // Reasoning is compared for Messages and Responses clients; for chat clients this test makes
    // no demand on it.
    if (c.client != LlmProtocol::chat_completions) {
      EXPECT_EQ(down.reasoning, up.reasoning) << int(c.code);
    }
    ASSERT_TRUE(client.usage.has_value()) << int(c.code);
    // The comparison stops at input and output tokens, as not every client format carries the
    // other counts: the Messages usage checked in MessagesClientBlocks has no total and no
    // reasoning figure.
    EXPECT_EQ(client.usage->input_tokens, s.decoder.usage->input_tokens);
    EXPECT_EQ(client.usage->output_tokens, s.decoder.usage->output_tokens);
    // Valid stream openings.
    std::vector<std::string> names = event_names(translated);
    if (c.client == LlmProtocol::messages) {
      EXPECT_EQ(names.front(), "message_start");
      EXPECT_EQ(names.back(), "message_stop");
    } else if (c.client == LlmProtocol::responses) {
      EXPECT_EQ(names.front(), "response.created");
      EXPECT_EQ(names.back(), "response.completed");
      EXPECT_TRUE(payloads(translated).front().find("response")->find("id")->as_string().starts_with("resp_"));
    } else {
      EXPECT_TRUE(translated.ends_with("data: [DONE]\n\n"));
    }
  }
}

TEST(TypedStream, ChatClientChunks) {
  TypedStream s = make_stream(3, LlmProtocol::chat_completions);
  SseTranslatorState& t = s.translator;
  // Events go straight to the translator, without a decoder, so orders can be tried that a
  // provider may not send: here arguments for "b" come without a start, and usage arrives between
  // two pieces of tool calls.
  auto out = translate_sse_stream(
      t, {StreamStart{std::nullopt, "m"}, ToolCallStart{"a", "f", std::string("SIG"), 0}, ToolCallArgumentsDelta{"b", "{}", 0},
          StreamUsage{TokenUsage{1, 2, 3, 4, 5, 6}}, ToolCallArgumentsDelta{"a", "{}", 0}, StreamFinish{std::nullopt, 0}});
  ASSERT_TRUE(out);
  // One chunk per event, in order. The client's model name replaces the upstream "m", and the
  // signature travels inside the call id as "a__thought__SIG". Call "a" takes index 0 and the
  // unannounced "b" index 1; the later piece for "a" finds index 0 again. Usage gets a chunk of
  // its own with empty choices, and its cache-write count of 5 is not sent. The keys are in sorted
  // order.
  EXPECT_EQ(*out,
            "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"},\"finish_reason\":null,\"index\":0}],\"created\":1700000000,\"id\":\"stream_1700000000000\",\"model\":\"client-model\",\"object\":\"chat.completion.chunk\"}\n\n"
            "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"function\":{\"arguments\":\"\",\"name\":\"f\"},\"id\":\"a__thought__SIG\",\"index\":0,\"type\":\"function\"}]},\"finish_reason\":null,\"index\":0}],\"created\":1700000000,\"id\":\"stream_1700000000000\",\"model\":\"client-model\",\"object\":\"chat.completion.chunk\"}\n\n"
            "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"function\":{\"arguments\":\"{}\"},\"index\":1}]},\"finish_reason\":null,\"index\":0}],\"created\":1700000000,\"id\":\"stream_1700000000000\",\"model\":\"client-model\",\"object\":\"chat.completion.chunk\"}\n\n"
            "data: {\"choices\":[],\"created\":1700000000,\"id\":\"stream_1700000000000\",\"model\":\"client-model\",\"object\":\"chat.completion.chunk\",\"usage\":{\"completion_tokens\":2,\"completion_tokens_details\":{\"reasoning_tokens\":6},\"prompt_tokens\":1,\"prompt_tokens_details\":{\"cached_tokens\":4},\"total_tokens\":3}}\n\n"
            "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"function\":{\"arguments\":\"{}\"},\"index\":0}]},\"finish_reason\":null,\"index\":0}],\"created\":1700000000,\"id\":\"stream_1700000000000\",\"model\":\"client-model\",\"object\":\"chat.completion.chunk\"}\n\n"
            "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\",\"index\":0}],\"created\":1700000000,\"id\":\"stream_1700000000000\",\"model\":\"client-model\",\"object\":\"chat.completion.chunk\"}\n\n");
  // A finish without a reason depends on what came before: "tool_calls" above, where calls were
  // seen, and "stop" here, where there were none.
  TypedStream plain = make_stream(3, LlmProtocol::chat_completions);
  auto stop = translate_sse_stream(plain.translator, {StreamFinish{std::nullopt, 0}});
  EXPECT_NE(stop->find("\"finish_reason\":\"stop\""), std::string::npos);
}

TEST(TypedStream, MessagesClientBlocks) {
  TypedStream s = make_stream(4, LlmProtocol::messages);
  // There is no StreamStart, so the translator has to open the message itself at the first delta.
  // Text "b" returns to the text block after a tool block has been opened.
  auto out = translate_sse_stream(
      s.translator, {TextDelta{"a", 0}, ToolCallStart{"t1", "f", std::nullopt, 0}, TextDelta{"b", 0},
                     ToolCallArgumentsDelta{"t2", "{}", 0}, StreamUsage{TokenUsage{1, 1, 2, 0, 0, 0}},
                     StreamUsage{TokenUsage{5, 6, 11, 7, 0, 0}}});
  ASSERT_TRUE(out);
  // Stands in for an upstream that ended properly; without it finish_typed_stream would close with
  // an error event, as in CutUpstreamStreamsEndIncomplete.
  s.decoder.terminated = true;
  std::string closing = *finish_typed_stream(s);
  // Blocks are numbered 0 for text, 1 for t1 and 2 for t2. They stay open side by side until the
  // stream is finished, which is why the three stops come together. The usage events produce no
  // output where they arrive.
  EXPECT_EQ(event_names(*out + closing),
            (std::vector<std::string>{"message_start", "content_block_start", "content_block_delta",
                                      "content_block_start", "content_block_delta", "content_block_start",
                                      "content_block_delta", "content_block_stop", "content_block_stop",
                                      "content_block_stop", "message_delta", "message_stop"}));
  auto p = payloads(*out + closing);
  // Index 0 shows that "b" continues the first text block and does not open another.
  EXPECT_EQ(json::to_string(p[4]), C(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"b"}})"));
  EXPECT_EQ(json::to_string(p[5]),
            C(R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"t2","name":"","input":{}}})"));
  // The last usage replaces the earlier one: input is 5, not 1 + 5. The stop reason is tool_use
  // although no finish event was sent, because tool blocks exist.
  EXPECT_EQ(json::to_string(p[10]),
            C(R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"input_tokens":5,"output_tokens":6,"cache_read_input_tokens":7}})"));
  // Finishing is idempotent: a second call must not send the closing events again.
  EXPECT_EQ(*finish_typed_stream(s), "");
}

TEST(TypedStream, ResponsesClientEvents) {
  TypedStream s = make_stream(5, LlmProtocol::responses);
  // The item kinds are interleaved, and "c2" has arguments but no start, to show how the output
  // items are ordered and completed.
  auto out = translate_sse_stream(
      s.translator, {StreamStart{std::string("g-resp_1-X"), "m"}, ToolCallStart{"c1", "f", std::nullopt, 0},
                     TextDelta{"hi", 0}, ReasoningDelta{"hm", 0}, ToolCallArgumentsDelta{"c2", "{}", 0},
                     StreamFinish{std::string("max_tokens"), 0}});
  ASSERT_TRUE(out);
  s.decoder.terminated = true;
  std::string all = *out + *finish_typed_stream(s);
  auto p = payloads(all);
  // Numbering starts at 1 and has no gaps, and it continues across the events added by
  // finish_typed_stream.
  for (std::size_t i = 0; i < p.size(); ++i) EXPECT_EQ(*p[i].find("sequence_number")->get_u64(), i + 1);
  // Punctuation is removed from the upstream id before the prefix is added: "g-resp_1-X" becomes
  // "gresp1X".
  EXPECT_EQ(p[0].find("response")->find("id")->as_string(), "resp_gresp1X");
  const json::Value& completed = p.back();
  EXPECT_EQ(completed.find("type")->as_string(), "response.completed");
  // Reaching the token limit shows in the status alone; the closing event keeps the type
  // response.completed. A stream cut off upstream ends with response.incomplete instead.
  EXPECT_EQ(completed.find("response")->find("status")->as_string(), "incomplete");
  std::vector<std::string> types;
  for (const auto& item : completed.find("response")->find("output")->as_array()) types.push_back(item.find("type")->as_string());
  // Items are listed in the order in which they first appeared, not grouped by kind.
  EXPECT_EQ(types, (std::vector<std::string>{"function_call", "message", "reasoning", "function_call"}));
  // The item id is "fc_" plus the call id. The name stays empty because no start supplied one.
  EXPECT_EQ(json::to_string(completed.find("response")->find("output")->as_array()[3]),
            C(R"({"type":"function_call","id":"fc_c2","call_id":"c2","name":"","arguments":"{}","status":"completed"})"));
  // Reasoning reaches the client as a reasoning item's summary.
  EXPECT_NE(all.find("event: response.reasoning_summary_text.delta"), std::string::npos);

  struct StatusCase {
    std::optional<std::string> reason;
    const char* status;
  };
  // A missing reason counts as normal completion. The reasons come from several vocabularies,
  // including the upper-case "STOP" of Gemini.
  for (const StatusCase& sc : {StatusCase{std::nullopt, "completed"}, StatusCase{"content_filter", "failed"},
                               StatusCase{"STOP", "completed"}, StatusCase{"incomplete", "incomplete"}}) {
    TypedStream r = make_stream(5, LlmProtocol::responses);
    ASSERT_TRUE(translate_sse_stream(r.translator, {StreamFinish{sc.reason, 0}}));
    r.decoder.terminated = true;
    EXPECT_EQ(payloads(*finish_typed_stream(r)).back().find("response")->find("status")->as_string(), sc.status);
  }
  // An id made of punctuation alone loses all its characters, so just the prefix is left.
  TypedStream punct = make_stream(5, LlmProtocol::responses);
  auto empty_id = translate_sse_stream(punct.translator, {StreamStart{std::string("-_-"), "m"}});
  EXPECT_EQ(payloads(*empty_id)[0].find("response")->find("id")->as_string(), "resp_");
}

// [DONE] ends the upstream without producing an event, so nothing has been opened when
// finish_typed_stream runs. It has to write the opening before the closing, or the client would
// see an end without a beginning.
TEST(TypedStream, CleanEndWithoutEventsStillOpensTheStream) {
  for (LlmProtocol client : {LlmProtocol::messages, LlmProtocol::responses}) {
    TypedStream s = make_stream(client == LlmProtocol::messages ? 1 : 2, client);
    std::string out = relay(s, {"data: [DONE]\n\n"});
    auto names = event_names(out);
    if (client == LlmProtocol::messages) {
      EXPECT_EQ(names, (std::vector<std::string>{"message_start", "message_delta", "message_stop"}));
      // With neither a finish reason nor tool calls, the turn is reported as ended normally.
      EXPECT_EQ(payloads(out)[1].find("delta")->find("stop_reason")->as_string(), "end_turn");
    } else {
      EXPECT_EQ(names, (std::vector<std::string>{"response.created", "response.completed"}));
      // No upstream id arrived, so the id set by make_stream is used.
      EXPECT_EQ(payloads(out)[1].find("response")->find("id")->as_string(), "resp_stream1700000000000");
      EXPECT_TRUE(payloads(out)[1].find("response")->find("output")->as_array().empty());
    }
  }
}

// A connection that stops early must not look like a complete answer. The translated closing
// depends on whether the upstream sent its end, and each client protocol has its own way of
// showing that it did not.
TEST(TypedStream, CutUpstreamStreamsEndIncomplete) {
  std::string chat = read_fixture("chat.sse");
  // Stops just before the end marker, so the content is there but the termination is not.
  std::string chat_cut = chat.substr(0, chat.find("data: [DONE]"));
  std::string gemini = read_fixture("gemini.sse");
  // Removes the last data frame, found from the back.
  std::string gemini_cut = gemini.substr(0, gemini.rfind("data: "));

  std::string chat_client = relay_whole(3, LlmProtocol::chat_completions, gemini_cut);
  // The chat format shows the cut by leaving out [DONE]; the chunks that did arrive are still
  // delivered.
  EXPECT_EQ(chat_client.find("[DONE]"), std::string::npos);
  EXPECT_FALSE(chat_client.empty());

  // The empty upstream is the extreme case: with no bytes at all, the client still gets an opening
  // event and then the error.
  for (const auto& [code, upstream] : {std::pair<std::uint8_t, std::string>{1, chat_cut}, {4, gemini_cut}, {1, ""}}) {
    std::string out = relay_whole(code, LlmProtocol::messages, upstream);
    auto names = event_names(out);
    EXPECT_EQ(names.front(), "message_start");
    EXPECT_EQ(names.back(), "error");
    EXPECT_EQ(out.find("message_stop"), std::string::npos);
    // The default stop reason used for a clean end must not appear here, since it would present
    // the partial answer as finished.
    EXPECT_EQ(out.find("end_turn"), std::string::npos);
  }
  // Here the ending is an event of its own, response.incomplete, and the response inside it
  // carries the same status.
  for (const auto& [code, upstream] : {std::pair<std::uint8_t, std::string>{2, chat_cut}, {5, gemini_cut}, {2, ""}}) {
    std::string out = relay_whole(code, LlmProtocol::responses, upstream);
    auto names = event_names(out);
    EXPECT_EQ(names.front(), "response.created");
    EXPECT_EQ(names.back(), "response.incomplete");
    EXPECT_EQ(payloads(out).back().find("response")->find("status")->as_string(), "incomplete");
    EXPECT_EQ(out.find("response.completed"), std::string::npos);
  }
}

// The views for recording read the decoder's state, so they describe what the upstream said and
// not the text translated for the client.
TEST(TypedStream, CaptureViews) {
  TypedStream s = make_stream(1, LlmProtocol::messages);
  relay(s, {read_fixture("chat.sse")});
  auto snapshot = stream_response_snapshot(s);
  // The client speaks Messages, yet the snapshot is labelled with the upstream's chat format.
  EXPECT_EQ(snapshot.output_format, LlmProtocol::chat_completions);
  // Parts are listed as reasoning, text, tool call, and the argument string has become a JSON
  // object. Passing the expected literal through C sorts its keys, so it can be written in a
  // readable order.
  EXPECT_EQ(json::to_string(tessaly::llm_response_json(snapshot.response)),
            C(R"({"id":"chatcmpl-9x","model":"gpt-4o-2024","candidates":[{"index":0,"message":{"role":"assistant","parts":[{"type":"reasoning","text":"Let me think"},{"type":"text","text":"Héllo, wörld ✓"},{"type":"tool_call","id":"call_Ab1","name":"read_file","arguments":{"path":"a.txt"}}]},"finish_reason":"tool_calls"}],"usage":{"input_tokens":12,"output_tokens":7,"total_tokens":19,"cache_read_tokens":4,"cache_write_tokens":0,"reasoning_tokens":3}})"));
  EXPECT_EQ(streamed_assistant_text(s), "Héllo, wörld ✓");
  // Taking hands over the reasoning together with the ids of the calls it belongs to and empties
  // it in the decoder, as the check on candidates below shows. Any view that needs the reasoning
  // has to be read first.
  auto [ids, reasoning] = take_stream_reasoning(s);
  EXPECT_EQ(ids, std::vector<std::string>{"call_Ab1"});
  EXPECT_EQ(reasoning, "Let me think");
  EXPECT_TRUE(s.decoder.candidates.at(0).reasoning.empty());

  TypedStream thinking_only = make_stream(1, LlmProtocol::messages);
  // The content is two spaces. Blank text does not count as an answer, so the reasoning is
  // returned in its place.
  relay(thinking_only, {"data: {\"choices\":[{\"delta\":{\"content\":\"  \",\"reasoning_content\":\"deep\"}}]}\n\n"});
  EXPECT_EQ(streamed_assistant_text(thinking_only), "deep");
  take_stream_reasoning(thinking_only);
  // With the reasoning taken, just the blank text is left, and the result is no value instead of a
  // string of spaces.
  EXPECT_EQ(streamed_assistant_text(thinking_only), std::nullopt);
}

TEST(TypedStream, DecodeErrorsFailTranslatedChunks) {
  TypedStream s = make_stream(1, LlmProtocol::messages);
  auto out = process_stream_chunk(s, "data: {oops\n\n");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "parse provider SSE data");
  // The failed frame is gone and the stream accepts more input. An unfinished frame is a success
  // with no output, not an error.
  EXPECT_EQ(*process_stream_chunk(s, "data: {\"choices\":"), "");
  // Keys are written in sorted order, whatever order they had in the source. Without an event name
  // the "event:" line is left out.
  EXPECT_EQ(*format_sse_event("x", J(R"({"b":1,"a":2})")), "event: x\ndata: {\"a\":2,\"b\":1}\n\n");
  EXPECT_EQ(*format_sse_event(std::nullopt, J("[]")), "data: []\n\n");
}

}  // namespace
}  // namespace corvane::gateway
