// Publishing a generated corpus of trajectories into a Storyline root,
// against a plain table-store write of the same rows (the three tables
// written and appended chunk by chunk with corvane-lance, rows already
// flattened and encoded). Reports documents/s and input MB/s for both and
// the ratio publish / plain.
//
// Corpus: 1000 trajectories of 8-48 turns; every third turn has a tool call
// with a small output, and 5% of the trajectories carry 256 KiB outputs.
#include <benchmark/benchmark.h>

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
    for (int d = 0; d < 1000; ++d) {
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

void report(benchmark::State& state) {
  const double docs = static_cast<double>(corpus().documents.size()) * static_cast<double>(state.iterations());
  const double bytes = static_cast<double>(corpus().json_bytes) * static_cast<double>(state.iterations());
  state.counters["docs_per_s"] = benchmark::Counter(docs, benchmark::Counter::kIsRate);
  state.counters["MB_per_s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
}

void BM_StorylinePublish(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = fresh_dir("publish");
    auto store = open_storyline_store(dir.string());
    auto docs = std::make_shared<std::vector<StorylineDocument>>(c.documents);
    auto next = std::make_shared<std::size_t>(0);
    state.ResumeTiming();
    StorylinePublishRequest request;
    request.store = *store;
    request.mode = StorylinePublishMode::CreateIfAbsent;
    request.documents = [docs, next]() -> Result<std::optional<StorylineDocument>> {
      if (*next == docs->size()) return std::optional<StorylineDocument>();
      return std::optional<StorylineDocument>(std::move((*docs)[(*next)++]));
    };
    auto outcome = storyline_publish_generation(std::move(request));
    if (!outcome || !*outcome) state.SkipWithError("publish failed");
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  report(state);
}

void BM_PlainTableAppend(benchmark::State& state) {
  const Corpus& c = corpus();
  // The same chunks of rows the publish writes, flattened and encoded
  // beforehand: what remains is the table store's own work.
  std::vector<std::array<arrow::RecordBatch, 3>> chunks;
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
  const std::array<arrow::SchemaPtr, 3> schemas = {runs_table_schema(), steps_table_schema(), tool_calls_table_schema()};
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = fresh_dir("plain");
    state.ResumeTiming();
    for (std::size_t t = 0; t < 3; ++t) {
      const std::string location = (dir / fmt::format("t{}.lance", t)).string();
      for (std::size_t i = 0; i < chunks.size(); ++i) {
        arrow::VectorBatchReader reader(schemas[t], {chunks[i][t]});
        auto written = lance::Dataset::write(location, reader, i == 0 ? lance::WriteMode::create : lance::WriteMode::append);
        if (!written) state.SkipWithError("append failed");
      }
    }
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  report(state);
}

BENCHMARK(BM_PlainTableAppend)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_StorylinePublish)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
