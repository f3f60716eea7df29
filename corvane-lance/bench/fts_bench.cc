// Full-text query latency over 1,000,000 indexed steps (generated mixed
// Chinese/English messages, one Jieba inverted index) next to a full scan
// with LIKE for the same word. The table is built once under the temporary
// directory and reused by later runs.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "corvane-lance/tests/fts_steps_fixture.h"

namespace {

using namespace corvane;

constexpr std::int64_t kRows = 1000000;

lance::Dataset& indexed_steps() {
  static lance::Dataset ds = [] {
    auto location = (std::filesystem::temp_directory_path() / "corvane-fts-bench/steps.lance").string();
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
BENCHMARK_CAPTURE(BM_FullTextQuery, rare_word, "needle3", 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FullTextQuery, common_word_all_rows, "storyline", 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FullTextQuery, chinese_word_all_rows, "清华大学", 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FullTextQuery, two_words_top10, "database 清华大学", 10)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LikeScan, rare_word, "%needle3%")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LikeScan, common_word, "%storyline%")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LikeScan, chinese_word, "%清华大学%")->Unit(benchmark::kMillisecond);

}  // namespace
