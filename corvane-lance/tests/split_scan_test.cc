// The parallel readers of compaction and full-text builds give what a scan
// gives.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "corvane-lance/src/table/column_split_scan.h"
#include "corvane-lance/src/table/dataset.h"
#include "corvane-lance/src/table/fragment_parallel_scan.h"
#include "corvane-lance/src/table/page_range_scan.h"
#include "corvane-lance/tests/test_tables.h"

namespace corvane::lance {
namespace {

// Three appends cut into fragments of 700 rows with pages of a few hundred
// bytes (many pages per column), then rows deleted here and there and all of
// one fragment's middle.
Dataset split_scan_table(const std::string& name) {
  WriteParams params;
  params.max_rows_per_file = 700;
  params.file.max_page_bytes = 512;
  auto location = testing::fresh_dir(name);
  std::optional<Dataset> ds;
  for (std::int64_t first : {0, 1500, 2600}) {
    arrow::VectorBatchReader reader(testing::sample_input_schema(),
                                    {testing::sample_batch(first, 1100), testing::sample_batch(first + 1100, 1)});
    auto written = Dataset::write(location, reader, ds ? WriteMode::append : WriteMode::create, params);
    EXPECT_TRUE(written) << written.error().to_string();
    ds.emplace(std::move(*written));
  }
  auto deleted = ds->delete_rows(
      "id IN (4, 17, 699, 700, 1499, 2700, 3000) OR (id >= 250 AND id < 260) OR (id >= 1600 AND id < 2100)");
  EXPECT_TRUE(deleted) << deleted.error().to_string();
  return std::move(*ds);
}

std::vector<arrow::RecordBatch> split_read_all(arrow::RecordBatchReader& reader) {
  std::vector<arrow::RecordBatch> batches;
  while (true) {
    auto batch = reader.next();
    EXPECT_TRUE(batch) << batch.error().to_string();
    if (!batch || !*batch) return batches;
    batches.push_back(std::move(**batch));
  }
}

// Batch for batch the stream of a full scan, whatever the thread count.
TEST(ColumnSplitScan, GivesTheBatchesOfAFullScan) {
  Dataset ds = split_scan_table("column-split");
  auto plain = ds.scan();
  ASSERT_TRUE(plain) << plain.error().to_string();
  const std::vector<arrow::RecordBatch> expected = split_read_all(**plain);
  ASSERT_GT(expected.size(), 3u);
  for (std::size_t threads : {1, 2, 3, 8, 64}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    auto split = column_split_scan(ds, threads, 2);
    ASSERT_TRUE(split) << split.error().to_string();
    const std::vector<arrow::RecordBatch> got = split_read_all(**split);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].equals(expected[i])) << "batch " << i;
  }
}

// A reader dropped before its end stops its helpers.
TEST(ColumnSplitScan, StopsWhenDroppedEarly) {
  Dataset ds = split_scan_table("column-split-early");
  auto split = column_split_scan(ds, 3, 1);
  ASSERT_TRUE(split) << split.error().to_string();
  auto first = (*split)->next();
  ASSERT_TRUE(first && *first);
  split->reset();
}

// Batch for batch the stream of a full scan, deleted rows left out, whatever
// the thread count.
TEST(FragmentParallelScan, GivesTheBatchesOfAFullScan) {
  Dataset ds = split_scan_table("fragment-parallel");
  ASSERT_GT(ds.manifest().fragments.size(), 3u);
  auto plain = ds.scan();
  ASSERT_TRUE(plain) << plain.error().to_string();
  const std::vector<arrow::RecordBatch> expected = split_read_all(**plain);
  for (std::size_t threads : {1, 2, 3, 8, 64}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    auto parallel = fragment_parallel_scan(ds.store(), ds.manifest(), ds.schema(), threads);
    ASSERT_TRUE(parallel) << parallel.error().to_string();
    const std::vector<arrow::RecordBatch> got = split_read_all(**parallel);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].equals(expected[i])) << "batch " << i;
  }
}

// Fragments of many batches each: the readers ahead wait for room and the
// stream is still that of a full scan.
TEST(FragmentParallelScan, FragmentsOfManyBatchesStreamInOrder) {
  auto location = testing::fresh_dir("fragment-parallel-long");
  std::optional<Dataset> ds;
  for (std::int64_t first : {0, 50'000, 100'000}) {
    arrow::VectorBatchReader reader(testing::sample_input_schema(), {testing::sample_batch(first, 41'000)});
    auto written = Dataset::write(location, reader, ds ? WriteMode::append : WriteMode::create);
    ASSERT_TRUE(written) << written.error().to_string();
    ds.emplace(std::move(*written));
  }
  auto plain = ds->scan();
  ASSERT_TRUE(plain) << plain.error().to_string();
  const std::vector<arrow::RecordBatch> expected = split_read_all(**plain);
  ASSERT_GT(expected.size(), 3 * 4u);  // more batches per fragment than a reader keeps ahead
  auto parallel = fragment_parallel_scan(ds->store(), ds->manifest(), ds->schema(), 3);
  ASSERT_TRUE(parallel) << parallel.error().to_string();
  const std::vector<arrow::RecordBatch> got = split_read_all(**parallel);
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].equals(expected[i])) << "batch " << i;
}

// A reader dropped before its end stops its helpers; a fragment that cannot
// be read ends the stream with its error after the fragments before it.
TEST(FragmentParallelScan, StopsWhenDroppedEarlyAndEndsAtAReadError) {
  Dataset ds = split_scan_table("fragment-parallel-early");
  auto parallel = fragment_parallel_scan(ds.store(), ds.manifest(), ds.schema(), 3);
  ASSERT_TRUE(parallel) << parallel.error().to_string();
  auto first = (*parallel)->next();
  ASSERT_TRUE(first && *first);
  parallel->reset();

  Manifest broken = ds.manifest();
  ASSERT_GE(broken.fragments.size(), 3u);
  broken.fragments[1].files.front().path = "missing.lance";
  Manifest head = ds.manifest();
  head.fragments.resize(1);
  auto head_scan = fragment_parallel_scan(ds.store(), head, ds.schema(), 1);
  ASSERT_TRUE(head_scan) << head_scan.error().to_string();
  const std::size_t before = split_read_all(**head_scan).size();
  auto failing = fragment_parallel_scan(ds.store(), broken, ds.schema(), 3);
  ASSERT_TRUE(failing) << failing.error().to_string();
  std::size_t batches = 0;
  while (true) {
    auto batch = (*failing)->next();
    if (!batch) break;
    ASSERT_TRUE(*batch) << "the stream ended without the read error";
    ++batches;
  }
  EXPECT_EQ(batches, before);
  auto after = (*failing)->next();
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

// (row address, cell) of every non-null cell of `column` in stream order.
std::vector<std::pair<std::uint64_t, std::string>> split_cells_of(const std::vector<arrow::RecordBatch>& batches) {
  std::vector<std::pair<std::uint64_t, std::string>> cells;
  for (const auto& batch : batches) {
    const auto& values = batch.column(0);
    auto text = values.as<arrow::AnyBinaryArray>();
    auto addresses = batch.column(1).as<arrow::UInt64Array>();
    for (std::int64_t r = 0; r < batch.num_rows(); ++r) {
      if (values.is_null(r)) continue;
      cells.emplace_back(addresses->value(r), std::string(text->view(r)));
    }
  }
  return cells;
}

// The live non-null cells of a scan of the column with their addresses, in
// order, for text and Lance JSON columns; a blob column is left to the scan.
TEST(PageRangeScan, GivesTheLiveCellsOfAScanInOrder) {
  Dataset ds = split_scan_table("page-range");
  for (std::string column : {"name", "doc"}) {
    SCOPED_TRACE(column);
    ScanOptions options;
    options.columns = {column, std::string(kRowAddressColumn)};
    auto plain = ds.scan(options);
    ASSERT_TRUE(plain) << plain.error().to_string();
    const auto expected = split_cells_of(split_read_all(**plain));
    ASSERT_GT(expected.size(), 2000u);
    std::int32_t field_id = -1;
    for (const auto& f : ds.manifest().fields)
      if (f.parent_id == -1 && f.name == column) field_id = f.id;
    const arrow::Field* field = ds.schema()->find(column);
    ASSERT_NE(field, nullptr);
    for (auto [threads, ahead] : {std::pair<std::size_t, std::size_t>{1, 1}, {3, 1}, {3, 8}, {16, 2}}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads, " << ahead << " ahead");
      auto ranged = page_range_scan(ds.store(), ds.manifest(), field_id, *field, threads, ahead);
      ASSERT_TRUE(ranged) << ranged.error().to_string();
      ASSERT_TRUE(*ranged);
      const auto batches = split_read_all(***ranged);
      EXPECT_GT(batches.size(), 3u);
      EXPECT_EQ(split_cells_of(batches), expected);
    }
  }
  std::int32_t payload_id = -1;
  for (const auto& f : ds.manifest().fields)
    if (f.parent_id == -1 && f.name == "payload") payload_id = f.id;
  auto blob = page_range_scan(ds.store(), ds.manifest(), payload_id, *ds.schema()->find("payload"), 3, 2);
  ASSERT_TRUE(blob) << blob.error().to_string();
  EXPECT_FALSE(*blob);
}

// A data file that cannot be opened fails the reader's creation.
TEST(PageRangeScan, FailsWhenADataFileIsMissing) {
  Dataset ds = split_scan_table("page-range-broken");
  Manifest broken = ds.manifest();
  ASSERT_GE(broken.fragments.size(), 2u);
  broken.fragments.back().files.front().path = "missing.lance";
  std::int32_t field_id = -1;
  for (const auto& f : broken.fields)
    if (f.parent_id == -1 && f.name == "name") field_id = f.id;
  auto ranged = page_range_scan(ds.store(), broken, field_id, *ds.schema()->find("name"), 3, 2);
  EXPECT_FALSE(ranged);
}

}  // namespace
}  // namespace corvane::lance
