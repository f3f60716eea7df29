// ATIF decode throughput: a generated ~32 MB file (JSON Lines of trajectories
// with subagents, tool calls, observations and unknown members) decoded into
// Storyline documents. Reported as bytes per second.
//
// OpenAI Messages export and re-import of a generated ~3 MB Claude Code
// session: each row repeats the conversation, so the corpus grows with the
// square of the session. The streamed export (rows written to a sink one at
// a time) runs beside its peer, the corpus built as one JSON value and then
// written; both report time and peak heap (counted by the allocation hooks
// below), and the streamed one the ratio of its peak to the peer's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include <fmt/format.h>

#include "corvane-base/src/json/write.h"
#include "corvane-tessaly/src/formats/atif/atif_codec.h"
#include "corvane-tessaly/src/formats/claude_code/claude_code_session.h"
#include "corvane-tessaly/src/formats/openai/openai_corpus.h"

// Heap accounting for the peak-memory counters: live bytes and their peak
// since the last reset. The size sits in a header before each block.
namespace {
std::atomic<std::int64_t> g_live_bytes{0};
std::atomic<std::int64_t> g_peak_bytes{0};
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* counted_alloc(std::size_t n) {
  void* block = std::malloc(n + kHeader);
  if (!block) throw std::bad_alloc();
  *static_cast<std::size_t*>(block) = n;
  std::int64_t live = g_live_bytes.fetch_add(static_cast<std::int64_t>(n)) + static_cast<std::int64_t>(n);
  std::int64_t peak = g_peak_bytes.load();
  while (live > peak && !g_peak_bytes.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char*>(block) + kHeader;
}

void counted_free(void* p) {
  if (!p) return;
  void* block = static_cast<char*>(p) - kHeader;
  g_live_bytes.fetch_sub(static_cast<std::int64_t>(*static_cast<std::size_t*>(block)));
  std::free(block);
}

// Peak heap above what was live when the measurement started.
struct HeapPeak {
  std::int64_t base = g_live_bytes.load();
  HeapPeak() { g_peak_bytes.store(base); }
  double megabytes() const { return static_cast<double>(g_peak_bytes.load() - base) / (1024.0 * 1024.0); }
};
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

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

// A Claude Code session of about 3 MB shaped like a working one: about 150
// model calls, prompts, assistant lines with reasoning, tool calls and usage,
// and tool results of some 38 KB (file contents).
const std::string& openai_bench_session() {
  static const std::string session = [] {
    std::string text;
    std::string file_body;
    while (file_body.size() < 38000) file_body += "    return entry.age > TTL  # unchanged since the last release\\n";
    for (int i = 0; text.size() < 3u * 1000 * 1000; ++i) {
      const std::string ts = fmt::format("2026-05-01T10:{:02}:{:02}.000Z", (i / 60) % 60, i % 60);
      if (i % 4 == 0) {
        text += fmt::format(
            R"({{"type":"user","sessionId":"bench","uuid":"u{}","cwd":"/w/app","gitBranch":"main","timestamp":"{}","message":{{"role":"user","content":"Step {}: look at the failing cache test and tell me what breaks."}}}})",
            i, ts, i);
      } else if (i % 2 == 1) {
        text += fmt::format(
            R"({{"type":"assistant","sessionId":"bench","uuid":"a{}","requestId":"req{}","timestamp":"{}","message":{{"role":"assistant","model":"claude-opus-4","content":[{{"type":"thinking","thinking":"The expiry path is the likely culprit; read it before changing anything ({})."}},{{"type":"text","text":"Reading the cache module."}},{{"type":"tool_use","id":"t{}","name":"Read","input":{{"file_path":"/w/app/cache/expiry_{}.py"}}}}],"usage":{{"input_tokens":{},"output_tokens":120,"cache_read_input_tokens":900}}}}}})",
            i, i, ts, i, i, i, 1000 + i);
      } else {
        text += fmt::format(
            R"({{"type":"user","sessionId":"bench","uuid":"r{}","timestamp":"{}","toolUseResult":{{"status":"ok"}},"message":{{"role":"user","content":[{{"type":"tool_result","tool_use_id":"t{}","content":"def expire_{}(entry):\n{}"}}]}}}})",
            i, ts, i - 1, i, file_body);
      }
      text += '\n';
    }
    return text;
  }();
  return session;
}

// Claude Code decoding of a session of 10,000 short lines: each line's
// members besides its content become unknown fields.
void BM_ClaudeCodeDecode10kLines(benchmark::State& state) {
  static const std::string session = [] {
    std::string text;
    for (int i = 0; i < 10000; ++i) {
      text += fmt::format(
          R"({{"type":"{}","sessionId":"bench","uuid":"l{}","parentUuid":"l{}","requestId":"req{}","cwd":"/w/app","gitBranch":"main","isSidechain":false,"timestamp":"2026-05-01T10:00:00.000Z","message":{{"role":"x","model":"m","content":"line {}","usage":{{"input_tokens":{},"output_tokens":3}}}}}})",
          i % 2 == 0 ? "user" : "assistant", i, i - 1, i, i, i);
      text += '\n';
    }
    return text;
  }();
  std::size_t fields = 0;
  for (auto _ : state) {
    auto n = corvane::tessaly::decode_claude_code_bytes(session, "bench.jsonl",
                                                         [&](corvane::tessaly::StorylineDocument doc) -> corvane::Status {
                                                           fields = doc.unknown_fields.sources.at("claude-code").fields.size();
                                                           return {};
                                                         });
    if (!n) state.SkipWithError(n.error().to_string().c_str());
  }
  state.counters["unknown_fields"] = static_cast<double>(fields);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * session.size()));
}
BENCHMARK(BM_ClaudeCodeDecode10kLines)->Unit(benchmark::kMillisecond);

const std::vector<corvane::tessaly::StorylineDocument>& openai_bench_documents() {
  static const std::vector<corvane::tessaly::StorylineDocument> docs = [] {
    std::vector<corvane::tessaly::StorylineDocument> out;
    auto n = corvane::tessaly::decode_claude_code_bytes(openai_bench_session(), "bench.jsonl",
                                                         [&](corvane::tessaly::StorylineDocument doc) -> corvane::Status {
                                                           out.push_back(std::move(doc));
                                                           return {};
                                                         });
    if (!n) std::abort();
    return out;
  }();
  return docs;
}

double g_built_export_peak_mb = 0;

// The peer: the whole corpus as one JSON value, then its text.
void BM_OpenAiExport3MB_WholeValue(benchmark::State& state) {
  const auto& docs = openai_bench_documents();
  double peak = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    HeapPeak heap;
    auto corpus = corvane::tessaly::synthesize_openai_corpus(docs);
    if (!corpus) {
      state.SkipWithError(corpus.error().to_string().c_str());
      break;
    }
    std::string text = corvane::json::to_string(*corpus);
    bytes = text.size();
    if (const auto* envelope = corpus->find("_storyline"))
      state.counters["envelope_MB"] = static_cast<double>(corvane::json::to_string(*envelope).size()) / (1024.0 * 1024.0);
    std::size_t largest_row = 0;
    for (const auto& row : corpus->find("session_steps")->as_array())
      largest_row = std::max(largest_row, corvane::json::to_string(row).size());
    state.counters["largest_row_MB"] = static_cast<double>(largest_row) / (1024.0 * 1024.0);
    benchmark::DoNotOptimize(text);
    peak = std::max(peak, heap.megabytes());
  }
  g_built_export_peak_mb = peak;
  state.counters["session_MB"] = static_cast<double>(openai_bench_session().size()) / (1024.0 * 1024.0);
  state.counters["corpus_MB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["peak_heap_MB"] = peak;
}
BENCHMARK(BM_OpenAiExport3MB_WholeValue)->Unit(benchmark::kMillisecond)->Iterations(2);

// Streamed rows to a sink that only counts them (an export writing a file).
void BM_OpenAiExport3MB_Streamed(benchmark::State& state) {
  const auto& docs = openai_bench_documents();
  double peak = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    HeapPeak heap;
    bytes = 0;
    auto written = corvane::tessaly::write_openai_stream(docs, [&](std::string_view text) -> corvane::Status {
      bytes += text.size();
      return {};
    });
    if (!written) {
      state.SkipWithError(written.error().to_string().c_str());
      break;
    }
    peak = std::max(peak, heap.megabytes());
  }
  state.counters["corpus_MB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["peak_heap_MB"] = peak;
  if (g_built_export_peak_mb > 0) state.counters["peak_vs_whole_value"] = peak / g_built_export_peak_mb;
}
BENCHMARK(BM_OpenAiExport3MB_Streamed)->Unit(benchmark::kMillisecond)->Iterations(2);

// Re-import of the exported corpus text.
void BM_OpenAiReimport3MB(benchmark::State& state) {
  std::string corpus;
  if (auto w = corvane::tessaly::write_openai_document(openai_bench_documents(), corpus); !w) {
    state.SkipWithError(w.error().to_string().c_str());
    return;
  }
  double peak = 0;
  for (auto _ : state) {
    HeapPeak heap;
    std::size_t turns = 0;
    auto n = corvane::tessaly::decode_openai_input(corpus, "session_steps.json",
                                                   [&](corvane::tessaly::StorylineDocument doc) -> corvane::Status {
                                                     turns += doc.turns.size();
                                                     return {};
                                                   });
    if (!n) {
      state.SkipWithError(n.error().to_string().c_str());
      break;
    }
    benchmark::DoNotOptimize(turns);
    peak = std::max(peak, heap.megabytes());
  }
  state.counters["corpus_MB"] = static_cast<double>(corpus.size()) / (1024.0 * 1024.0);
  state.counters["peak_heap_MB"] = peak;
  state.counters["peak_vs_corpus"] = peak / (static_cast<double>(corpus.size()) / (1024.0 * 1024.0));
}
BENCHMARK(BM_OpenAiReimport3MB)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
