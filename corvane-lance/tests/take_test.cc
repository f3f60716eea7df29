// Taking rows by address returns exactly what a full scan holds at those
// addresses, in the order asked for, across fragments and with repeats.
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane-lance/tests/index_tables.h"

namespace corvane::lance {
namespace {

// "id|s|b" of one row, "null" for null cells.
std::string take_row_text(const arrow::RecordBatch& batch, std::int64_t row) {
  auto id = batch.column(0).as<arrow::Int64Array>();
  auto s = batch.column(1).as<arrow::StringArray>();
  auto b = batch.column(2).as<arrow::BooleanArray>();
  return std::to_string(id->value(row)) + "|" + (s->is_null(row) ? "null" : std::string(s->view(row))) + "|" +
         (b->is_null(row) ? "null" : b->value(row) ? "true" : "false");
}

TEST(Take, MatchesTheScanAtEveryAddress) {
  arrow::VectorBatchReader reader(testing::key_schema(), {testing::key_batch(0, 350)});
  WriteParams params;
  params.max_rows_per_file = 100;
  auto ds = Dataset::write("shared-memory://take-test/t.lance", reader, WriteMode::create, params);
  ASSERT_TRUE(ds) << ds.error().to_string();
  ASSERT_TRUE(ds->delete_rows("id = 150 OR id = 151"));

  ScanOptions o;
  o.columns = {"id", "s", "b"};
  o.with_row_address = true;
  auto batches = ds->scan_all(o);
  ASSERT_TRUE(batches) << batches.error().to_string();
  std::map<std::uint64_t, std::string> stored;
  std::vector<std::uint64_t> live;
  for (const auto& batch : *batches)
    for (std::int64_t r = 0; r < batch.num_rows(); ++r) {
      auto addr = batch.column(3).as<arrow::UInt64Array>()->value(r);
      stored[addr] = take_row_text(batch, r);
      live.push_back(addr);
    }

  std::mt19937 rng(7);
  for (std::size_t n : {0, 1, 5, 40, 400}) {
    std::vector<std::uint64_t> addresses;
    for (std::size_t i = 0; i < n; ++i) addresses.push_back(live[rng() % live.size()]);
    auto taken = ds->take(addresses, {"id", "s", "b"});
    ASSERT_TRUE(taken) << taken.error().to_string();
    ASSERT_EQ(taken->num_rows(), static_cast<std::int64_t>(n));
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(take_row_text(*taken, static_cast<std::int64_t>(i)), stored[addresses[i]]);
  }

  // Row 150 is offset 50 of fragment 1 and was deleted; fragment 9 does not exist.
  for (std::uint64_t bad : {(1ull << 32) | 50, (9ull << 32) | 1, (0ull << 32) | 100}) {
    auto taken = ds->take(std::vector<std::uint64_t>{live[0], bad}, {"id"});
    ASSERT_FALSE(taken) << bad;
    EXPECT_EQ(taken.error().kind(), ErrorKind::not_found) << bad;
  }
}

}  // namespace
}  // namespace corvane::lance
