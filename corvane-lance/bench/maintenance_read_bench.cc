// Reading a table the way its maintenance does: every column for a
// compaction, one text column with row addresses for a full-text build.
// Each parallel reader runs next to the one-thread read-ahead scan it
// replaces; compare the pairs' times for the ratio. Decoded pages stay in a
// process-wide cache, so each case reads once: run the cases in separate
// processes (--benchmark_filter), alternating, for cold reads.
//
// The table is given by MAINTENANCE_BENCH_TABLE (a Lance table directory,
// for example the steps table of an imported Storyline store) and the text
// column by MAINTENANCE_BENCH_COLUMN (default message_value);
// MAINTENANCE_BENCH_VERSION reads an older version (the small fragments of
// the commit batches before a compaction).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "corvane-lance/src/parallel/read_ahead.h"
#include "corvane-lance/src/table/column_split_scan.h"
#include "corvane-lance/src/table/dataset.h"
#include "corvane-lance/src/table/page_range_scan.h"

namespace {

using namespace corvane;

const lance::Dataset* bench_table() {
  static std::optional<lance::Dataset> table = []() -> std::optional<lance::Dataset> {
    const char* location = std::getenv("MAINTENANCE_BENCH_TABLE");
    if (!location) return std::nullopt;
    auto opened = lance::Dataset::open(location);
    if (!opened) return std::nullopt;
    if (const char* version = std::getenv("MAINTENANCE_BENCH_VERSION")) {
      auto checked_out = opened->checkout(std::strtoull(version, nullptr, 10));
      if (!checked_out) return std::nullopt;
      return std::move(*checked_out);
    }
    return std::move(*opened);
  }();
  return table ? &*table : nullptr;
}

std::string bench_column() {
  const char* column = std::getenv("MAINTENANCE_BENCH_COLUMN");
  return column ? column : "message_value";
}

// Reads every batch; the rows read.
std::int64_t drain(benchmark::State& state, Result<std::optional<arrow::RecordBatch>> (*next)(void*), void* source) {
  std::int64_t rows = 0;
  while (true) {
    auto batch = next(source);
    if (!batch) {
      state.SkipWithError(batch.error().to_string().c_str());
      return rows;
    }
    if (!*batch) return rows;
    rows += (*batch)->num_rows();
  }
}

Result<std::optional<arrow::RecordBatch>> next_ahead(void* p) { return static_cast<lance::ReadAheadBatches*>(p)->next(); }
Result<std::optional<arrow::RecordBatch>> next_reader(void* p) {
  return static_cast<arrow::RecordBatchReader*>(p)->next();
}

// Every column: arg 0 the scan read ahead on one thread, arg n > 0 the
// columns shared among n scanners.
void BM_CompactionRead(benchmark::State& state) {
  const lance::Dataset* table = bench_table();
  if (!table) return state.SkipWithError("set MAINTENANCE_BENCH_TABLE to a Lance table directory");
  std::int64_t rows = 0;
  for (auto _ : state) {
    if (state.range(0) == 0) {
      auto scan = table->scan();
      if (!scan) return state.SkipWithError(scan.error().to_string().c_str());
      lance::ReadAheadBatches ahead(**scan, 2);
      rows = drain(state, next_ahead, &ahead);
    } else {
      auto split = lance::column_split_scan(*table, static_cast<std::size_t>(state.range(0)), 2);
      if (!split) return state.SkipWithError(split.error().to_string().c_str());
      rows = drain(state, next_reader, split->get());
    }
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_CompactionRead)->Arg(0)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One text column with row addresses: arg 0 the scan read ahead on one
// thread, arg n > 0 page ranges on n threads.
void BM_FullTextColumnRead(benchmark::State& state) {
  const lance::Dataset* table = bench_table();
  if (!table) return state.SkipWithError("set MAINTENANCE_BENCH_TABLE to a Lance table directory");
  const std::string column = bench_column();
  std::int32_t field_id = -1;
  for (const auto& f : table->manifest().fields)
    if (f.parent_id == -1 && f.name == column) field_id = f.id;
  const arrow::Field* field = table->schema()->find(column);
  if (field_id < 0 || !field) return state.SkipWithError("the table lacks MAINTENANCE_BENCH_COLUMN");
  std::int64_t rows = 0;
  for (auto _ : state) {
    if (state.range(0) == 0) {
      lance::ScanOptions options;
      options.columns = {column, std::string(lance::kRowAddressColumn)};
      auto scan = table->scan(options);
      if (!scan) return state.SkipWithError(scan.error().to_string().c_str());
      lance::ReadAheadBatches ahead(**scan, 2);
      rows = drain(state, next_ahead, &ahead);
    } else {
      auto ranged = lance::page_range_scan(table->store(), table->manifest(), field_id, *field,
                                           static_cast<std::size_t>(state.range(0)), 8);
      if (!ranged || !*ranged) return state.SkipWithError("the column cannot be read in page ranges");
      rows = drain(state, next_reader, ranged->value().get());
    }
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_FullTextColumnRead)->Arg(0)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
