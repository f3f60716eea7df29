// Full-text query latency over 1,000,000 indexed steps (generated mixed
// Chinese/English messages, one Jieba inverted index) next to a full scan
// with LIKE for the same word; a query in a fresh process; and the Jieba index
// build next to LanceDB (npm) building the same index in the same run. The
// table is built once under the temporary directory and reused by later runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>

#include "corvane-lance/src/fts/language_model.h"
#include "corvane-lance/src/parallel/build_threads.h"
#include "corvane-lance/tests/fts_steps_fixture.h"

namespace {

using namespace corvane;

constexpr std::int64_t kRows = 1000000;

std::string steps_location() { return (std::filesystem::temp_directory_path() / "corvane-fts-bench/steps.lance").string(); }

lance::Dataset& indexed_steps() {
  static lance::Dataset ds = [] {
    auto location = steps_location();
    if (auto existing = lance::Dataset::open(location); existing && existing->count_rows().value_or(0) == kRows &&
                                                       existing->count_rows("message_value LIKE '%needle%'").value_or(0) > 0) {
      if (auto idx = existing->indices_named("message_value_idx"); idx && !idx->empty()) return std::move(*existing);
    }
    std::filesystem::remove_all(std::filesystem::path(location).parent_path());
    auto created = lance::testing::write_fts_steps(location, kRows, 250000);
    if (!created) std::abort();
    if (!lance::testing::create_jieba_fts_index(*created, "message_value")) std::abort();
    return std::move(*created);
  }();
  return ds;
}

void BM_FullTextQuery(benchmark::State& state, const char* text, std::uint64_t limit) {
  auto& ds = indexed_steps();
  lance::FullTextSearchOptions options;
  options.columns = {"document_id", "step_id"};
  if (limit > 0) options.limit = limit;
  std::int64_t hits = 0;
  for (auto _ : state) {
    auto r = ds.full_text_search({text, {"message_value"}}, options);
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    hits = r->at(0).num_rows();
  }
  state.counters["hits"] = static_cast<double>(hits);
}

void BM_LikeScan(benchmark::State& state, const char* pattern) {
  auto& ds = indexed_steps();
  lance::ScanOptions options;
  options.columns = {"document_id", "step_id"};
  options.filter = std::string("message_value LIKE '") + pattern + "'";
  std::int64_t hits = 0;
  for (auto _ : state) {
    auto r = ds.scan_all(options);
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    hits = 0;
    for (const auto& b : *r) hits += b.num_rows();
  }
  state.counters["hits"] = static_cast<double>(hits);
}

// A rare word (about 140 rows), a common one ("storyline", one word in 30),
// a Chinese word, and a two-word query, all rows; then the ten best.
// Runs `cmd`, which prints {"ms":<number>...}, and reports that time.
void timed_child(benchmark::State& state, const std::string& cmd) {
  for (auto _ : state) {
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[512] = {0};
    std::size_t n = p ? std::fread(buf, 1, sizeof buf - 1, p) : 0;
    if (p) ::pclose(p);
    double ms = 0;
    if (n == 0 || std::sscanf(buf, "{\"ms\":%lf", &ms) != 1) {
      state.SkipWithError(("failed: " + cmd).c_str());
      return;
    }
    state.SetIterationTime(ms / 1000.0);
  }
}

// Opening the table and one rare-word query in a new process, so the
// tokenizer's model is not yet loaded.
void BM_ColdRareWordQuery(benchmark::State& state) {
  indexed_steps();
  timed_child(state, std::string("'") + FTS_COLD_QUERY + "' '" + steps_location() + "' message_value needle3");
}
BENCHMARK(BM_ColdRareWordQuery)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The Jieba index on message_value, ours (on all threads, argument 0, or
// one, argument 1) and LanceDB's (fastest of three, on a copy of the table).
void BM_BuildJiebaIndex(benchmark::State& state) {
  auto& ds = indexed_steps();
  lance::set_build_threads(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    lance::IndexRequest request;
    request.columns = {"message_value"};
    request.type = lance::IndexType::inverted;
    request.name = "message_value_idx";
    request.replace = true;
    request.inverted_details = lance::inverted::encode_inverted_details(lance::fts::fts_index_params_jieba(std::nullopt));
    if (auto r = ds.create_index(request); !r) state.SkipWithError(r.error().to_string().c_str());
  }
  lance::set_build_threads(0);
}
BENCHMARK(BM_BuildJiebaIndex)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_LanceDbBuildJiebaIndex(benchmark::State& state) {
  indexed_steps();
  auto model_home = std::filesystem::temp_directory_path() / "corvane-fts-bench-model";
  if (!lance::fts::materialize_jieba_model(model_home.string())) {
    state.SkipWithError("writing the Jieba model home failed");
    return;
  }
  auto dir = std::filesystem::path(steps_location()).parent_path().string();
  timed_child(state, "LANCE_LANGUAGE_MODEL_HOME='" + model_home.string() + "' node '" + CORVANE_SOURCE_DIR +
                         "/corvane-lance/bench/lance_build.mjs' '" + CORVANE_SOURCE_DIR +
                         "/tests/node/node_modules' fts '" + dir + "' steps 3 message_value");
}
BENCHMARK(BM_LanceDbBuildJiebaIndex)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_FullTextQuery, rare_word, "needle3", 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FullTextQuery, common_word_all_rows, "storyline", 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FullTextQuery, chinese_word_all_rows, "清华大学", 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FullTextQuery, two_words_top10, "database 清华大学", 10)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LikeScan, rare_word, "%needle3%")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LikeScan, common_word, "%storyline%")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LikeScan, chinese_word, "%清华大学%")->Unit(benchmark::kMillisecond);

}  // namespace
