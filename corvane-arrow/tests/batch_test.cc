/*
 * Tests that record batches hold their columns to the schema and that slices, projections and
 * column edits keep schema, rows and metadata in step. Most tests start from the same three-column
 * schema and build a batch with RecordBatch::make, which returns an error when a column doesn't
 * fit. Edits and projections return new batches, so one source batch serves several checks in a
 * row. The last test covers batches without rows or columns and the end of a reader.
 */
#include <gtest/gtest.h>

#include "corvane-arrow/src/batch/record_batch.h"
#include "corvane-arrow/src/builder/builder.h"

namespace corvane::arrow {
namespace {

// Only name is non-nullable, which the null check relies on. The metadata entry lets later tests
// see that it survives projections and edits.
SchemaPtr people_schema() {
  return make_schema({field("name", utf8(), false), field("age", int64()), field("ok", boolean())},
                     {{"app.table", "people"}});
}

// An empty error means that the batch must be accepted, with two rows.
struct BatchErrorCase {
  std::string name;
  std::vector<Array> columns;
  std::string error;
};

TEST(RecordBatchTest, ValidationMessages) {
  auto names = make_string_array({"a", "b"});
  auto ages = make_int64_array({1, std::nullopt});
  auto oks = make_boolean_array({true, false});
  // Each failing case breaks one rule, so the expected message can't come from another check. In
  // the short column case the first column has two rows, so age is the one reported.
  std::vector<BatchErrorCase> cases = {
      {"ok", {names, ages, oks}, ""},
      {"too few columns", {names, ages},
       "number of columns (2) must match number of fields (3) in schema"},
      {"wrong type", {names, names, oks},
       "column 'age' (index 1): expected type Int64 but found Utf8"},
      {"short column", {names, make_int64_array({1}), oks},
       "column 'age' (index 1) has 1 rows but the batch has 2"},
      {"null in non-nullable", {make_string_array({std::nullopt, "b"}), ages, oks},
       "column 'name' (index 0) is declared as non-nullable but contains 1 nulls"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = RecordBatch::make(people_schema(), c.columns);
    if (c.error.empty()) {
      ASSERT_TRUE(b) << b.error().to_string();
      EXPECT_EQ(b->num_rows(), 2);
    } else {
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error().message(), c.error);
      EXPECT_EQ(b.error().kind(), ErrorKind::invalid_request);
    }
  }
}

TEST(RecordBatchTest, SliceProjectAndSizes) {
  auto batch = RecordBatch::make(people_schema(), {make_string_array({"a", "b", "c"}),
                                                   make_int64_array({1, 2, std::nullopt}),
                                                   make_boolean_array({true, false, true})});
  ASSERT_TRUE(batch);
  // Five rows are asked for from row 1, but only two are left, so the slice is cut to those.
  RecordBatch s = batch->slice(1, 5);
  EXPECT_EQ(s.num_rows(), 2);
  EXPECT_EQ(s.column(0).as<StringArray>()->view(0), "b");
  EXPECT_EQ(s.column_by_name("age")->null_count(), 1);
  // An unknown name gives a null pointer, while project_names below returns an error.
  EXPECT_EQ(s.column_by_name("nope"), nullptr);

  // The indices also set the order, so ok comes before name in the result.
  std::vector<std::size_t> idx = {2, 0};
  auto p = batch->project(idx);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->schema()->field_names(), (std::vector<std::string>{"ok", "name"}));
  EXPECT_EQ(p->schema()->metadata.at("app.table"), "people");
  std::vector<std::string> names = {"age", "missing"};
  auto bad = batch->project_names(names);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "batch missing column 'missing'");

  // utf8: 4*4 offsets + 3 bytes; int64: 24 + 1 validity; bool: 1 value byte.
  EXPECT_EQ(batch->total_buffer_size(), 16 + 3 + 24 + 1 + 1);
  // A slice references the same buffers.
  EXPECT_EQ(s.total_buffer_size(), batch->total_buffer_size());
  // Two columns sharing one array count its buffers once.
  auto twice = RecordBatch::make(make_schema({field("a", int64()), field("b", int64())}),
                                 {batch->column(1), batch->column(1)});
  ASSERT_TRUE(twice);
  // That is 24 value bytes and 1 validity byte, counted once instead of twice.
  EXPECT_EQ(twice->total_buffer_size(), 25);

  EXPECT_TRUE(batch->equals(*batch));
  EXPECT_FALSE(batch->equals(s));
}

TEST(RecordBatchTest, ColumnEdits) {
  auto batch = RecordBatch::make(people_schema(), {make_string_array({"a", "b"}),
                                                   make_int64_array({1, 2}),
                                                   make_boolean_array({true, false})});
  ASSERT_TRUE(batch);
  auto with_file = batch->add_column(0, field("_file_", utf8(), false), make_string_array({"f", "f"}));
  ASSERT_TRUE(with_file);
  EXPECT_EQ(with_file->schema()->field_names(),
            (std::vector<std::string>{"_file_", "name", "age", "ok"}));
  EXPECT_EQ(with_file->schema()->metadata, batch->schema()->metadata);
  // An index equal to the number of columns appends; 9 further down is beyond that and fails.
  auto appended = batch->add_column(3, field("z", int64()), make_int64_array({std::nullopt, 1}));
  ASSERT_TRUE(appended);
  EXPECT_EQ(appended->num_columns(), 4u);

  // The field is replaced together with the column, so the type may change from Int64 to Utf8.
  auto replaced = batch->set_column(1, field("age", utf8()), make_string_array({"1", "2"}));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->column(1).type(), utf8());
  auto short_col = batch->set_column(1, field("age", int64()), make_int64_array({1}));
  ASSERT_FALSE(short_col);
  EXPECT_EQ(short_col.error().message(), "column 'age' (index 1) has 1 rows but the batch has 2");
  auto removed = batch->remove_column(0);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->schema()->field_names(), (std::vector<std::string>{"age", "ok"}));
  EXPECT_EQ(removed->num_rows(), 2);
  // Removal needs an existing column, so 3 is out of range here although add_column accepts it.
  EXPECT_FALSE(batch->remove_column(3));
  auto far = batch->add_column(9, field("q", int64()), make_int64_array({1, 2}));
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().message(), "column index 9 is out of range for 3 columns");
}

TEST(RecordBatchTest, EmptyBatchesAndReaders) {
  auto empty = RecordBatch::make_empty(people_schema());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->num_rows(), 0);
  EXPECT_EQ(empty->num_columns(), 3u);
  // Without columns there is nothing to take the row count from, so it is passed in.
  auto rows_only = RecordBatch::make(make_schema({}), {}, 7);
  ASSERT_TRUE(rows_only);
  EXPECT_EQ(rows_only->num_rows(), 7);

  VectorBatchReader reader(people_schema(), {*empty, *empty});
  auto all = read_all(reader);
  ASSERT_TRUE(all);
  // Batches without rows still count as batches and don't end the reading early.
  EXPECT_EQ(all->size(), 2u);
  // The end is a successful result holding an empty optional, so success and presence are checked
  // separately.
  auto after = reader.next();
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->has_value());
}

}  // namespace
}  // namespace corvane::arrow
