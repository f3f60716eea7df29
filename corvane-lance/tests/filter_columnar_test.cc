// Filters over mixed column types: the column-wise path and its row-by-row
// fallback give the same rows for numeric coercions, reversed operands,
// timestamps given as text, null literals and three-valued logic.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane-arrow/src/builder/builder.h"
#include "corvane-lance/src/table/filter.h"

namespace corvane::lance {
namespace {

// Builds the four-row batch both tests filter. Each column has at least one null, and the values
// are picked so that a wrong coercion or a mishandled null changes the selected rows.
arrow::RecordBatch mixed_batch() {
  arrow::Int32Builder i;
  arrow::Float64Builder f;
  arrow::UInt64Builder u;
  arrow::TimestampBuilder t(arrow::timestamp(arrow::TimeUnit::millisecond, "UTC"));
  arrow::StringBuilder s;
  // Row 1 is null everywhere but f and u; its u lies past INT64_MAX.
  i.append(1), i.append(std::nullopt), i.append(3), i.append(-2);
  f.append(1.5), f.append(2.0), f.append(-0.5), f.append(std::nullopt);
  u.append(1), u.append((1ull << 63) + 5), u.append(3), u.append(std::nullopt);
  // 1700000000000 ms is 2023-11-14 22:13:20 UTC, the instant in the timestamp cases. Row 0 equals
  // it, row 2 is one second later and row 3 one second earlier, so > selects {2} and >= selects
  // {0, 2}.
  t.append(1700000000000), t.append(std::nullopt), t.append(1700000001000), t.append(1699999999000);
  s.append(std::optional<std::string_view>("apple")), s.append(std::nullopt),
      s.append(std::optional<std::string_view>("banana")), s.append(std::optional<std::string_view>("10"));
  auto schema = arrow::make_schema({arrow::field("i", arrow::int32()), arrow::field("f", arrow::float64()),
                                    arrow::field("u", arrow::uint64()),
                                    arrow::field("t", arrow::timestamp(arrow::TimeUnit::millisecond, "UTC")),
                                    arrow::field("s", arrow::utf8())});
  return *arrow::RecordBatch::make(schema, {*i.finish(), *f.finish(), *u.finish(), *t.finish(), *s.finish()});
}

TEST(FilterColumnar, MixedTypesSelectTheSameRowsAsRowByRow) {
  // Each predicate is paired with the rows it must select, in ascending order. For NOT (i IN (1,
  // NULL)), i = 3 is not 1 but compares as unknown with NULL, so both IN and its negation are
  // unknown and the row is dropped. i = 1 gives false, so nothing is left.
  const std::vector<std::pair<std::string, std::vector<int>>> cases = {
      {"i < 2", {0, 3}},
      {"2 > i", {0, 3}},
      {"i = 1.0", {0}},
      {"i < '2.5'", {0, 3}},
      {"f >= 1.5", {0, 1}},
      {"f BETWEEN -1 AND 1.5", {0, 2}},
      {"i NOT BETWEEN 0 AND 2", {2, 3}},
      {"i IN (1, NULL)", {0}},
      {"NOT (i IN (1, NULL))", {}},
      {"i NOT IN (1, 3)", {3}},
      {"s > 'b'", {2}},
      {"t > '2023-11-14T22:13:20Z'", {2}},
      {"t >= TIMESTAMP '2023-11-14 22:13:20'", {0, 2}},
      {"u > 2", {1, 2}},  // past INT64_MAX: compared as doubles, row by row
      {"s LIKE 'b%' OR i IS NULL", {1, 2}},
      {"s ILIKE 'APP%'", {0}},
      {"i = NULL", {}},
      {"(i > 0) IS NOT TRUE", {1, 3}},
      {"-i > 1", {3}},
      {"NOT (f < 2) AND s IS NULL", {1}},
  };
  auto batch = mixed_batch();
  for (const auto& [text, want] : cases) {
    auto filter = Filter::parse(text);
    ASSERT_TRUE(filter) << text;
    auto mask = filter->evaluate(batch);
    ASSERT_TRUE(mask) << text << ": " << mask.error().to_string();
    std::vector<int> got;
    // Walking the mask in row order keeps got ascending, so it can be compared directly with want.
    // A row whose predicate is unknown has to read as false here.
    for (std::size_t r = 0; r < mask->size(); ++r)
      if ((*mask)[r]) got.push_back(static_cast<int>(r));
    EXPECT_EQ(got, want) << text;
  }
}

// Parsing knows nothing of column types, so these texts parse and the error comes from evaluate().
// Text is coerced beside a numeric column (i < '2.5' works above), but a text column against a
// bare number is refused, even though row 3 of s holds "10".
TEST(FilterColumnar, IncomparableValuesStillFail) {
  auto batch = mixed_batch();
  for (const std::string text : {"s = 10", "i = true", "s LIKE 5"}) {
    auto filter = Filter::parse(text);
    ASSERT_TRUE(filter) << text;
    EXPECT_FALSE(filter->evaluate(batch)) << text;
  }
}

}  // namespace
}  // namespace corvane::lance
