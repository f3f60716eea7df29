#include <gtest/gtest.h>

#include "corvane-arrow/src/builder/builder.h"
#include "corvane-tessaly/src/formats/storyline/storyline_json.h"
#include "corvane-tessaly/src/store/storyline/batch_cells.h"

namespace corvane::tessaly {
namespace storyline_cells_tests {

// One Utf8 column `origin` with the given cells (nullopt = null).
arrow::RecordBatch origin_batch(const std::vector<std::optional<std::string>>& cells) {
  arrow::StringBuilder b;
  for (const auto& cell : cells) cell ? b.append(*cell) : b.append_null();
  auto batch = arrow::RecordBatch::make(arrow::make_schema({arrow::Field{"origin", arrow::utf8(), true, {}}}),
                                        {*b.finish()});
  EXPECT_TRUE(batch);
  return *batch;
}

TEST(StorylineJsonCells, NullCellsLiteralNullAndParseFailures) {
  const arrow::RecordBatch batch = origin_batch({std::nullopt, "null", R"({"format":"atif"})", "{oops"});
  auto read_origin = [](std::string_view text) { return read_storyline_origin(text); };
  // A null cell is an absent value, never parsed.
  auto absent = batch_optional_record_cell<StorylineOrigin>(batch, "origin", 0, read_origin);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  // The text null is a JSON value and is parsed as one.
  auto literal = batch_required_json_cell(batch, "origin", 1);
  ASSERT_TRUE(literal);
  EXPECT_TRUE(literal->is_null());
  auto origin = batch_optional_record_cell<StorylineOrigin>(batch, "origin", 2, read_origin);
  ASSERT_TRUE(origin && *origin);
  EXPECT_EQ((*origin)->format, "atif");
  auto broken = batch_optional_json_cell(batch, "origin", 3);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "parse JSON column 'origin'");
  // A missing optional column reads as absent; a missing required one fails.
  auto missing = batch_optional_column_json_cell(batch, "metrics", 0);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto required = batch_required_json_cell(batch, "metrics", 0);
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().message(), "batch missing column 'metrics'");
}

}  // namespace storyline_cells_tests
}  // namespace corvane::tessaly
