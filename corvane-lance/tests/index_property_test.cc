// Index-backed scans equal full scans on random tables and predicates.
#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "corvane-lance/src/table/filter.h"
#include "corvane-lance/tests/index_tables.h"

namespace corvane::lance {
namespace {

using testing::key_ids;
using testing::key_schema;

// Random tables and random filters are played against each other: a filtered scan must return the
// same ids in the same stored order with indexes on and off. Rows come from random_key_batch,
// filters from random_predicate, which nests the leaves of random_leaf, and the generators advance
// one engine passed by reference, so adding or moving a draw changes everything drawn after it.
// The tables pass through indexing, append, optimize, delete and compaction before they are
// queried. Two further tests use fixed filters, one on which filters an index query states
// exactly, one on btrees of many pages.
arrow::RecordBatch random_key_batch(std::mt19937& rng, std::int64_t first, std::int64_t count) {
  std::vector<testing::KeyRow> rows;
  for (std::int64_t i = first; i < first + count; ++i) {
    testing::KeyRow r{i};
    // One row in six keeps a null n. The cast to a signed type comes before the subtraction, since
    // the unsigned draw would wrap below zero; values run from -5 to 14.
    if (rng() % 6) r.n = static_cast<std::int32_t>(rng() % 20) - 5;
    if (rng() % 5) r.s = fmt::format("v{}", rng() % 8);
    if (rng() % 4) r.b = rng() % 2 == 0;
    // Thirty distinct milliseconds from 2023-11-14T22:13:20.000Z, the same span that the t
    // literals of random_leaf cover.
    if (rng() % 7) r.t = 1700000000000LL + static_cast<std::int64_t>(rng() % 30);
    if (rng() % 3) r.ls = std::string(1 + rng() % 3, static_cast<char>('a' + rng() % 3));
    rows.push_back(std::move(r));
  }
  return testing::key_batch_of(rows);
}

// Literals are drawn from about the same ranges as the cells, so most leaves select something,
// while a few miss: 'v8' can be asked for, but cells stop at v7.
std::string random_leaf(std::mt19937& rng) {
  static const char* ops[] = {"=", "<", "<=", ">", ">=", "<>"};
  const char* op = ops[rng() % 6];
  switch (rng() % 11) {
    case 0: return fmt::format("n {} {}", op, static_cast<int>(rng() % 20) - 5);
    case 1: return fmt::format("{} {} n", static_cast<int>(rng() % 20) - 5, op);
    case 2: return fmt::format("s {} 'v{}'", op, rng() % 9);
    case 3: return rng() % 2 ? "b" : fmt::format("b = {}", rng() % 2 ? "true" : "false");
    case 4: return fmt::format("t {} '2023-11-14T22:13:20.0{:02}Z'", op, rng() % 30);
    // The bounds are drawn independently, so the low one may exceed the high one, as in BETWEEN
    // 250 AND 10, which in SQL matches nothing.
    case 5: return fmt::format("id BETWEEN {} AND {}", rng() % 300, rng() % 300);
    // In SQL the NULL in the list turns a failed match into unknown rather than false, a
    // difference that shows once a NOT wraps the leaf.
    case 6: return fmt::format("n IN ({}, {}, NULL)", static_cast<int>(rng() % 20) - 5, rng() % 9);
    case 7: return fmt::format("ls IN ('a', '{}')", std::string(1 + rng() % 3, 'b'));
    case 8: {
      static const char* cols[] = {"n", "s", "b", "t", "ls"};
      return fmt::format("{} IS {}NULL", cols[rng() % 5], rng() % 2 ? "NOT " : "");
    }
    case 9: return fmt::format("id {} {}", op, rng() % 300);
    default: return fmt::format("s LIKE 'v{}%'", rng() % 8);
  }
}

std::string random_predicate(std::mt19937& rng, int depth) {
  // Depth bounds the recursion, and a third of the calls stop early. From depth 3 a predicate has
  // at most eight leaves.
  if (depth == 0 || rng() % 3 == 0) return random_leaf(rng);
  switch (rng() % 4) {
    case 0:
    // The compiler chooses which argument is evaluated first, so the predicate printed on failure,
    // not the seed, is the portable record of a case.
    case 1: return fmt::format("({}) AND ({})", random_predicate(rng, depth - 1), random_predicate(rng, depth - 1));
    case 2: return fmt::format("({}) OR ({})", random_predicate(rng, depth - 1), random_predicate(rng, depth - 1));
    default: return fmt::format("NOT ({})", random_predicate(rng, depth - 1));
  }
}

// Filters whose one index query states them exactly, so that a scan may take
// an index's rows without evaluating the filter; every other shape keeps the
// evaluation.
TEST(IndexProperty, IndexQueriesThatStateTheWholeFilter) {
  struct Case {
    std::string filter;
    bool exact;
  };
  // The true cases have one column on the left, one comparison or IN, and non-null literals of the
  // column's own kind. Swapping the sides, as in "5 = id", is enough to make a case false.
  const std::vector<Case> cases = {
      {"id = 5", true},          {"n >= 2", true},       {"s = 'v1'", true},
      {"ls IN ('a', 'bb')", true}, {"id < 30", true},          {"(id = 5)", true},
      {"n IN (1, 2)", true},      {"id = 5 AND n = 1", false}, {"5 = id", false},
      {"s = 5", false},           {"id = '5'", false},        {"b", false},
      {"b = true", false},        {"t > '2023-11-14T22:13:20.000Z'", false},
      {"n IN (1, NULL)", false},  {"id <> 5", false},         {"id BETWEEN 1 AND 3", false},
      {"s LIKE 'v%'", false},     {"NOT (id = 5)", false},    {"id = 5 OR id = 6", false},
      {"id = 1.5", false},
  };
  for (const Case& c : cases) {
    auto filter = Filter::parse(c.filter);
    ASSERT_TRUE(filter) << c.filter;
    // The schema is needed because the verdict depends on column types: "s = 5" and "s = 'v1'"
    // differ only in the literal.
    EXPECT_EQ(filter->index_query_is_exact(*key_schema()), c.exact) << c.filter;
  }
}

TEST(IndexProperty, IndexScansEqualFullScans) {
  std::mt19937 rng(20261216);
  for (int table = 0; table < 4; ++table) {
    std::string location = fmt::format("shared-memory://index-property-{}-{}/t.lance", ::getpid(), table);
    WriteParams params;
    // Between 40 and 99 rows per file, so the first 200 rows need at least three files.
    params.max_rows_per_file = 40 + rng() % 60;
    arrow::VectorBatchReader reader(key_schema(), {random_key_batch(rng, 0, 200)});
    auto ds = Dataset::write(location, reader, WriteMode::create, params);
    ASSERT_TRUE(ds) << ds.error().to_string();
    // Odd and even tables swap the index types of n and s, so both columns are queried through a
    // btree and through a bitmap.
    auto created = testing::create_key_indexes(
        *ds, {{"id", IndexType::btree}, {"n", table % 2 ? IndexType::bitmap : IndexType::btree},
              {"s", table % 2 ? IndexType::btree : IndexType::bitmap}, {"b", IndexType::bitmap},
              {"t", IndexType::btree}, {"ls", IndexType::bitmap}});
    ASSERT_TRUE(created) << created.error().to_string();
    // Some appended rows get indexed by optimize, the last ones stay unindexed.
    arrow::VectorBatchReader more(key_schema(), {random_key_batch(rng, 200, 60)});
    ASSERT_TRUE(ds->append(more, params));
    // Table 0 skips this step and keeps all its appended rows outside the indexes.
    if (table != 0) {
      ASSERT_TRUE(ds->optimize_indices());
    }
    // Deleting after indexing leaves index entries for rows that are gone, which index scans must
    // drop.
    auto deleted = ds->delete_rows(random_leaf(rng));
    ASSERT_TRUE(deleted) << deleted.error().to_string();
    arrow::VectorBatchReader last(key_schema(), {random_key_batch(rng, 260, 40)});
    ASSERT_TRUE(ds->append(last, params));
    // Compaction runs after the delete and the last append, so it meets deleted, indexed and
    // unindexed rows together.
    if (table == 3) {
      CompactionOptions copts;
      copts.target_rows_per_fragment = 120;
      ASSERT_TRUE(ds->compact_files(copts));
    }
    for (int trial = 0; trial < 60; ++trial) {
      auto p = random_predicate(rng, 3);
      EXPECT_EQ(key_ids(*ds, p), key_ids(*ds, p, false)) << "table " << table << ": " << p;
    }
  }
}

// Btree segments of many pages, with runs of equal keys crossing page
// boundaries and nulls: equality, IN, open and closed ranges and null
// checks through the index equal full scans, both when the segment is first
// read and when later lookups come from what was kept of it.
TEST(IndexProperty, MultiPageBtreeLookupsEqualFullScans) {
  std::mt19937 rng(20261217);
  const std::string location = fmt::format("shared-memory://index-property-pages-{}/t.lance", ::getpid());
  std::vector<testing::KeyRow> rows;
  for (std::int64_t i = 0; i < 20000; ++i) {
    // Ids equal the row's position, so the id column is unique and ascending while n and s repeat
    // heavily.
    testing::KeyRow r{i};
    // About 700 rows per key: most keys span a page boundary.
    if (rng() % 9) r.n = static_cast<std::int32_t>(rng() % 29) - 3;
    // Two-digit padding makes text order follow the number, so "s < 'k05'" means k00 to k04.
    if (rng() % 11) r.s = fmt::format("k{:02}", rng() % 31);
    rows.push_back(std::move(r));
  }
  arrow::VectorBatchReader reader(key_schema(), {testing::key_batch_of(rows)});
  WriteParams params;
  params.max_rows_per_file = 7000;
  auto ds = Dataset::write(location, reader, WriteMode::create, params);
  ASSERT_TRUE(ds) << ds.error().to_string();
  ASSERT_TRUE(testing::create_key_indexes(*ds, {{"n", IndexType::btree}, {"s", IndexType::btree}, {"id", IndexType::btree}}));
  // Removes the first 300 ids, a run in the middle and every row of one key, all of which the
  // segments built above still contain.
  auto deleted = ds->delete_rows("id < 300 OR (id >= 9000 AND id < 9100) OR s = 'k13'");
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  // The probes sit on and just past the ends of the keys: n spans -3 to 25, so 26 and 99 find
  // nothing, and 'a' sorts before every s key while 'k99' sorts after.
  const std::vector<std::string> predicates = {
      "n = 7", "n = -3", "n = 25", "n = 26", "n = 99", "n IN (0, 4, 12, 40)", "n < 2", "n <= 2", "n > 20",
      "n >= 20 AND n < 24", "n > -3 AND n <= -1", "n IS NULL", "n IS NOT NULL", "s = 'k00'", "s = 'k30'",
      "s = 'k15'", "s = 'k99'", "s = 'a'", "s IN ('k03', 'k17', 'zz')", "s < 'k05'", "s >= 'k29'", "s > 'k10' AND s < 'k12'",
      "s IS NULL", "id = 4096", "id = 4095", "id BETWEEN 8000 AND 8300", "id > 19990", "n = 5 AND s = 'k07'"};
  for (int pass = 0; pass < 2; ++pass) {
    for (const std::string& p : predicates) {
      EXPECT_EQ(key_ids(*ds, p), key_ids(*ds, p, false)) << "pass " << pass << ": " << p;
    }
  }
}

}  // namespace
}  // namespace corvane::lance
