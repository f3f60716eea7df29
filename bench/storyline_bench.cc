// Publishing a generated corpus of trajectories into a Storyline root,
// against a plain table-store write of the same rows (the three tables
// written and appended chunk by chunk with corvane-lance), once with the
// rows flattened and encoded beforehand and once with that work timed.
// Reports documents/s and input MB/s; the ratios are the time of the
// publish over each peer's. x_plain_append pairs every publish with a plain
// append run right before it, so that both see the same machine load; the
// other ratio compares benchmark means taken at different times.
//
// Corpus: 1000 trajectories of 8-48 turns (about 33 MB of JSON); every third
// turn has a tool call with a small output, and 5% of the trajectories carry
// 256 KiB outputs. STORYLINE_BENCH_MB=N generates trajectories of the same
// shape until N MB of JSON instead (the figure is N=1024; it needs
// several times N in memory).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "corvane-lance/src/table/dataset.h"
#include "corvane-tessaly/src/formats/storyline/storyline_json.h"
#include "corvane-tessaly/src/store/storyline/publish.h"
#include "corvane-tessaly/src/store/storyline/table_schemas.h"

namespace {

using namespace corvane;
using namespace corvane::tessaly;

struct Corpus {
  std::vector<StorylineDocument> documents;
  std::uint64_t json_bytes = 0;
};

const Corpus& corpus() {
  static const Corpus built = [] {
    Corpus c;
    std::mt19937 random(4);
    std::uniform_int_distribution<int> turns(8, 48);
    const char* wanted_mb = std::getenv("STORYLINE_BENCH_MB");
    const std::uint64_t wanted_bytes = wanted_mb ? std::strtoull(wanted_mb, nullptr, 10) << 20 : 0;
    for (int d = 0; wanted_bytes ? c.json_bytes < wanted_bytes : d < 1000; ++d) {
      StorylineDocument doc;
      doc.session = fmt::format("session-{:05}", d);
      doc.trajectory = fmt::format("trajectory-{:05}", d);
      doc.agent.id = "agent";
      doc.agent.name = "Coder";
      doc.agent.model = "model-x";
      const bool large = d % 20 == 7;
      const int n = turns(random);
      for (int i = 0; i < n; ++i) {
        StorylineTurn turn;
        turn.id = i;
        turn.src = i % 2 == 0 ? "user" : "agent";
        turn.msg = json::Value(fmt::format("turn {} says: {}", i, std::string(200 + (i * 37) % 600, 'm')));
        if (i % 3 == 1) {
          StorylineToolCall call;
          call.tcid = fmt::format("call-{}-{}", d, i);
          call.fn = i % 2 ? "bash" : "read_file";
          json::Object args;
          args.set("cmd", json::Value(fmt::format("grep -rn pattern src/{}", i)));
          call.args = json::Value(std::move(args));
          call.result = json::Value(std::string(large && i == 1 ? 256 * 1024 : 400, 'r'));
          turn.tool_calls = std::vector<StorylineToolCall>{std::move(call)};
        }
        doc.turns.push_back(std::move(turn));
      }
      c.json_bytes += write_storyline_document_text(doc).size();
      c.documents.push_back(std::move(doc));
    }
    return c;
  }();
  return built;
}

std::filesystem::path fresh_dir(const char* tag) {
  static int counter = 0;
  auto dir = std::filesystem::temp_directory_path() / fmt::format("storyline-bench-{}-{}-{}", tag, ::getpid(), counter++);
  std::filesystem::remove_all(dir);
  return dir;
}

// Mean timed seconds per iteration of the flatten-and-encode peer, for the
// ratio the publish reports (benchmarks run in registration order, the
// publish last).
double encode_append_seconds = 0;

struct Stopwatch {
  std::chrono::steady_clock::duration total{};
  std::chrono::steady_clock::time_point started;
  void start() { started = std::chrono::steady_clock::now(); }
  void stop() { total += std::chrono::steady_clock::now() - started; }
  double mean(const benchmark::State& state) const {
    return std::chrono::duration<double>(total).count() / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
  }
};

void report(benchmark::State& state) {
  const double docs = static_cast<double>(corpus().documents.size()) * static_cast<double>(state.iterations());
  const double bytes = static_cast<double>(corpus().json_bytes) * static_cast<double>(state.iterations());
  state.counters["docs_per_s"] = benchmark::Counter(docs, benchmark::Counter::kIsRate);
  state.counters["MB_per_s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
  state.counters["corpus_MB"] = static_cast<double>(corpus().json_bytes) / 1e6;
}

using EncodedChunks = std::vector<std::array<arrow::RecordBatch, 3>>;

// The corpus cut into the publish's chunks, flattened and encoded.
EncodedChunks encode_corpus(const Corpus& c) {
  EncodedChunks chunks;
  StorylineImportState import_state;
  std::size_t next = 0;
  StorylineDocumentSource source = [&]() -> Result<std::optional<StorylineDocument>> {
    if (next == c.documents.size()) return std::optional<StorylineDocument>();
    return std::optional<StorylineDocument>(c.documents[next++]);
  };
  for (;;) {
    auto chunk = next_storyline_import_chunk(source, import_state, {});
    if (!chunk || !*chunk) break;
    sort_storyline_import_chunk(**chunk);
    chunks.push_back({*encode_storyline_batch_guarded(std::span<const StorylineRunRow>((*chunk)->runs)),
                      *encode_storyline_batch_guarded(std::span<const StorylineStepRow>((*chunk)->steps)),
                      *encode_storyline_batch_guarded(std::span<const StorylineToolCallRow>((*chunk)->tool_calls))});
  }
  return chunks;
}

void append_chunks(benchmark::State& state, const std::filesystem::path& dir, const EncodedChunks& chunks) {
  const std::array<arrow::SchemaPtr, 3> schemas = {runs_table_schema(), steps_table_schema(), tool_calls_table_schema()};
  for (std::size_t t = 0; t < 3; ++t) {
    const std::string location = (dir / fmt::format("t{}.lance", t)).string();
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      arrow::VectorBatchReader reader(schemas[t], {chunks[i][t]});
      auto written = lance::Dataset::write(location, reader, i == 0 ? lance::WriteMode::create : lance::WriteMode::append);
      if (!written) state.SkipWithError("append failed");
    }
  }
}

// The corpus flattened and encoded once, shared by the benchmarks that
// append it.
const EncodedChunks& encoded_corpus() {
  static const EncodedChunks chunks = encode_corpus(corpus());
  return chunks;
}

// Rows flattened and encoded beforehand: the table store's own work only.
// Each chunk is appended as it comes, as a writer streaming rows would (one
// write of all chunks per table is slower with this table store).
void BM_PlainTableAppend(benchmark::State& state) {
  const EncodedChunks& chunks = encoded_corpus();
  Stopwatch watch;
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = fresh_dir("plain");
    state.ResumeTiming();
    watch.start();
    append_chunks(state, dir, chunks);
    watch.stop();
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  report(state);
}

// Flattening and encoding timed as well: the publish minus its control
// (lock, CURRENT, lease, verification of the target between chunks).
void BM_FlattenEncodeAppend(benchmark::State& state) {
  Stopwatch watch;
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = fresh_dir("encode");
    state.ResumeTiming();
    watch.start();
    append_chunks(state, dir, encode_corpus(corpus()));
    watch.stop();
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  encode_append_seconds = watch.mean(state);
  report(state);
}

void BM_StorylinePublish(benchmark::State& state) {
  const Corpus& c = corpus();
  const EncodedChunks& chunks = encoded_corpus();
  Stopwatch watch;
  Stopwatch plain;
  for (auto _ : state) {
    state.PauseTiming();
    const auto plain_dir = fresh_dir("paired-plain");
    plain.start();
    append_chunks(state, plain_dir, chunks);
    plain.stop();
    std::filesystem::remove_all(plain_dir);
    const auto dir = fresh_dir("publish");
    auto store = open_storyline_store(dir.string());
    auto docs = std::make_shared<std::vector<StorylineDocument>>(c.documents);
    auto next = std::make_shared<std::size_t>(0);
    state.ResumeTiming();
    watch.start();
    StorylinePublishRequest request;
    request.store = *store;
    request.mode = StorylinePublishMode::CreateIfAbsent;
    request.documents = [docs, next]() -> Result<std::optional<StorylineDocument>> {
      if (*next == docs->size()) return std::optional<StorylineDocument>();
      return std::optional<StorylineDocument>(std::move((*docs)[(*next)++]));
    };
    auto outcome = storyline_publish_generation(std::move(request));
    if (!outcome || !*outcome) state.SkipWithError("publish failed");
    watch.stop();
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  const double publish_seconds = watch.mean(state);
  state.counters["plain_ms"] = plain.mean(state) * 1e3;
  if (plain.mean(state) > 0) state.counters["x_plain_append"] = publish_seconds / plain.mean(state);
  if (encode_append_seconds > 0) state.counters["x_encode_append"] = publish_seconds / encode_append_seconds;
  report(state);
}

BENCHMARK(BM_PlainTableAppend)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_FlattenEncodeAppend)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_StorylinePublish)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
