// Throughput of the Gateway's protocol layer:
// - translation of a long chat-completions stream into Anthropic messages and
//   Responses streams (events/s and MB/s of upstream bytes), beside the
//   pass-through relay of the same stream;
// - request understanding of a 100 KiB chat request, next to the JSON core's
//   raw parse of the same bytes in the same run (reported as a ratio).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "corvane-base/src/json/parse.h"
#include "corvane-gateway/src/conversion/typed_stream/typed_stream.h"
#include "corvane-gateway/src/understanding/request.h"

namespace {

using corvane::tessaly::LlmProtocol;

struct LongStream {
  std::string bytes;
  // Counts events, not bytes, and has to follow any change to the builder below: 20000 text deltas
  // + 1 tool call opening + 2000 argument pieces + 3 closing events = 22004.
  std::size_t frames = 0;
};

// A realistic long reply: text deltas, then one tool call streamed in pieces, usage and [DONE].
const LongStream& long_chat_stream() {
  // Built on the first call and then shared by the stream benchmarks. relay() fetches it before
  // its timed loop, so the building cost is not measured.
  static const LongStream stream = [] {
    LongStream s;
    // Stops just inside the "delta" object, so each use must add the fields and close delta,
    // choice, array and event object itself. The blank line in each raw literal ends the
    // server-sent event.
    const std::string head = R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,"model":"gpt-4o","choices":[{"index":0,"delta":{)";
    for (int i = 0; i < 20000; ++i) {
      s.bytes += head + R"("content":"word )" + std::to_string(i) + R"( and some more text"},"finish_reason":null}]}

)";
      ++s.frames;
    }
    s.bytes += head + R"("tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"edit","arguments":""}}]},"finish_reason":null}]}

)";
    ++s.frames;
    // These pieces carry no id or name; index 0 alone ties them to call_1 opened above.
    for (int i = 0; i < 2000; ++i) {
      s.bytes += head + R"("tool_calls":[{"index":0,"function":{"arguments":"{\"k\":\"v\"} "}}]},"finish_reason":null}]}

)";
      ++s.frames;
    }
    s.bytes += head + R"(},"finish_reason":"tool_calls"}]}

data: {"id":"chatcmpl-bench","choices":[],"usage":{"prompt_tokens":100,"completion_tokens":5000,"total_tokens":5100}}

data: [DONE]

)";
    // The finish_reason chunk, the usage chunk and [DONE] count as one event each.
    s.frames += 3;
    return s;
  }();
  return stream;
}

// Each iteration opens a new stream object, feeds it the whole upstream and then finishes it, so
// no state passes from one iteration to the next.
void relay(benchmark::State& state, std::uint8_t code, LlmProtocol client) {
  const LongStream& upstream = long_chat_stream();
  constexpr std::size_t kChunk = 16 * 1024;
  std::size_t out_bytes = 0;
  for (auto _ : state) {
    auto stream = corvane::gateway::new_typed_stream(code, client, "client-model");
    // Chunks are cut at fixed offsets, so an event can be split between two calls. substr()
    // shortens the last chunk to what is left.
    for (std::size_t at = 0; at < upstream.bytes.size(); at += kChunk) {
      auto out = corvane::gateway::process_stream_chunk(*stream, std::string_view(upstream.bytes).substr(at, kChunk));
      out_bytes += out->size();
      benchmark::DoNotOptimize(out);
    }
    auto tail = corvane::gateway::finish_typed_stream(*stream);
    benchmark::DoNotOptimize(tail);
  }
  // Counts upstream bytes, not output, so the three benchmarks stay comparable although their
  // outputs differ in size.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * upstream.bytes.size()));
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(state.iterations() * upstream.frames),
                                                  benchmark::Counter::kIsRate);
  // out_bytes sums over all iterations, hence the division; what finish_typed_stream() returns is
  // not included.
  state.counters["out_MB"] =
      static_cast<double>(out_bytes) / static_cast<double>(state.iterations()) / (1024.0 * 1024.0);
}

void BM_ChatStreamToMessages(benchmark::State& state) { relay(state, 1, LlmProtocol::messages); }
void BM_ChatStreamToResponses(benchmark::State& state) { relay(state, 2, LlmProtocol::responses); }
void BM_ChatStreamPassThrough(benchmark::State& state) { relay(state, 0, LlmProtocol::chat_completions); }
BENCHMARK(BM_ChatStreamToMessages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChatStreamToResponses)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChatStreamPassThrough)->Unit(benchmark::kMillisecond);

// A chat request of about 100 KiB: a long conversation with tool calls and results.
const std::string& request_100k() {
  static const std::string body = [] {
    std::string b = R"({"model":"gpt-4o","stream":true,"temperature":0.2,"tools":[{"type":"function","function":{"name":"read","description":"Read a file","parameters":{"type":"object","properties":{"path":{"type":"string"}}}}}],"messages":[{"role":"system","content":"You are a careful coding agent."})";
    int i = 0;
    // One round adds a user, assistant and tool message, roughly 400 bytes together. Stopping at
    // 102400 - 400 = 102000 therefore lets the last round end close to 100 KiB.
    while (b.size() < 100 * 1024 - 400) {
      b += R"(,{"role":"user","content":[{"type":"text","text":"Please look at file number )" + std::to_string(i) +
           R"( and explain what it does in detail."}]})";
      b += R"(,{"role":"assistant","content":"Reading it now.","tool_calls":[{"id":"call_)" + std::to_string(i) +
           R"(","type":"function","function":{"name":"read","arguments":"{\"path\":\"src/file_)" + std::to_string(i) +
           R"(.cc\"}"}}]})";
      // Uses the same number as the assistant message before it, so each result answers an
      // existing call id.
      b += R"(,{"role":"tool","tool_call_id":"call_)" + std::to_string(i) +
           R"(","content":"int main() { return 0; } // a small file with a comment"})";
      ++i;
    }
    b += "]}";
    return b;
  }();
  return body;
}

void BM_UnderstandRequest100KiB(benchmark::State& state) {
  const std::string& body = request_100k();
  using Clock = std::chrono::steady_clock;
  // The library's own timer covers both steps of an iteration, so each step gets its own total.
  // The braces matter: a duration without them starts with an indeterminate value.
  Clock::duration understand{}, parse_only{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto parsed = corvane::json::parse(body);
    auto t1 = Clock::now();
    // Takes the raw body, not the value parsed above, so its time includes its own reading of the
    // bytes.
    auto understood = corvane::gateway::parse_llm_request(LlmProtocol::chat_completions, body);
    auto t2 = Clock::now();
    // Placed after t2, so neither this nor the destruction of the results falls into a measured
    // interval.
    benchmark::DoNotOptimize(parsed);
    benchmark::DoNotOptimize(understood);
    parse_only += t1 - t0;
    understand += t2 - t1;
  }
  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  double n = static_cast<double>(state.iterations());
  state.counters["understand/s"] = n / seconds(understand);
  state.counters["raw_parse/s"] = n / seconds(parse_only);
  state.counters["understand_MB/s"] = n * static_cast<double>(body.size()) / seconds(understand) / (1024.0 * 1024.0);
  state.counters["raw_parse_MB/s"] = n * static_cast<double>(body.size()) / seconds(parse_only) / (1024.0 * 1024.0);
  // A value of 3 means that understanding took three times as long as the raw parse.
  state.counters["understand_vs_parse_time"] = seconds(understand) / seconds(parse_only);
  state.counters["body_KiB"] = static_cast<double>(body.size()) / 1024.0;
}
BENCHMARK(BM_UnderstandRequest100KiB)->Unit(benchmark::kMicrosecond);

}  // namespace
