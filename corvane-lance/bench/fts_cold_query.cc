// One full-text query in a fresh process: opens the table, runs the query
// once and prints {"ms":<open and query>,"hits":<rows>}.
//   fts_cold_query <table location> <column> <text>
#include <chrono>
#include <cstdio>

#include "corvane-lance/src/table/dataset.h"

int main(int argc, char** argv) {
  using namespace corvane;
  if (argc != 4) {
    std::fprintf(stderr, "usage: fts_cold_query <table> <column> <text>\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  auto ds = lance::Dataset::open(argv[1]);
  if (!ds) {
    std::fprintf(stderr, "%s\n", ds.error().to_string().c_str());
    return 1;
  }
  lance::FullTextSearchOptions options;
  options.columns = {"document_id", "step_id"};
  auto r = ds->full_text_search({argv[3], {argv[2]}}, options);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
    return 1;
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  long long hits = 0;
  for (const auto& b : *r) hits += b.num_rows();
  std::printf("{\"ms\":%.3f,\"hits\":%lld}\n", ms, hits);
  return 0;
}
