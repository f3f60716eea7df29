// Provider SSE decoding: framing, event mapping per protocol, folding.
#include <gtest/gtest.h>

#include <algorithm>

#include "corvane-gateway/src/conversion/typed_stream/decoder.h"
#include "corvane-gateway/tests/stream_fixtures.h"
#include "corvane-gateway/tests/test_json.h"

namespace corvane::gateway {
namespace {

using namespace testing;
using tessaly::LlmProtocol;
using Events = std::vector<ProviderStreamEvent>;

struct Decoded {
  Events events;
  StreamDecoderState state;
};

// One state lives across all pieces, so a frame begun in one piece can be completed by the next. A
// failed piece is reported and skipped while the later ones are still fed. "request-model" is the
// fallback seen when the stream names no model.
Decoded decode_pieces(LlmProtocol protocol, const std::vector<std::string_view>& pieces) {
  Decoded d{{}, StreamDecoderState(protocol, "request-model")};
  for (std::string_view piece : pieces) {
    auto events = parse_provider_sse_frame(d.state, piece);
    EXPECT_TRUE(events) << events.error().to_string();
    if (events) d.events.insert(d.events.end(), events->begin(), events->end());
  }
  return d;
}

Events decode_text(LlmProtocol protocol, std::string_view text) { return decode_pieces(protocol, {text}).events; }

struct FixtureCase {
  const char* file;
  LlmProtocol protocol;
};
const FixtureCase kFixtures[] = {{"chat.sse", LlmProtocol::chat_completions},
                                 {"messages.sse", LlmProtocol::messages},
                                 {"responses.sse", LlmProtocol::responses},
                                 {"gemini.sse", LlmProtocol::gemini}};

// Compares what was folded into the states, which equal event lists alone would not prove. The
// sizes are asserted before indexing, because at() would throw and tool_calls[i] would run past
// the end. ASSERT leaves just this helper, so the calling loop goes on.
void expect_same_accumulation(const StreamDecoderState& a, const StreamDecoderState& b, const std::string& where) {
  EXPECT_EQ(a.id, b.id) << where;
  EXPECT_EQ(a.model, b.model) << where;
  EXPECT_EQ(a.usage, b.usage) << where;
  EXPECT_EQ(a.raw, b.raw) << where;
  EXPECT_EQ(a.terminated, b.terminated) << where;
  ASSERT_EQ(a.candidates.size(), b.candidates.size()) << where;
  for (const auto& [index, c] : a.candidates) {
    const StreamCandidate& other = b.candidates.at(index);
    EXPECT_EQ(c.text, other.text) << where;
    EXPECT_EQ(c.reasoning, other.reasoning) << where;
    EXPECT_EQ(c.finish_reason, other.finish_reason) << where;
    ASSERT_EQ(c.tool_calls.size(), other.tool_calls.size()) << where;
    for (std::size_t i = 0; i < c.tool_calls.size(); ++i) {
      EXPECT_EQ(c.tool_calls[i].arguments, other.tool_calls[i].arguments) << where;
      EXPECT_EQ(c.tool_calls[i].name, other.tool_calls[i].name) << where;
    }
  }
}

TEST(StreamDecoder, FixturesDecodeToTheirContent) {
  struct Expect {
    const char* text;
    const char* reasoning;
    const char* call_id;
    const char* call_name;
    const char* arguments;
    const char* finish;
    TokenUsage usage;
  };
  // Rows pair with kFixtures by position, so both tables must keep the same order. Usage reads
  // input, output, total, cache read, cache write, reasoning. In the first row 12 + 7 = 19 and the
  // 3 reasoning tokens are not added; in the last, 9 + 5 + 2 = 16, so there they are.
  const Expect expected[] = {
      {"Héllo, wörld ✓", "Let me think", "call_Ab1", "read_file", R"({"path":"a.txt"})", "tool_calls", {12, 7, 19, 4, 0, 3}},
      {"I will list the files.", "Considering…", "toolu_01", "ls", R"({"dir": "src"})", "tool_use", {25, 40, 65, 10, 0, 0}},
      {"Searching now.", "Plan: grep", "call_G1", "grep", R"({"q":"TODO"})", "completed", {30, 12, 42, 0, 0, 0}},
      {"The answer is 42.", "Checking", "call_gemini_0_1", "calc", R"({"x":6,"y":7})", "STOP", {9, 5, 16, 0, 0, 2}},
  };
  for (std::size_t f = 0; f < std::size(kFixtures); ++f) {
    std::string text = read_fixture(kFixtures[f].file);
    ASSERT_FALSE(text.empty()) << kFixtures[f].file;
    Decoded d = decode_pieces(kFixtures[f].protocol, {text});
    const Expect& e = expected[f];
    ASSERT_EQ(d.state.candidates.size(), 1u) << kFixtures[f].file;
    const StreamCandidate& c = d.state.candidates.at(0);
    EXPECT_EQ(c.text, e.text) << kFixtures[f].file;
    EXPECT_EQ(c.reasoning, e.reasoning) << kFixtures[f].file;
    ASSERT_EQ(c.tool_calls.size(), 1u) << kFixtures[f].file;
    EXPECT_EQ(c.tool_calls[0].id, e.call_id);
    EXPECT_EQ(c.tool_calls[0].name, e.call_name);
    EXPECT_EQ(c.tool_calls[0].arguments, e.arguments);
    EXPECT_EQ(c.finish_reason, e.finish);
    EXPECT_EQ(d.state.usage, e.usage) << kFixtures[f].file;
    EXPECT_TRUE(d.state.terminated) << kFixtures[f].file;
    // Nothing may be left waiting for a separator once the complete fixture has been fed.
    EXPECT_TRUE(d.state.pending.empty());
    EXPECT_TRUE(d.state.metrics.ttft_ms.has_value());
    EXPECT_TRUE(std::holds_alternative<StreamStart>(d.events.front()));
  }
}

// Decoding the text in one piece is the reference; any other chunking must give the same events.
// The cuts also land inside separators and inside multi-byte characters such as "é", so a piece
// need not be valid UTF-8 by itself.
TEST(StreamDecoder, EverySplitOfSmallStreamsDecodesIdentically) {
  for (const auto& fixture : kFixtures) {
    std::string text = read_fixture(fixture.file);
    Decoded whole = decode_pieces(fixture.protocol, {text});
    // Both ends are included on purpose: a cut at 0 or at text.size() produces an empty piece,
    // which must change nothing.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      Decoded split = decode_pieces(fixture.protocol, split_at(text, {cut}));
      ASSERT_EQ(split.events, whole.events) << fixture.file << " cut at " << cut;
      expect_same_accumulation(split.state, whole.state, std::string(fixture.file) + " cut " + std::to_string(cut));
    }
    // Every pair of cuts on a coarse grid, and byte by byte.
    for (std::size_t a = 0; a <= text.size(); a += 13) {
      // Starting b at a keeps the cuts ascending, as split_at needs: its unsigned cut - prev would
      // wrap otherwise. The first round has a == b and so an empty middle piece.
      for (std::size_t b = a; b <= text.size(); b += 17) {
        ASSERT_EQ(decode_pieces(fixture.protocol, split_at(text, {a, b})).events, whole.events)
            << fixture.file << " cuts " << a << "," << b;
      }
    }
    std::vector<std::size_t> every(text.size());
    // Cuts at 0, 1, 2 and so on give one empty piece followed by single bytes.
    for (std::size_t i = 0; i < text.size(); ++i) every[i] = i;
    ASSERT_EQ(decode_pieces(fixture.protocol, split_at(text, every)).events, whole.events) << fixture.file;
  }
}

// Each content frame holds a two-byte "ü" so that random cuts can split a character. The finishing
// frame ends in "\r\n\r\n" while the others use "\n\n", which puts both separators into one
// stream.
std::string long_chat_stream(std::size_t frames) {
  std::string out;
  for (std::size_t i = 0; i < frames; ++i) {
    out += R"(data: {"id":"chatcmpl-long","model":"m","choices":[{"index":0,"delta":{"content":"token )" +
           std::to_string(i) + R"( ü"}}]})" + "\n\n";
  }
  out += "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\r\n\r\ndata: [DONE]\n\n";
  return out;
}

TEST(StreamDecoder, RandomSplitsOfLargeStreamDecodeIdentically) {
  std::string text = long_chat_stream(4000);
  Decoded whole = decode_pieces(LlmProtocol::chat_completions, {text});
  // One StreamStart, 4000 text deltas and one finish. The id and model repeated in each content
  // frame do not produce further starts, and [DONE] adds no event.
  ASSERT_EQ(whole.events.size(), 4002u);
  // The fixed seed lets a failing round be run again with the same cuts.
  std::mt19937 rng(20261217);
  for (int round = 0; round < 20; ++round) {
    std::size_t count = std::uniform_int_distribution<std::size_t>(1, 3000)(rng);
    Decoded split = decode_pieces(LlmProtocol::chat_completions, split_at(text, random_cuts(rng, text.size(), count)));
    ASSERT_EQ(split.events, whole.events) << "round " << round;
    expect_same_accumulation(split.state, whole.state, "round " + std::to_string(round));
  }
}

TEST(StreamDecoder, FramingEdgeCases) {
  // A chunk ending inside a frame yields nothing until the rest arrives.
  StreamDecoderState s(LlmProtocol::chat_completions, "m");
  // The outer closing brace is still missing here; it arrives with the separator in the next call.
  EXPECT_TRUE(parse_provider_sse_frame(s, R"(data: {"choices":[{"delta":{"content":"a"}}])")->empty());
  auto rest = parse_provider_sse_frame(s, "}\n\n");
  ASSERT_EQ(rest->size(), 2u);
  // The frame has no model, so the name given to the constructor is used.
  EXPECT_EQ(std::get<StreamStart>((*rest)[0]).model, "m");
  EXPECT_EQ(std::get<TextDelta>((*rest)[1]).text, "a");

  // None of these frames carries JSON, so not even a StreamStart comes out.
  EXPECT_TRUE(decode_text(LlmProtocol::chat_completions, "data: [DONE]\n\n: just a comment\n\ndata:\n\n").empty());
  // A JSON object over two data lines is joined with "\n".
  auto joined = decode_text(LlmProtocol::chat_completions, "data: {\"choices\":[{\"delta\":\ndata: {\"content\":\"x\"}}]}\n\n");
  ASSERT_EQ(joined.size(), 2u);
  EXPECT_EQ(std::get<TextDelta>(joined[1]).text, "x");
  // "\r\n\n" ends a frame at its "\n\n"; the trailing "\r" is trimmed away.
  auto crlf = decode_text(LlmProtocol::chat_completions, "data: {\"choices\":[{\"delta\":{\"content\":\"y\"}}]}\r\n\n");
  ASSERT_EQ(crlf.size(), 2u);
  // "\r\r" and "\n\r\n" are not separators.
  EXPECT_TRUE(decode_text(LlmProtocol::chat_completions, "data: {}\r\r").empty());
  EXPECT_TRUE(decode_text(LlmProtocol::chat_completions, "data: {}\n\r\n").empty());
}

TEST(StreamDecoder, Failures) {
  StreamDecoderState s(LlmProtocol::chat_completions, "m");
  // The byte 0xFF cannot occur in UTF-8. The check concerns a complete frame, since a piece may
  // end in the middle of a character.
  auto not_utf8 = parse_provider_sse_frame(s, "data: {\"x\":\"\xff\"}\n\n");
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().message(), "provider SSE frame is not UTF-8");
  // A good and a bad frame in the same call: the call fails as a whole, so the caller does not
  // receive the events of the good one either.
  auto not_json = parse_provider_sse_frame(s, "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\ndata: {oops\n\n");
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().message(), "parse provider SSE data");
  // The good frame of the failed call was consumed but not folded.
  EXPECT_TRUE(s.candidates.empty());
  // The flag was set while the good frame was decoded, although its events were not returned.
  // Pending is empty because the bad frame was taken out too and will not be parsed again.
  EXPECT_TRUE(s.start_emitted);
  EXPECT_TRUE(s.pending.empty());
  // The state stays usable.
  auto later = parse_provider_sse_frame(s, "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n\n");
  ASSERT_TRUE(later);
  // The text is "b" and not "ab": the delta lost in the failed call does not come back.
  EXPECT_EQ(s.candidates.at(0).text, "b");

  StreamDecoderState big(LlmProtocol::chat_completions, "m");
  // The limit is inclusive: 2097152 bytes without a separator are accepted, and one more fails.
  EXPECT_TRUE(parse_provider_sse_frame(big, std::string(kMaxSseFrameBytes, 'a')));
  auto over = parse_provider_sse_frame(big, "a");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "provider SSE frame exceeds 2097152 bytes");
  // Going over the limit does not empty the buffer, so a further byte without a separator fails as
  // well.
  EXPECT_FALSE(parse_provider_sse_frame(big, "b"));
  EXPECT_TRUE(parse_provider_sse_frame(big, "\n\n"));  // a separator drains it: the frame has no data line

  StreamDecoderState unknown(LlmProtocol::unknown, "m");
  // An unknown protocol maps to no events, not even a start, but its data must still be valid
  // JSON.
  EXPECT_TRUE(parse_provider_sse_frame(unknown, "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n")->empty());
  EXPECT_FALSE(parse_provider_sse_frame(unknown, "data: nope\n\n"));
}

TEST(StreamDecoder, MappingEdgeCases) {
  // Chat tool calls without ids get generated ids that later pieces reuse.
  auto chat = decode_text(LlmProtocol::chat_completions,
                          "data: {\"model\":null,\"choices\":[{\"index\":1,\"delta\":{\"tool_calls\":[{\"index\":2,\"function\":{\"name\":\"f\",\"arguments\":\"{\"}}]}}]}\n\n"
                          "data: {\"choices\":[{\"index\":1,\"delta\":{\"tool_calls\":[{\"index\":2,\"id\":\"other\",\"function\":{\"arguments\":\"}\"}}]}}]}\n\n");
  // Start, tool call start, then the argument pieces "{" and "}". The null model is treated like a
  // missing one, so the request's model is reported.
  ASSERT_EQ(chat.size(), 4u);
  EXPECT_EQ(std::get<StreamStart>(chat[0]).model, "request-model");
  // The generated id is built from the choice index 1 and the tool index 2.
  EXPECT_EQ(std::get<ToolCallStart>(chat[1]).id, "call_stream_1_2");
  EXPECT_EQ(std::get<ToolCallArgumentsDelta>(chat[2]).id, "call_stream_1_2");
  EXPECT_EQ(std::get<ToolCallArgumentsDelta>(chat[3]).id, "other");  // a given id wins, without a new start

  auto anth = decode_text(LlmProtocol::messages,
                          "data: {\"type\":\"content_block_delta\",\"index\":4,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{}\"}}\n\n"
                          "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"\"}}\n\n");
  // There are just two events: unlike the chat mapping, this one adds no StreamStart when the
  // stream has not opened. Arguments for a block that was never started get the fixed id
  // "call_stream", and an empty text delta is kept.
  ASSERT_EQ(anth.size(), 2u);
  EXPECT_EQ(std::get<ToolCallArgumentsDelta>(anth[0]).id, "call_stream");
  EXPECT_EQ(std::get<TextDelta>(anth[1]).text, "");

  // A Responses argument delta with only item_id names a call of its own.
  StreamDecoderState r(LlmProtocol::responses, "m");
  ASSERT_TRUE(parse_provider_sse_frame(
      r,
      "data: {\"type\":\"response.output_item.added\",\"item\":{\"type\":\"function_call\",\"id\":\"fc_9\",\"call_id\":\"call_9\",\"name\":\"f\"}}\n\n"
      "data: {\"type\":\"response.function_call_arguments.delta\",\"item_id\":\"fc_9\",\"delta\":\"{}\"}\n\n"));
  // Deltas are matched to calls by id alone. "fc_9" differs from "call_9", so a second call
  // appears and the first keeps empty arguments.
  ASSERT_EQ(r.candidates.at(0).tool_calls.size(), 2u);
  EXPECT_EQ(r.candidates.at(0).tool_calls[0].id, "call_9");
  EXPECT_EQ(r.candidates.at(0).tool_calls[0].arguments, "");
  EXPECT_EQ(r.candidates.at(0).tool_calls[1].id, "fc_9");

  auto gemini = decode_text(LlmProtocol::gemini,
                            "data: {\"candidates\":[{\"content\":{\"parts\":[{\"functionCall\":{\"name\":\"f\"}}]}}]}\n\n");
  // Start, tool call start and arguments: a function call without args still yields "{}", so the
  // arguments remain parseable JSON.
  ASSERT_EQ(gemini.size(), 3u);
  EXPECT_EQ(std::get<ToolCallArgumentsDelta>(gemini[2]).arguments, "{}");

  // A usage object of zeros yields no usage event.
  EXPECT_EQ(decode_text(LlmProtocol::chat_completions, "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":0}}\n\n").size(), 1u);
}

}  // namespace
}  // namespace corvane::gateway
