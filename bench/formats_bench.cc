// ATIF decode throughput: a generated ~32 MB file (JSON Lines of trajectories
// with subagents, tool calls, observations and unknown members) decoded into
// Storyline documents. Reported as bytes per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "corvane-tessaly/src/formats/atif/atif_codec.h"

namespace {

std::string formats_bench_step(int trajectory, int step) {
  return fmt::format(
      R"({{"step_id":{},"timestamp":"2026-04-17T08:{:02}:{:02}.125Z","source":"agent","message":"step {} of trajectory {}: reading the build log and deciding what to change next","reasoning_content":"The failure points at the cache layer; check the expiry path before touching anything else.","tool_calls":[{{"tool_call_id":"call-{}-{}","function_name":"run_shell","arguments":{{"cmd":"pytest -q tests/test_cache.py -k expiry --count 20"}},"extra":{{"duration_ms":{}}},"vendor_trace":"t-{}"}}],"observation":{{"results":[{{"source_call_id":"call-{}-{}","content":"20 passed in 1.92s; coverage 81%; no warnings"}}]}},"metrics":{{"prompt_tokens":{},"completion_tokens":88,"latency_ms":1400}},"step_tag":"loop"}})",
      step, step % 60, step % 60, step, trajectory, trajectory, step, 40 + step, step, trajectory, step, 1000 + step);
}

std::string formats_bench_trajectory(int index, int steps, bool with_sub) {
  std::string out = fmt::format(
      R"({{"schema_version":"ATIF-v1.7","session_id":"bench-{}","trajectory_id":"bench-{}","harness":{{"run":{}}},"agent":{{"name":"bench-agent","version":"1.0","model_name":"bench-model"}},"steps":[)",
      index, index, index);
  for (int s = 1; s <= steps; ++s) {
    if (s > 1) out += ',';
    out += formats_bench_step(index, s);
  }
  out += ']';
  if (with_sub) {
    out += R"(,"subagent_trajectories":[)";
    out += formats_bench_trajectory(index * 1000 + 1, steps / 4, false);
    out += ']';
  }
  out += '}';
  return out;
}

const std::string& formats_bench_input() {
  static const std::string input = [] {
    std::string text;
    for (int i = 0; text.size() < 32u * 1000 * 1000; ++i) {
      text += formats_bench_trajectory(i, 80, true);
      text += '\n';
    }
    return text;
  }();
  return input;
}

void BM_AtifDecode_32MB(benchmark::State& state) {
  const std::string& input = formats_bench_input();
  std::size_t documents = 0;
  for (auto _ : state) {
    documents = 0;
    auto n = corvane::tessaly::decode_atif_stream(input, 64ull << 20, [&](corvane::tessaly::StorylineDocument doc) -> corvane::Status {
      benchmark::DoNotOptimize(doc);
      ++documents;
      return {};
    });
    if (!n) state.SkipWithError(n.error().to_string().c_str());
  }
  state.counters["documents"] = static_cast<double>(documents);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_AtifDecode_32MB)->Unit(benchmark::kMillisecond);

}  // namespace
