// The first rows of a set in a column's order, told from the column's btree
// index: compared with ordering the column's values read by a scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>

#include <fmt/format.h>

#include "corvane-lance/src/table/index_order.h"
#include "corvane-lance/tests/index_tables.h"

namespace corvane::lance {
namespace {

std::atomic<int> g_order_store{0};

// Row i: id i, s "v{(i * 37) % 101}" (three digits), null every 9th row.
arrow::RecordBatch order_batch(std::int64_t first, std::int64_t count) {
  std::vector<testing::KeyRow> rows;
  for (std::int64_t i = first; i < first + count; ++i) {
    testing::KeyRow r;
    r.id = i;
    if (i % 9) r.s = fmt::format("v{:03}", (i * 37) % 101);
    rows.push_back(std::move(r));
  }
  return testing::key_batch_of(rows);
}

WriteParams fragments_of(std::uint64_t rows) {
  WriteParams params;
  params.max_rows_per_file = rows;
  return params;
}

Status append_rows(Dataset& ds, std::int64_t first, std::int64_t count) {
  arrow::VectorBatchReader reader(testing::key_schema(), {order_batch(first, count)});
  return ds.append(reader, fragments_of(100));
}

// Every live row's address and its `s` (nullopt for null).
std::map<std::uint64_t, std::optional<std::string>> values_by_address(const Dataset& ds) {
  ScanOptions o;
  o.columns = {"s"};
  o.with_row_address = true;
  auto batches = ds.scan_all(o);
  EXPECT_TRUE(batches.has_value());
  std::map<std::uint64_t, std::optional<std::string>> out;
  if (!batches) return out;
  for (const auto& b : *batches) {
    auto s = b.column(0).as<arrow::StringArray>();
    auto a = b.column(1).as<arrow::UInt64Array>();
    for (std::int64_t r = 0; r < b.num_rows(); ++r)
      out[a->value(r)] = s->is_null(r) ? std::nullopt : std::optional<std::string>(std::string(s->view(r)));
  }
  return out;
}

// The rows of `rows` whose value sorts no later than that of the
// `count`-th of them (nulls first), ascending by address.
std::vector<std::uint64_t> expected_first(const std::map<std::uint64_t, std::optional<std::string>>& values,
                                          const std::vector<std::uint64_t>& rows, std::uint64_t count) {
  if (count == 0) return {};
  std::vector<std::optional<std::string>> keys;
  for (auto r : rows) keys.push_back(values.at(r));
  std::sort(keys.begin(), keys.end());  // nullopt sorts first
  if (count >= keys.size()) return rows;
  const auto& last = keys[count - 1];
  std::vector<std::uint64_t> out;
  for (auto r : rows)
    if (values.at(r) <= last) out.push_back(r);
  return out;
}

// Subsets of the live rows: all of them, every third, a few, one, none.
std::vector<std::vector<std::uint64_t>> row_sets(const std::map<std::uint64_t, std::optional<std::string>>& values) {
  std::vector<std::vector<std::uint64_t>> sets(5);
  std::size_t i = 0;
  for (const auto& [address, value] : values) {
    sets[0].push_back(address);
    if (i % 3 == 0) sets[1].push_back(address);
    if (i % 97 == 5) sets[2].push_back(address);
    if (i == values.size() / 2) sets[3].push_back(address);
    ++i;
  }
  return sets;
}

TEST(IndexOrder, FirstRowsFollowTheColumnOrderWithTiesAndNullsFirst) {
  arrow::VectorBatchReader reader(testing::key_schema(), {order_batch(0, 500)});
  auto ds = Dataset::write(fmt::format("shared-memory://lance-order-{}-{}/t.lance", ::getpid(), g_order_store++), reader,
                           WriteMode::create, fragments_of(100));
  ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
  // Without a btree on the column the index cannot tell.
  auto values = values_by_address(*ds);
  auto none = first_rows_by_index(*ds, "s", row_sets(values)[0], 10, 1 << 20);
  ASSERT_TRUE(none.has_value()) << none.error().to_string();
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(testing::create_key_indexes(*ds, {{"s", IndexType::btree}}));

  const std::vector<std::uint64_t> counts = {1, 3, 40, 55, 120, 499, 5000};
  // `exact`: the index covers every fragment, so the first rows are exactly
  // those wanted.
  auto check = [&](const Dataset& table, const std::string& stage, bool exact) {
    const auto live = values_by_address(table);
    for (const auto& rows : row_sets(live)) {
      for (auto count : counts) {
        auto found = first_rows_by_index(table, "s", rows, count, 1 << 20);
        ASSERT_TRUE(found.has_value()) << found.error().to_string();
        ASSERT_TRUE(found->has_value()) << stage << " count " << count;
        // The same set as a bitmap gives the same rows.
        RowBitmap bitmap;
        for (auto r : rows) bitmap.insert(r);
        auto from_bitmap = first_rows_by_index(table, "s", bitmap, count, 1 << 20);
        ASSERT_TRUE(from_bitmap.has_value()) << from_bitmap.error().to_string();
        EXPECT_EQ(*from_bitmap, *found) << stage << " count " << count;
        // Asked row by row, the same rows when the index covers every
        // fragment (the rows of others cannot be listed), and none once a
        // row cannot be told.
        std::size_t asked = 0;
        const RowMembership member = [&](std::uint64_t row) {
          ++asked;
          return std::optional<bool>(bitmap.contains(row));
        };
        auto from_membership = first_rows_by_index(table, "s", member, count, 1 << 20);
        ASSERT_TRUE(from_membership.has_value()) << from_membership.error().to_string();
        const bool all_covered = stage != "unindexed fragments";
        EXPECT_EQ(*from_membership, all_covered ? *found : std::nullopt) << stage << " count " << count;
        if (all_covered && asked > 1) {
          std::size_t left = asked / 2;
          const RowMembership untold = [&](std::uint64_t row) {
            return left-- == 0 ? std::nullopt : std::optional<bool>(bitmap.contains(row));
          };
          auto stopped = first_rows_by_index(table, "s", untold, count, 1 << 20);
          ASSERT_TRUE(stopped.has_value());
          EXPECT_FALSE(stopped->has_value()) << stage << " count " << count;
        }
        const auto want = expected_first(live, rows, count);
        const auto& got = **found;
        EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
        EXPECT_TRUE(std::includes(rows.begin(), rows.end(), got.begin(), got.end())) << stage;
        if (exact) {
          EXPECT_EQ(got, want) << stage << " count " << count << " of " << rows.size();
        } else {
          EXPECT_TRUE(std::includes(got.begin(), got.end(), want.begin(), want.end()))
              << stage << " count " << count << " of " << rows.size();
        }
      }
    }
  };
  check(*ds, "one segment", true);

  // Rows of fragments the index does not cover yet are read and ordered
  // with the rest.
  ASSERT_TRUE(append_rows(*ds, 500, 150));
  check(*ds, "unindexed fragments", false);
  const auto live = values_by_address(*ds);
  auto too_many = first_rows_by_index(*ds, "s", row_sets(live)[0], 10, 100);
  ASSERT_TRUE(too_many.has_value());
  EXPECT_FALSE(too_many->has_value());
  std::vector<std::uint64_t> old_rows;
  for (const auto& [address, value] : live)
    if ((address >> 32) < 5) old_rows.push_back(address);
  auto covered = first_rows_by_index(*ds, "s", old_rows, 10, 1 << 20);
  ASSERT_TRUE(covered.has_value()) << covered.error().to_string();
  ASSERT_TRUE(covered->has_value()) << old_rows.size() << " " << (old_rows.empty() ? 0 : old_rows.back() >> 32);
  EXPECT_EQ(**covered, expected_first(live, old_rows, 10));
  // Too few index rows allowed: nullopt.
  auto short_budget = first_rows_by_index(*ds, "s", old_rows, 10, 0);
  ASSERT_TRUE(short_budget.has_value());
  EXPECT_FALSE(short_budget->has_value());

  // Two segments, then deleted rows (never in the set, but still indexed).
  ASSERT_TRUE(ds->optimize_indices());
  ASSERT_EQ(ds->indices_named("s_idx")->size(), 2u);
  // Once the segments cover every fragment, the first rows of all of them
  // together are exactly those wanted.
  check(*ds, "two segments", true);
  ASSERT_TRUE(ds->delete_rows("s = 'v037' OR s IS NULL OR id < 30"));
  check(*ds, "after deletion", true);
}

// A segment of several thousand rows is walked in pieces: the first rows
// are the same wherever a count, or a group of equal values, ends.
TEST(IndexOrder, LongWalksGiveTheSameRowsAcrossPieces) {
  arrow::VectorBatchReader reader(testing::key_schema(), {order_batch(0, 6000)});
  auto ds = Dataset::write(fmt::format("shared-memory://lance-order-{}-{}/t.lance", ::getpid(), g_order_store++), reader,
                           WriteMode::create, fragments_of(6000));
  ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
  ASSERT_TRUE(testing::create_key_indexes(*ds, {{"s", IndexType::btree}}));
  ASSERT_EQ(ds->indices_named("s_idx")->size(), 1u);
  const auto live = values_by_address(*ds);
  for (const auto& rows : row_sets(live)) {
    RowBitmap bitmap;
    for (auto r : rows) bitmap.insert(r);
    const RowMembership member = [&](std::uint64_t row) { return std::optional<bool>(bitmap.contains(row)); };
    for (const std::uint64_t count : {1, 59, 511, 512, 513, 1536, 1600, 3584, 4097, 5999, 7000}) {
      const auto want = expected_first(live, rows, count);
      auto from_span = first_rows_by_index(*ds, "s", rows, count, 1 << 20);
      auto from_bitmap = first_rows_by_index(*ds, "s", bitmap, count, 1 << 20);
      auto from_membership = first_rows_by_index(*ds, "s", member, count, 1 << 20);
      for (const auto* found : {&from_span, &from_bitmap, &from_membership}) {
        ASSERT_TRUE(found->has_value()) << found->error().to_string();
        ASSERT_TRUE((*found)->has_value()) << "count " << count << " of " << rows.size();
        EXPECT_EQ(***found, want) << "count " << count << " of " << rows.size();
      }
    }
  }
  // A budget far short of the rows the walk needs: the index cannot tell.
  std::vector<std::uint64_t> all;
  for (const auto& entry : live) all.push_back(entry.first);
  auto short_budget = first_rows_by_index(*ds, "s", all, 5000, 1000);
  ASSERT_TRUE(short_budget.has_value());
  EXPECT_FALSE(short_budget->has_value());
}

}  // namespace
}  // namespace corvane::lance
