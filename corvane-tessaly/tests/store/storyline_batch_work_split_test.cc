// Table batches and content externalisation of batches large enough to be
// split over several threads: every cell lands in its own row, content
// objects are the ones a cell-by-cell write makes, and the first failing row
// decides the error.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane-arrow/src/array/array.h"
#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/write.h"
#include "corvane-tessaly/src/formats/unknown_fields.h"
#include "corvane-tessaly/src/store/content/content_externalize.h"
#include "corvane-tessaly/src/store/storyline/table_batches.h"

namespace corvane::tessaly {
namespace {

const StorylineContentSettings kSettings;

// `count` tool-call rows; every fifth carries a large result (every
// fifteenth the same one, so that objects repeat) and every seventh a JSON
// `extra` with a large member.
std::vector<StorylineToolCallRow> tool_call_rows(std::size_t count) {
  std::vector<StorylineToolCallRow> rows(count);
  for (std::size_t i = 0; i < count; ++i) {
    StorylineToolCallRow& row = rows[i];
    row.document_id = fmt::format("doc-{:05}", i / 10);
    row.session_id = "session";
    row.step_id = static_cast<std::int64_t>(i % 10);
    row.tool_call_id = fmt::format("call-{}", i);
    row.function_name = "bash";
    json::Object args;
    args.set("cmd", json::Value(fmt::format("echo {}", i)));
    row.arguments = json::Value(std::move(args));
    if (i % 5 == 0) {
      const std::size_t size = i % 15 == 0 ? 70000 : 66000 + i;
      row.result = json::Value(std::string(size, static_cast<char>('a' + i % 26)));
    } else {
      row.result = json::Value(fmt::format("ok {}", i));
    }
    if (i % 7 == 0) {
      json::Object extra;
      extra.set("log", json::Value(std::string(65536 + i, 'l')));
      extra.set("n", json::Value(static_cast<std::int64_t>(i)));
      row.extra = json::Value(std::move(extra));
    }
  }
  return rows;
}

std::vector<std::optional<std::string>> texts_of(const arrow::RecordBatch& batch, std::string_view name) {
  const arrow::Array* column = batch.column_by_name(name);
  EXPECT_NE(column, nullptr) << name;
  if (!column) return {};
  auto texts = decode_storyline_json_column(*column, name);
  EXPECT_TRUE(texts) << name;
  return texts ? *texts : std::vector<std::optional<std::string>>{};
}

TEST(StorylineBatchWorkSplit, CellsStayInTheirRows) {
  std::vector<StorylineToolCallRow> rows = tool_call_rows(3000);
  // Null cells among the written ones, and rows without results (stored as
  // the empty list) among rows with them.
  for (std::size_t i = 3; i < rows.size(); i += 11) rows[i].result.reset();
  for (std::size_t i = 0; i < rows.size(); i += 4) {
    rows[i].results = json::Value(json::Array{json::Value(fmt::format("r\n{}", i))});
  }
  auto batch = build_tool_calls_lance_batch(rows);
  ASSERT_TRUE(batch) << batch.error().to_string();
  ASSERT_EQ(batch->num_rows(), 3000);
  const auto ids = texts_of(*batch, "document_id");
  const auto arguments = texts_of(*batch, "arguments");
  const auto results = texts_of(*batch, "result");
  const auto result_lists = texts_of(*batch, "results");
  const auto extras = texts_of(*batch, "extra");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(ids[i], rows[i].document_id) << i;
    EXPECT_EQ(arguments[i], json::to_string(rows[i].arguments)) << i;
    EXPECT_EQ(results[i], rows[i].result ? std::optional(json::to_string(*rows[i].result)) : std::nullopt) << i;
    EXPECT_EQ(result_lists[i], rows[i].results.is_null() ? "[]" : json::to_string(rows[i].results)) << i;
    EXPECT_EQ(extras[i].has_value(), rows[i].extra.has_value()) << i;
  }
  const arrow::Array* column = batch->column_by_name("result");
  ASSERT_NE(column, nullptr);
  EXPECT_EQ(column->null_count(), 273);
  EXPECT_TRUE(column->validate_full());
}

// The batch writer's cells and objects are those of the cell writers applied
// row after row.
TEST(StorylineBatchWorkSplit, ExternalisedBatchMatchesCellByCellWrites) {
  const std::vector<StorylineToolCallRow> rows = tool_call_rows(700);
  auto batch = build_tool_calls_lance_batch(rows);
  ASSERT_TRUE(batch);
  PendingContentObjects pending;
  auto rewritten = externalize_storyline_content_batch(*batch, StorylineTableKind::tool_calls, kSettings, pending);
  ASSERT_TRUE(rewritten) << rewritten.error().to_string();

  PendingContentObjects expected_pending;
  const auto results = texts_of(*rewritten, "result");
  const auto extras = texts_of(*rewritten, "extra");
  std::size_t moved = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto cell = serialize_storyline_content_json_cell(*rows[i].result, kSettings, expected_pending);
    ASSERT_TRUE(cell);
    EXPECT_EQ(results[i], *cell) << i;
    moved += starts_with_content_marker(*results[i]) ? 1 : 0;
    if (!rows[i].extra) {
      EXPECT_FALSE(extras[i].has_value()) << i;
      continue;
    }
    json::Value extra = *rows[i].extra;
    ASSERT_TRUE(externalize_nested_json_values(extra, kSettings, expected_pending));
    EXPECT_EQ(extras[i], json::to_string(extra)) << i;
  }
  EXPECT_EQ(moved, 140u);
  ASSERT_EQ(pending.size(), expected_pending.size());
  for (const auto& [id, object] : expected_pending) {
    ASSERT_TRUE(pending.contains(id)) << id;
    EXPECT_EQ(pending.at(id).payload, object.payload) << id;
    EXPECT_EQ(pending.at(id).raw_length, object.raw_length) << id;
  }
}

// Malformed markers in two rows far apart: the earlier row's error wins.
TEST(StorylineBatchWorkSplit, FirstFailingRowDecidesTheError) {
  std::vector<StorylineToolCallRow> rows = tool_call_rows(600);
  for (auto [row, bad] : {std::pair<std::size_t, const char*>{500, "bb"}, {10, "aa"}}) {
    json::Object extra;
    extra.set("ref", json::Value(std::string(kContentDescriptorMarker) + bad));
    rows[row].extra = json::Value(std::move(extra));
  }
  auto batch = build_tool_calls_lance_batch(rows);
  ASSERT_TRUE(batch);
  PendingContentObjects pending;
  auto rewritten = externalize_storyline_content_batch(*batch, StorylineTableKind::tool_calls, kSettings, pending);
  ASSERT_FALSE(rewritten);
  const std::string text = rewritten.error().to_string();
  EXPECT_NE(text.find("'aa'"), std::string::npos) << text;
  EXPECT_EQ(text.find("'bb'"), std::string::npos) << text;
}

// Runs rows are whole documents, only a few hundred to a batch, so their
// unknown fields are written and rewritten a few rows per task: each cell is
// still the one a cell-by-cell write gives, in its own row, with the same
// content objects.
TEST(StorylineBatchWorkSplit, RunsRowsKeepTheirUnknownFieldCells) {
  std::vector<StorylineRunRow> rows(300);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    StorylineRunRow& row = rows[i];
    row.document_id = fmt::format("doc-{:05}", i);
    row.session_id = "session";
    row.agent_id = "agent";
    if (i % 3 == 0) continue;  // no unknown fields: a null cell
    StorylineUnknownFields fields;
    const std::string value = i % 5 == 0 ? std::string(66000 + i, static_cast<char>('a' + i % 26)) : fmt::format("u{}", i);
    ASSERT_TRUE(unknown_fields_insert(fields, "claude-code", row.document_id, fmt::format("/events/{}/uuid", i % 7),
                                      json::Value(value)));
    row.unknown_fields = std::move(fields);
  }
  auto batch = build_runs_lance_batch(rows);
  ASSERT_TRUE(batch) << batch.error().to_string();
  PendingContentObjects pending;
  auto rewritten = externalize_storyline_content_batch(*batch, StorylineTableKind::runs, kSettings, pending);
  ASSERT_TRUE(rewritten) << rewritten.error().to_string();

  PendingContentObjects expected_pending;
  const auto cells = texts_of(*rewritten, "unknown_fields");
  ASSERT_EQ(cells.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].unknown_fields) {
      EXPECT_FALSE(cells[i].has_value()) << i;
      continue;
    }
    auto value = json::parse(write_storyline_unknown_fields(*rows[i].unknown_fields));
    ASSERT_TRUE(value) << i;
    ASSERT_TRUE(externalize_nested_json_values(*value, kSettings, expected_pending));
    EXPECT_EQ(cells[i], json::to_string(*value)) << i;
  }
  EXPECT_EQ(expected_pending.size(), 40u);
  ASSERT_EQ(pending.size(), expected_pending.size());
  for (const auto& [id, object] : expected_pending) {
    ASSERT_TRUE(pending.contains(id)) << id;
    EXPECT_EQ(pending.at(id).payload, object.payload) << id;
  }
}

}  // namespace
}  // namespace corvane::tessaly
