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
//
// The same session through the built program (build `tessaly` first): the
// session imported into a Storyline Dataset, `tessaly export -o
// openai-messages` to a file and to standard output, and `tessaly import` of
// the exported corpus, detected and with its format given. Each reports the
// process's wall time (as the iteration time), its peak resident set (by
// /usr/bin/time) and the size of what it wrote or read.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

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

// ---- through the built program ----

namespace fs = std::filesystem;

struct ProcessRun {
  int exit_status = -1;
  double wall_seconds = 0;
  double peak_rss_mb = 0;
};

std::string bench_file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the built `tessaly` with `args` in `dir`, standard output into
// `stdout_path`, standard error into dir/stderr.txt. The peak resident set
// comes from /usr/bin/time: a process forked from this one would count this
// one's resident pages as its own.
ProcessRun run_tessaly(const fs::path& dir, const std::vector<std::string>& args, const fs::path& stdout_path) {
  std::vector<std::string> argv = {"/usr/bin/time", "-f", "%M", "-o", (dir / "peak_kb.txt").string(),
                                   (fs::path(CORVANE_BINARY_DIR) / "bin" / "tessaly").string(), "--log-level", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::fflush(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    if (!std::freopen(stdout_path.c_str(), "w", stdout) || !std::freopen("stderr.txt", "w", stderr)) ::_exit(126);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  ProcessRun run;
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // The last line holds the kilobytes ("Command exited with ..." may come first).
  std::string peak = bench_file_text(dir / "peak_kb.txt");
  while (!peak.empty() && (peak.back() == '\n' || peak.back() == ' ')) peak.pop_back();
  const std::size_t line = peak.rfind('\n');
  run.peak_rss_mb = std::strtod(peak.c_str() + (line == std::string::npos ? 0 : line + 1), nullptr) / 1024.0;
  return run;
}

// The session imported into a Storyline Dataset, and its corpus exported
// once, in a directory that lives as long as the process.
struct CommandBench {
  fs::path dir;
  std::string error;
};

const CommandBench& command_bench() {
  static const CommandBench bench = [] {
    CommandBench b;
    b.dir = fs::temp_directory_path() / fmt::format("tessaly-formats-bench-{}", ::getpid());
    fs::remove_all(b.dir);
    fs::create_directories(b.dir / "session");
    std::ofstream(b.dir / "session" / "bench.jsonl", std::ios::binary) << openai_bench_session();
    auto imported = run_tessaly(
        b.dir, {"import", "--from", "session", "--to", "sessions", "--output-format", "storyline"}, "/dev/null");
    if (imported.exit_status != 0) b.error = "session import failed: " + bench_file_text(b.dir / "stderr.txt");
    // Kept apart from `bench`, which is gone by the time exit handlers run.
    static const fs::path* const to_remove = new fs::path(b.dir);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(*to_remove, ec);
    });
    return b;
  }();
  return bench;
}

constexpr const char* kCommandOutputLimit = "4GiB";

double file_mb(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<double>(size) / (1024.0 * 1024.0);
}

void report_process(benchmark::State& state, const ProcessRun& run, const fs::path& dir) {
  if (run.exit_status != 0) {
    state.SkipWithError(("tessaly failed: " + bench_file_text(dir / "stderr.txt")).c_str());
    return;
  }
  state.SetIterationTime(run.wall_seconds);
  state.counters["peak_rss_MB"] = run.peak_rss_mb;
  state.counters["session_MB"] = static_cast<double>(openai_bench_session().size()) / (1024.0 * 1024.0);
}

void BM_TessalyOpenAiExport3MB_File(benchmark::State& state) {
  const CommandBench& bench = command_bench();
  if (!bench.error.empty()) {
    state.SkipWithError(bench.error.c_str());
    return;
  }
  for (auto _ : state) {
    auto run = run_tessaly(bench.dir, {"export", "-f", "sessions", "-t", "corpus.json", "-o", "openai-messages",
                                       "--overwrite", "--max-output-bytes", kCommandOutputLimit},
                           "/dev/null");
    report_process(state, run, bench.dir);
  }
  state.counters["corpus_MB"] = file_mb(bench.dir / "corpus.json");
}
BENCHMARK(BM_TessalyOpenAiExport3MB_File)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// Standard output gets the corpus after a measuring pass.
void BM_TessalyOpenAiExport3MB_Stdout(benchmark::State& state) {
  const CommandBench& bench = command_bench();
  if (!bench.error.empty()) {
    state.SkipWithError(bench.error.c_str());
    return;
  }
  for (auto _ : state) {
    auto run = run_tessaly(bench.dir, {"export", "-f", "sessions", "-t", "-", "-o", "openai-messages",
                                       "--max-output-bytes", kCommandOutputLimit},
                           "stdout.json");
    report_process(state, run, bench.dir);
  }
  state.counters["corpus_MB"] = file_mb(bench.dir / "stdout.json");
  std::error_code ec;
  fs::remove(bench.dir / "stdout.json", ec);
}
BENCHMARK(BM_TessalyOpenAiExport3MB_Stdout)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// Re-import of the exported corpus into a Storyline Dataset, its format
// detected (arg 0) or given (arg 1).
void BM_TessalyOpenAiReimport3MB(benchmark::State& state) {
  const CommandBench& bench = command_bench();
  if (!bench.error.empty() || !fs::exists(bench.dir / "corpus.json")) {
    state.SkipWithError(bench.error.empty() ? "run the file export first" : bench.error.c_str());
    return;
  }
  const bool detected = state.range(0) == 0;
  for (auto _ : state) {
    fs::remove_all(bench.dir / "reimported");
    fs::remove_all(bench.dir / ".tessaly-import-wal");
    std::vector<std::string> args = {"import", "--from", "corpus.json", "--to", "reimported", "--output-format",
                                     "storyline", "--max-input-bytes", kCommandOutputLimit};
    if (!detected) args.insert(args.end(), {"--input-format", "openai-messages"});
    auto run = run_tessaly(bench.dir, args, "/dev/null");
    report_process(state, run, bench.dir);
  }
  state.counters["corpus_MB"] = file_mb(bench.dir / "corpus.json");
  state.SetLabel(detected ? "format detected" : "--input-format openai-messages");
}
BENCHMARK(BM_TessalyOpenAiReimport3MB)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
