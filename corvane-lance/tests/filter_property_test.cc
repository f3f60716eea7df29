// Scan filters agree with a direct evaluation on random data.
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>
#include <optional>
#include <random>

#include "corvane-arrow/src/builder/builder.h"
#include "corvane-lance/src/table/dataset.h"
#include "corvane-lance/tests/test_tables.h"

namespace corvane::lance {
namespace {

// One table row in plain C++ form, with nullopt standing for SQL null. The id is a plain integer
// because it names the row when results are compared.
struct PropRow {
  std::int64_t id;
  std::optional<std::int64_t> a;
  std::optional<std::string> s;
  std::optional<bool> b;
};

// A random predicate: its SQL text and its direct evaluation (nullopt = unknown).
struct PropPredicate {
  std::string sql;
  std::function<std::optional<bool>(const PropRow&)> eval;
};

// Draws one simple predicate. The SQL text and the lambda are built from the same random numbers,
// so any change to one side must be made to the other. Every nullable operand yields nullopt when
// null, except in the IS NULL tests, which are always true or false.
PropPredicate prop_leaf(std::mt19937& rng) {
  // The order must match the case numbers in cmp below: the same op indexes this array and selects
  // the comparison.
  static const char* ops[] = {"=", "<>", "<", "<=", ">", ">="};
  std::int64_t k = static_cast<std::int64_t>(rng() % 10);
  switch (rng() % 6) {
    case 0: {
      int op = static_cast<int>(rng() % 6);
      auto cmp = [op](std::int64_t x, std::int64_t y) {
        switch (op) {
          case 0: return x == y;
          case 1: return x != y;
          case 2: return x < y;
          case 3: return x <= y;
          case 4: return x > y;
          default: return x >= y;
        }
      };
      return {fmt::format("a {} {}", ops[op], k), [cmp, k](const PropRow& r) -> std::optional<bool> {
                if (!r.a) return std::nullopt;
                return cmp(*r.a, k);
              }};
    }
    case 1:
      return {"a IS NULL", [](const PropRow& r) -> std::optional<bool> { return !r.a.has_value(); }};
    case 2: {
      std::int64_t k2 = static_cast<std::int64_t>(rng() % 10);
      return {fmt::format("a IN ({}, {})", k, k2), [k, k2](const PropRow& r) -> std::optional<bool> {
                if (!r.a) return std::nullopt;
                // k and k2 may come out equal, so a duplicated IN list is covered too.
                return *r.a == k || *r.a == k2;
              }};
    }
    case 3: {
      // The data holds s0 to s11, so this is more than an equality test: with k = 1 the pattern
      // s1% matches s1, s10 and s11.
      std::string p = "s" + std::to_string(k) + "%";
      return {fmt::format("s LIKE '{}'", p), [k](const PropRow& r) -> std::optional<bool> {
                if (!r.s) return std::nullopt;
                return r.s->rfind("s" + std::to_string(k), 0) == 0;
              }};
    }
    case 4:
      return {"b", [](const PropRow& r) -> std::optional<bool> { return r.b; }};
    default:
      return {"s IS NOT NULL", [](const PropRow& r) -> std::optional<bool> { return r.s.has_value(); }};
  }
}

// Combines leaves into a random tree. Depth bounds the recursion and one draw in three stops
// early, so a call with depth 3 gives at most eight leaves. The parentheses in the SQL keep its
// grouping equal to the nesting of the lambdas, whatever the operator precedence.
PropPredicate prop_predicate(std::mt19937& rng, int depth) {
  if (depth == 0 || rng() % 3 == 0) return prop_leaf(rng);
  switch (rng() % 3) {
    case 0: {
      // Declarators are initialised left to right, so the left side takes its random numbers first
      // and a seed gives the same tree each time.
      auto l = prop_predicate(rng, depth - 1), r = prop_predicate(rng, depth - 1);
      return {"(" + l.sql + ") AND (" + r.sql + ")", [l, r](const PropRow& x) -> std::optional<bool> {
                auto a = l.eval(x), b = r.eval(x);
                // A false side decides AND even if the other is unknown, so this test must come
                // before the one that needs both values.
                if ((a && !*a) || (b && !*b)) return false;
                if (a && b) return true;
                return std::nullopt;
              }};
    }
    case 1: {
      auto l = prop_predicate(rng, depth - 1), r = prop_predicate(rng, depth - 1);
      return {"(" + l.sql + ") OR (" + r.sql + ")", [l, r](const PropRow& x) -> std::optional<bool> {
                auto a = l.eval(x), b = r.eval(x);
                // The mirror image of AND: one true side is enough, and unknown remains only when
                // neither side is true and at least one is null.
                if ((a && *a) || (b && *b)) return true;
                if (a && b) return false;
                return std::nullopt;
              }};
    }
    default: {
      auto inner = prop_predicate(rng, depth - 1);
      return {"NOT (" + inner.sql + ")", [inner](const PropRow& x) -> std::optional<bool> {
                auto v = inner.eval(x);
                if (!v) return std::nullopt;
                return !*v;
              }};
    }
  }
}

// Builds the same 500 rows twice, as PropRow values and as a stored dataset, then compares a scan
// with a plain loop for 200 random predicates.
TEST(FilterProperty, ScanFiltersMatchDirectEvaluation) {
  // A fixed seed makes a failure repeatable. Rows and predicates draw from the same generator, so
  // an added or removed draw changes everything after it.
  std::mt19937 rng(20261216);
  std::vector<PropRow> rows;
  arrow::Int64Builder id, a;
  arrow::StringBuilder s;
  arrow::BooleanBuilder b;
  for (std::int64_t i = 0; i < 500; ++i) {
    PropRow r{i, std::nullopt, std::nullopt, std::nullopt};
    // A zero remainder leaves the value null: about one in five for a, one in four for s and one
    // in three for b.
    if (rng() % 5) r.a = static_cast<std::int64_t>(rng() % 10);
    if (rng() % 4) r.s = "s" + std::to_string(rng() % 12);
    if (rng() % 3) r.b = rng() % 2 == 0;
    id.append(i);
    a.append(r.a);
    if (r.s) s.append(*r.s); else s.append_null();
    b.append(r.b);
    rows.push_back(r);
  }
  auto schema = arrow::make_schema({arrow::field("id", arrow::int64(), false), arrow::field("a", arrow::int64()),
                                    arrow::field("s", arrow::utf8()), arrow::field("b", arrow::boolean())});
  auto batch = *arrow::RecordBatch::make(schema, {*id.finish(), *a.finish(), *s.finish(), *b.finish()});
  arrow::VectorBatchReader reader(schema, {batch});
  WriteParams params;
  // At 128 rows a file, 500 rows need at least four files, so the filters run across file
  // boundaries.
  params.max_rows_per_file = 128;
  auto ds = Dataset::write("shared-memory://filter-property/t.lance", reader, WriteMode::overwrite, params);
  ASSERT_TRUE(ds) << ds.error().to_string();
  for (int trial = 0; trial < 200; ++trial) {
    auto p = prop_predicate(rng, 3);
    std::vector<std::int64_t> want;
    // A WHERE filter keeps a row only when the predicate is true, so unknown counts as false. The
    // ids are gathered in ascending order and the comparison is order-sensitive, so the scan must
    // return them in that order too.
    for (const auto& r : rows)
      if (p.eval(r).value_or(false)) want.push_back(r.id);
    EXPECT_EQ(testing::scan_ids(*ds, p.sql), want) << p.sql;
  }
}

}  // namespace
}  // namespace corvane::lance
