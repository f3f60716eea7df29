// GROUP BY with COUNT and SUM over 1,000,000 rows: the engine reading an
// in-memory table provider (virtual table over record batches) against the
// same query on a native SQLite table in the same process.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane-arrow/src/builder/builder.h"
#include "corvane-sql/src/engine/provider.h"
#include "corvane-sql/src/engine/session.h"

namespace {

// Both benchmarks run kQuery over the same generated rows, with group names from sql_bench_group
// and the row number as v. One reads them through a session that sql_bench_session fills with
// record batches, the other from a table inserted into an in-memory SQLite database. Loading
// happens before the timed loops, so the figures cover the query alone.
constexpr std::int64_t kRows = 1'000'000;
// 1,000,000 rows make 122 full batches and a last one of 576 rows.
constexpr std::int64_t kBatch = 8192;
constexpr std::int64_t kGroups = 100;
constexpr const char* kQuery = "SELECT g, COUNT(*) AS n, SUM(v) AS s FROM t GROUP BY g";

// Row 205 falls into group-5. Each of the 100 groups gets 10,000 rows, and the sum for group-0 is
// 4,999,500,000, which needs 64 bits.
std::string sql_bench_group(std::int64_t i) { return "group-" + std::to_string(i % kGroups); }

std::shared_ptr<corvane::sql::Session> sql_bench_session() {
  using namespace corvane;
  auto schema = arrow::make_schema({arrow::field("g", arrow::utf8()), arrow::field("v", arrow::int64())});
  std::vector<arrow::RecordBatch> batches;
  for (std::int64_t start = 0; start < kRows; start += kBatch) {
    arrow::StringBuilder g;
    arrow::Int64Builder v;
    // The upper bound is clamped so that the last batch stops at kRows.
    for (std::int64_t i = start; i < std::min(kRows, start + kBatch); ++i) {
      g.append(sql_bench_group(i));
      v.append(i);
    }
    batches.push_back(*arrow::RecordBatch::make(schema, {*g.finish(), *v.finish()}));
  }
  auto session = *sql::build_query_runtime({});
  (void)session->register_table("public", "t", std::make_shared<sql::MemoryTable>(schema, std::move(batches)));
  return session;
}

void BM_GroupByProvider(benchmark::State& state) {
  auto session = sql_bench_session();
  for (auto _ : state) {
    auto batches = session->collect(kQuery);
    if (!batches) state.SkipWithError(batches.error().to_string().c_str());
    benchmark::DoNotOptimize(batches);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_GroupByProvider)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GroupByNativeSqlite(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  // BEGIN puts all the inserts into one transaction, which the COMMIT after the loop closes.
  sqlite3_exec(db, "CREATE TABLE t(g TEXT, v INTEGER); BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?)", -1, &insert, nullptr);
  for (std::int64_t i = 0; i < kRows; ++i) {
    const std::string g = sql_bench_group(i);
    sqlite3_bind_text(insert, 1, g.c_str(), static_cast<int>(g.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 2, i);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  for (auto _ : state) {
    // Prepared inside the loop because the session is also given the query as text in each
    // iteration.
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, kQuery, -1, &stmt, nullptr);
    // Adds up the COUNT column, reaching 1,000,000, and gives DoNotOptimize a value that depends
    // on the rows.
    std::int64_t total = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) total += sqlite3_column_int64(stmt, 1);
    sqlite3_finalize(stmt);
    benchmark::DoNotOptimize(total);
  }
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_GroupByNativeSqlite)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
