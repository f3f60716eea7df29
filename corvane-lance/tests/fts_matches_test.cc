// Full-text matches kept as each segment's matching documents and resolved
// row by row: every answer equals the rows the search finds by address,
// over several segments, unindexed fragments, deletions, columns with null
// cells and an index whose address column is not in row order.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "corvane-lance/src/index/inverted/params.h"
#include "corvane-lance/src/index/inverted/segment.h"
#include "corvane-lance/src/table/dataset.h"
#include "corvane-lance/src/table/full_text_matches.h"
#include "corvane-lance/tests/fts_steps_fixture.h"
#include "corvane-lance/tests/test_tables.h"

namespace corvane::lance {
namespace fts_matches_test {

// Every row address of the table's fragments, deleted rows included.
std::vector<std::uint64_t> physical_rows(const Dataset& ds) {
  std::vector<std::uint64_t> out;
  for (const auto& f : ds.manifest().fragments) {
    for (std::uint64_t r = 0; r < f.physical_rows; ++r) out.push_back(f.id << 32 | r);
  }
  return out;
}

// What the matches of `query` tell row by row against the rows found by
// address: every answer given agrees, the bounds hold the count, and the
// whole set is the same; a look-up agrees with contains(), and with
// `unplaced_are_null` every column that cannot place a row holds a null cell
// there. Returns how many rows could not be told.
std::size_t check_matches(const Dataset& ds, const FullTextQuery& query, const std::string& stage,
                          bool unplaced_are_null = false) {
  SCOPED_TRACE(stage + ": " + query.text + " over " + std::to_string(query.columns.size()) + " columns");
  auto bitmap = ds.full_text_row_bitmap(query);
  EXPECT_TRUE(bitmap) << bitmap.error().to_string();
  auto matches = ds.full_text_matches(query);
  EXPECT_TRUE(matches) << matches.error().to_string();
  if (!bitmap || !matches) return 0;
  EXPECT_LE(matches->lower_bound(), bitmap->count());
  EXPECT_GE(matches->upper_bound(), bitmap->count());
  EXPECT_EQ(matches->live_rows(), ds.count_rows().value());
  std::size_t untold = 0;
  for (const std::uint64_t row : physical_rows(ds)) {
    auto in = matches->contains(row);
    EXPECT_TRUE(in) << in.error().to_string();
    if (!in) return untold;
    auto found = matches->look_up(row);
    EXPECT_TRUE(found) << found.error().to_string();
    if (!found) return untold;
    EXPECT_EQ(found->matches, *in == std::optional<bool>(true)) << row;
    EXPECT_EQ(found->unplaced_columns.empty(), in->has_value()) << row;
    for (const std::string_view column : found->unplaced_columns) {
      EXPECT_NE(std::find(query.columns.begin(), query.columns.end(), column), query.columns.end()) << column;
      if (!unplaced_are_null) continue;
      const std::uint64_t address[] = {row};
      auto cell = ds.take(address, {std::string(column)});
      EXPECT_TRUE(cell) << cell.error().to_string();
      if (cell) {
        EXPECT_TRUE(cell->column(0).is_null(0)) << column << " of row " << row;
      }
    }
    if (!*in) {
      ++untold;
      continue;
    }
    EXPECT_EQ(**in, bitmap->contains(row)) << row;
  }
  auto all = matches->materialize();
  EXPECT_TRUE(all) << all.error().to_string();
  if (all) {
    EXPECT_EQ(*all, *bitmap);
  }
  return untold;
}

TEST(FtsMatches, RowsAreToldAsTheSearchFindsThem) {
  auto ds = testing::write_fts_steps(testing::fresh_dir("fts-matches") + "/steps.lance", 3000, 1000);
  ASSERT_TRUE(ds) << ds.error().to_string();
  ASSERT_TRUE(testing::create_jieba_fts_index(*ds, "message_value"));
  ASSERT_TRUE(testing::create_jieba_fts_index(*ds, "reasoning_content"));
  // Common words (kept as documents), one in the second column too, a rare
  // word (kept by address) and none.
  const std::vector<std::string> texts = {"database", "清华大学", "Search 模型",
                                          "reasoning", "needle0", "absent words"};
  auto check_all = [&](const std::string& stage) {
    for (const std::string& text : texts) {
      // Every message has text, so each row of a covered fragment is in the
      // message segments: all rows are told.
      EXPECT_EQ(check_matches(*ds, {text, {"message_value"}}, stage), 0u) << text;
      // A quarter of the reasoning cells are null: their rows are not in its
      // segments, and are told only where a message says they match; where
      // not, the look-up names the reasoning column, whose cell is null.
      check_matches(*ds, {text, {"reasoning_content", "message_value"}}, stage, true);
    }
  };
  check_all("one segment");
  ASSERT_TRUE(ds->delete_rows("step_id = 3 OR document_id = 'doc-7'"));
  check_all("after deletion");
  std::vector<arrow::RecordBatch> more = {testing::fts_steps_batch(3000, 700)};
  arrow::VectorBatchReader reader(testing::fts_steps_schema(), more);
  ASSERT_TRUE(ds->append(reader));
  check_all("unindexed fragment");
  ASSERT_TRUE(ds->optimize_indices());
  check_all("two segments");
}

TEST(FtsMatches, AnIndexOutOfRowOrderIsToldByAddress) {
  auto ds = testing::write_fts_steps(testing::fresh_dir("fts-matches-unordered") + "/steps.lance", 3000, 1000);
  ASSERT_TRUE(ds) << ds.error().to_string();
  ASSERT_TRUE(testing::create_jieba_fts_index(*ds, "message_value"));
  // The segment written again with its documents rotated, as another
  // writer might list them: the same postings, addresses out of order.
  auto segments = ds->indices_named("message_value_idx");
  ASSERT_TRUE(segments && segments->size() == 1u);
  auto params = inverted::decode_inverted_details(segments->front().details->value);
  ASSERT_TRUE(params);
  auto tokenizer = inverted::make_index_tokenizer(*params);
  ASSERT_TRUE(tokenizer);
  ScanOptions scan;
  scan.columns = {"message_value"};
  scan.with_row_address = true;
  auto batches = ds->scan_all(scan);
  ASSERT_TRUE(batches);
  std::vector<std::pair<std::uint64_t, std::vector<std::string>>> documents;
  for (const auto& b : *batches) {
    auto addresses = b.column(1).as<arrow::UInt64Array>();
    for (std::int64_t r = 0; r < b.num_rows(); ++r) {
      auto tokens = inverted::tokenize_cell(*tokenizer, b.column(0), r, false);
      ASSERT_TRUE(tokens);
      documents.emplace_back(addresses->value(r), std::move(*tokens));
    }
  }
  std::rotate(documents.begin(), documents.begin() + 1500, documents.end());
  inverted::SegmentWriter writer;
  for (const auto& [address, tokens] : documents) writer.add_document(address, tokens);
  ASSERT_TRUE(writer.write(*ds->store(), "_indices/" + segments->front().uuid, *params));

  EXPECT_GT(check_matches(*ds, {"database", {"message_value"}}, "rotated"), 0u);
  check_matches(*ds, {"needle0 清华大学", {"message_value"}}, "rotated");
  ASSERT_TRUE(ds->delete_rows("step_id = 3"));
  EXPECT_GT(check_matches(*ds, {"database", {"message_value"}}, "rotated, after deletion"), 0u);
}

}  // namespace fts_matches_test
}  // namespace corvane::lance
