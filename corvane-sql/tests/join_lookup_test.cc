// Joins whose inner table is probed by equality on one column give the rows
// of joins that scan it per outer row, whether the engine keeps the inner
// table after a few probes or (under a small memory limit, which keeping it
// must never make a statement exceed) does not.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvane-sql/src/engine/session.h"
#include "corvane-sql/tests/engine_fixture.h"

namespace corvane::sql {
namespace join_lookup_tests {

using namespace corvane::sql::testing;

// outer_t: 120 rows, key "key-{i % 45}" (every 17th null), n = i % 25.
// inner_t: several batches of rows, key "key-{j % 60}" (every 13th null),
// n = j % 30 (every 11th null), v = j.
void join_lookup_register(Session& session, std::int64_t inner_rows) {
  std::vector<std::optional<std::string_view>> keys;
  std::vector<std::string> texts;
  texts.reserve(static_cast<std::size_t>(std::max<std::int64_t>(inner_rows, 120)));
  std::vector<std::optional<std::int64_t>> ns, vs;
  for (std::int64_t i = 0; i < 120; ++i) {
    texts.push_back(fmt::format("key-{}", i % 45));
    keys.push_back(i % 17 == 0 ? std::nullopt : std::optional<std::string_view>(texts.back()));
    ns.push_back(i % 25);
  }
  auto outer = table({arrow::field("k", arrow::utf8()), arrow::field("n", arrow::int64())},
                     {arrow::make_string_array(keys), arrow::make_int64_array(ns)});
  ASSERT_TRUE(session.register_table("public", "outer_t", outer));
  auto schema = arrow::make_schema(
      {arrow::field("k", arrow::utf8()), arrow::field("n", arrow::int64()), arrow::field("v", arrow::int64())});
  std::vector<arrow::RecordBatch> batches;
  for (std::int64_t start = 0; start < inner_rows; start += 997) {
    keys.clear();
    texts.clear();
    ns.clear();
    vs.clear();
    for (std::int64_t j = start; j < std::min(inner_rows, start + 997); ++j) {
      texts.push_back(fmt::format("key-{}", j % 60));
      keys.push_back(j % 13 == 0 ? std::nullopt : std::optional<std::string_view>(texts.back()));
      ns.push_back(j % 11 == 0 ? std::nullopt : std::optional<std::int64_t>(j % 30));
      vs.push_back(j);
    }
    auto batch = arrow::RecordBatch::make(
        schema, {arrow::make_string_array(keys), arrow::make_int64_array(ns), arrow::make_int64_array(vs)});
    ASSERT_TRUE(batch) << batch.error().to_string();
    batches.push_back(*batch);
  }
  ASSERT_TRUE(session.register_table("public", "inner_t", std::make_shared<MemoryTable>(schema, batches)));
}

std::string join_lookup_rows(const Session& session, const std::string& sql) {
  auto out = session.to_jsonl(sql);
  return out ? *out : "error: " + out.error().to_string();
}

TEST(JoinLookups, KeptInnerTablesGiveTheRowsOfScans) {
  struct Case {
    std::string equality, scanned;
  };
  const std::vector<Case> cases = {
      {"SELECT o.k, i.v FROM outer_t o JOIN inner_t i ON i.k = o.k ORDER BY 1, 2",
       "SELECT o.k, i.v FROM outer_t o JOIN inner_t i ON i.k >= o.k AND i.k <= o.k ORDER BY 1, 2"},
      {"SELECT o.n, count(*) AS c, sum(i.v) AS s FROM outer_t o JOIN inner_t i ON i.n = o.n GROUP BY o.n ORDER BY 1",
       "SELECT o.n, count(*) AS c, sum(i.v) AS s FROM outer_t o JOIN inner_t i ON i.n >= o.n AND i.n <= o.n "
       "GROUP BY o.n ORDER BY 1"},
      {"SELECT o.k, count(i.v) AS c FROM outer_t o LEFT JOIN inner_t i ON i.k = o.k GROUP BY o.k ORDER BY 1",
       "SELECT o.k, count(i.v) AS c FROM outer_t o LEFT JOIN inner_t i ON i.k >= o.k AND i.k <= o.k "
       "GROUP BY o.k ORDER BY 1"},
      {"SELECT count(*) AS c FROM outer_t o WHERE EXISTS (SELECT 1 FROM inner_t i WHERE i.k = o.k AND i.v > 100)",
       "SELECT count(*) AS c FROM outer_t o WHERE EXISTS (SELECT 1 FROM inner_t i WHERE i.k >= o.k AND i.k <= o.k "
       "AND i.v > 100)"},
      // A probe value of another type than the column is never answered
      // from kept rows.
      {"SELECT count(*) AS c FROM outer_t o JOIN inner_t i ON i.k = o.n",
       "SELECT count(*) AS c FROM outer_t o JOIN inner_t i ON i.k >= o.n AND i.k <= o.n"},
  };
  for (const std::optional<std::uint64_t> limit : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(250'000)}) {
    QueryRuntimeOptions options;
    options.memory_limit_bytes = limit;
    auto session = *build_query_runtime(options);
    join_lookup_register(*session, 3000);
    for (const Case& c : cases) {
      const std::string rows = join_lookup_rows(*session, c.equality);
      EXPECT_EQ(rows.rfind("error", 0), std::string::npos) << c.equality << ": " << rows;
      EXPECT_FALSE(rows.empty()) << c.equality;
      EXPECT_EQ(rows, join_lookup_rows(*session, c.scanned)) << c.equality;
    }
    // Every reservation is given back when the statements end.
    EXPECT_EQ(session->memory_pool().used(), 0u);
  }
}

}  // namespace join_lookup_tests
}  // namespace corvane::sql
