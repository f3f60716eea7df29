// Find's result rows read from the statement's batches against the oracle of
// decoding the JSON lines those batches give.
#include <gtest/gtest.h>

#include "corvane-arrow/src/builder/builder.h"
#include "corvane-sql/src/engine/value.h"
#include "corvane-tessaly-cli/src/find/find_query.h"
#include "corvane-tessaly-cli/src/render/query_output.h"

namespace corvane::tessaly_cli {
namespace {

using Texts = std::vector<std::optional<std::string_view>>;

// The order matters as well as the names: `with_column` below replaces columns by index, and a
// batch with another name in one of these places must be refused.
const std::vector<std::string> kNames = {"source_path", "document_id", "run_id",    "session_id", "step_id",
                                         "step_source", "effective_kind", "timestamp", "preview"};

// A result batch of the nine columns; `step_ids` empty gives an all-null
// step_id column, as a statement whose step ids are all null does.
arrow::RecordBatch result_batch(const std::vector<Texts>& texts, const std::vector<std::optional<std::int64_t>>& step_ids,
                                std::size_t rows) {
  std::vector<arrow::Field> fields;
  std::vector<arrow::Array> columns;
  // Counts the text columns alone. `texts` therefore holds eight entries for nine names, and those
  // after "session_id" sit one place lower than their column. A missing entry makes `at` throw.
  std::size_t t = 0;
  for (const std::string& name : kNames) {
    if (name == "step_id") {
      if (step_ids.empty()) {
        fields.push_back(arrow::field(name, arrow::null_type()));
        // A column of Arrow's null type carries no values, just a length, which is why the row
        // count is passed separately.
        columns.push_back(*arrow::make_array_of_nulls(arrow::null_type(), static_cast<std::int64_t>(rows)));
      } else {
        fields.push_back(arrow::field(name, arrow::int64()));
        columns.push_back(arrow::make_int64_array(step_ids));
      }
      continue;
    }
    fields.push_back(arrow::field(name, arrow::utf8()));
    columns.push_back(arrow::make_string_array(texts.at(t++)));
  }
  return *arrow::RecordBatch::make(arrow::make_schema(std::move(fields)), std::move(columns));
}

// What decoding the batches' JSON lines gives, or nullopt when a line fails.
std::optional<std::vector<FindMatch>> decoded(const std::vector<arrow::RecordBatch>& batches) {
  // Joins the lines of the batches in batch order before decoding, so the expected rows have the
  // same order as rows read batch by batch.
  std::string lines;
  for (const arrow::RecordBatch& batch : batches) sql::append_json_lines(batch, lines);
  std::vector<FindMatch> out;
  // The lines are views into `lines`, which must stay unchanged while they are decoded. One line
  // that fails makes the whole answer nullopt, the same all-or-nothing rule the batch reader
  // follows.
  for (const std::string_view line : render::jsonl_result_rows(lines)) {
    auto match = decode_find_match(line);
    if (!match) return std::nullopt;
    out.push_back(std::move(*match));
  }
  return out;
}

TEST(FindResultRows, BatchesReadAsTheirLinesDecode) {
  // A tab, quotes, a backslash, a control character, Chinese text and a four-byte emoji: the first
  // four must be escaped in JSON, so the decoding path has to undo what the batch path reads
  // directly.
  const std::string kEscapes = "tab\there \"quoted\" back\\slash \x01 清华大学 \xF0\x9F\x98\x80";
  const struct {
    std::string label;
    std::vector<arrow::RecordBatch> batches;
  } cases[] = {
      {"no batch", {}},
      {"every cell",
       {result_batch({{".", "a/b.json"}, {"doc-1", "doc-2"}, {"run-1", "run-2"}, {"doc-1", "s-2"}, {"agent", "user"},
                      {"dialogue", "tool"}, {"2024-01-01T00:00:00Z", "t"}, {"\"step 1\"", "[{\"text\":\"x\"}]"}},
                     {8, -3}, 2)}},
      {"absent optional cells and empty texts",
       {result_batch({{"."}, {"doc-1"}, {std::nullopt}, {""}, {std::nullopt}, {std::nullopt}, {""}, {std::nullopt}},
                     {std::nullopt}, 1)}},
      {"all-null step ids", {result_batch({{"."}, {"d"}, {"r"}, {"s"}, {"x"}, {"y"}, {"z"}, {kEscapes}}, {}, 1)}},
      {"escapes and two batches",
       {result_batch({{kEscapes}, {kEscapes}, {kEscapes}, {kEscapes}, {kEscapes}, {kEscapes}, {kEscapes}, {kEscapes}},
                     {std::numeric_limits<std::int64_t>::min()}, 1),
        result_batch({{"."}, {"d"}, {std::nullopt}, {"s"}, {std::nullopt}, {std::nullopt}, {std::nullopt}, {"p"}},
                     {std::numeric_limits<std::int64_t>::max()}, 1)}},
  };
  for (const auto& c : cases) {
    // The expected value comes from the JSON path, not from literals, so the test states that both
    // paths agree. The cases include no batch at all, empty texts beside nulls, and the smallest
    // and largest 64-bit step ids, which a detour through a double would not keep.
    const auto oracle = decoded(c.batches);
    ASSERT_TRUE(oracle.has_value()) << c.label;
    const auto read = find_matches_of_batches(c.batches);
    ASSERT_TRUE(read.has_value()) << c.label;
    EXPECT_EQ(*read, *oracle) << c.label;
  }
}

TEST(FindResultRows, OtherLayoutsAndMissingIdentitiesAreLeftToDecoding) {
  const arrow::RecordBatch good = result_batch({{"."}, {"d"}, {"r"}, {"s"}, {"a"}, {"k"}, {"t"}, {"p"}}, {1}, 1);
  // Copies the good batch with one column and its field exchanged. The index follows `kNames`: 2
  // is run_id, 4 step_id and 8 preview.
  auto with_column = [&](std::size_t at, arrow::Field field, arrow::Array column) {
    std::vector<arrow::Field> fields = good.schema()->fields;
    std::vector<arrow::Array> columns;
    for (std::size_t i = 0; i < good.num_columns(); ++i) columns.push_back(good.column(i));
    fields[at] = std::move(field);
    columns[at] = std::move(column);
    return *arrow::RecordBatch::make(arrow::make_schema(std::move(fields)), std::move(columns));
  };
  // The first three lack an identity cell: document, session or source path. The others differ in
  // a column's type or name; "JSON text" has the same string storage as a plain text column and
  // differs just in its field.
  const struct {
    std::string label;
    arrow::RecordBatch batch;
  } cases[] = {
      {"no document id", result_batch({{"."}, {std::nullopt}, {"r"}, {"s"}, {"a"}, {"k"}, {"t"}, {"p"}}, {1}, 1)},
      {"no session id", result_batch({{"."}, {"d"}, {"r"}, {std::nullopt}, {"a"}, {"k"}, {"t"}, {"p"}}, {1}, 1)},
      {"no source path", result_batch({{std::nullopt}, {"d"}, {"r"}, {"s"}, {"a"}, {"k"}, {"t"}, {"p"}}, {1}, 1)},
      {"a number for a text", with_column(8, arrow::field("preview", arrow::int64()), arrow::make_int64_array({7}))},
      {"text for the step id",
       with_column(4, arrow::field("step_id", arrow::utf8()), arrow::make_string_array({"7"}))},
      {"JSON text", with_column(8, arrow::arrow_json_field("preview"), arrow::make_string_array({"{\"a\":1}"}))},
      {"another name", with_column(2, arrow::field("run", arrow::utf8()), arrow::make_string_array({"r"}))},
  };
  for (const auto& c : cases) {
    // The good batch comes first, so a reader that has already taken rows from it must still give
    // no result at all once it meets the second.
    const std::vector<arrow::RecordBatch> batches = {good, c.batch};
    EXPECT_FALSE(find_matches_of_batches(batches).has_value()) << c.label;
  }
  const std::vector<arrow::RecordBatch> alone = {good};
  // The good batch reads by itself, which shows that the refusals above come from the batch paired
  // with it.
  EXPECT_TRUE(find_matches_of_batches(alone).has_value());
}

TEST(FindPreviewText, StoredPreviewsGiveTheirReadableText) {
  // A quoted string is unwrapped when its content is plain text, and text fields inside objects
  // are pulled out and joined with a space, "a" and "b" giving "a b". Content that is itself JSON
  // without text, such as "[1, 2]" or "123", stays as stored, as do the empty string and input
  // that is not valid JSON: a raw tab, two strings in a row, or broken UTF-8.
  const struct {
    std::string stored;
    std::string shown;
  } cases[] = {
      {"plain text", "plain text"},
      {"\"step 7 of run 0: upload 清华大学\"", "step 7 of run 0: upload 清华大学"},
      {"  \"padded\"\n", "padded"},
      {"\"\"", "\"\""},
      {"\"say \\\"hi\\\"\"", "say \"hi\""},
      {"\"{\\\"text\\\":\\\"inner\\\"}\"", "inner"},
      {"\"[1, 2]\"", "\"[1, 2]\""},
      {"\"123\"", "\"123\""},
      {"\"true story\"", "true story"},
      {"{\"content\":[{\"text\":\"a\"},{\"text\":\"b\"}]}", "a b"},
      {"\"tab\there\"", "\"tab\there\""},
      {"\"a\" \"b\"", "\"a\" \"b\""},
      {"\"bad \xC3\"", "\"bad \xC3\""},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_preview_text(c.stored), c.shown) << c.stored;
}

}  // namespace
}  // namespace corvane::tessaly_cli
