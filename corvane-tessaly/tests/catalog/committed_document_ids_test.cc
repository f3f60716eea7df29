// Committed Storyline document ids: published stores on local disk, azurite
// and the fault-injecting S3 server, and hand-laid stores whose runs table
// holds what no publish writes (duplicates, other column types).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "corvane-arrow/src/builder/builder.h"
#include "corvane-lance/src/table/dataset.h"
#include "corvane-tessaly/src/store/catalog/lookup/committed_document_ids.h"
#include "corvane-tessaly/tests/store/storyline_store_support.h"
#include "corvane-tessaly/tests/support/peer_stores.h"
#include "corvane-tessaly/tests/support/temp_files.h"

namespace corvane::tessaly {
namespace committed_ids_tests {

namespace fs = std::filesystem;
using storyline_testing::make_document;

// Checks what committed_storyline_document_ids gives for a store root: an empty optional when
// nothing is committed, the generation name with sorted document ids when something is, or an
// error. One test publishes through the real store on four kinds of root. The other two write the
// files directly, so that CURRENT and the runs table can hold whatever a case needs. There the
// tables come first and CURRENT last, and the versions it pins have to match the number of appends
// made to each table.
Result<std::string> s3rver_root() { return testing::s3rver_test_root("catalog-ids"); }

// Creates missing parent directories first, since an ofstream does not. Binary mode keeps newlines
// as given on every platform.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A Lance table at `location` holding `batches` of one single-column schema.
void write_table(const std::string& location, const arrow::Field& field, std::vector<arrow::Array> batches) {
  auto schema = arrow::make_schema({field});
  std::vector<arrow::RecordBatch> made;
  for (auto& column : batches) {
    auto batch = arrow::RecordBatch::make(schema, {std::move(column)});
    // A fatal assertion needs a function returning void and leaves only this helper, so the
    // calling test goes on after a failure here.
    ASSERT_TRUE(batch) << batch.error().to_string();
    made.push_back(std::move(*batch));
  }
  // One append for each batch, so each adds a table version: two batches leave the table at
  // version 2. hand_laid_root relies on this for the version it pins.
  for (auto& batch : made) {
    arrow::VectorBatchReader reader(schema, {batch});
    auto written = lance::Dataset::write(location, reader, lance::WriteMode::append);
    ASSERT_TRUE(written) << written.error().to_string();
  }
}

// Builds a large_utf8 column, which has 64-bit offsets and is a different Arrow type from utf8
// even when the text is the same.
arrow::Array large_strings(const std::vector<std::string>& values) {
  arrow::LargeStringBuilder builder;
  for (const auto& v : values) builder.append(v);
  return *builder.finish();
}

// A root whose committed generation "gen-1" has a runs table made of
// `runs` batches of `field`, and one-column steps and tool_calls tables.
std::string hand_laid_root(const fs::path& dir, const arrow::Field& field, std::vector<arrow::Array> runs) {
  const fs::path root = dir / "store";
  const fs::path gen = root / "generations" / "gen-1";
  // Taken before `runs` is moved into write_table, because the moved-from vector no longer holds
  // the count.
  const std::size_t batches = runs.size();
  write_table((gen / "runs.lance").string(), field, std::move(runs));
  // One batch each, which puts both tables at version 1 as CURRENT pins them below.
  for (const char* table : {"steps.lance", "tool_calls.lance"}) {
    write_table((gen / table).string(), arrow::field("document_id", arrow::utf8()),
                {arrow::make_string_array({"x"})});
  }
  // runs_version is the batch count, so two runs batches are pinned as version 2. The doubled
  // braces are fmt escapes for single ones.
  write_file(root / "CURRENT",
             fmt::format(R"({{"schema_version":1,"generation":"gen-1","table_generation":"gen-1",)"
                         R"("runs_version":{},"steps_version":1,"tool_calls_version":1,"objects_version":0}})",
                         batches));
  return root.string();
}

TEST(CommittedDocumentIds, PublishedStoresOnEveryBackend) {
  TempDir dir;
  // Each root sets its peer's settings when it is made, so make it just before use.
  std::vector<std::pair<std::string, std::function<Result<std::string>()>>> roots;
  roots.emplace_back("local", [&]() -> Result<std::string> { return (dir.path() / "published").string(); });
  roots.emplace_back("azurite", storyline_testing::azurite_root);
  roots.emplace_back("fault S3", storyline_testing::fault_s3_root);
  roots.emplace_back("s3rver", s3rver_root);
  for (auto& [name, make_root] : roots) {
    SCOPED_TRACE(name);
    Result<std::string> root = make_root();
    ASSERT_TRUE(root) << root.error().to_string();
    // Has to come after make_root and before the store is opened, so that the open uses the
    // settings of this root and not those of the previous one.
    testing::reload_storage_settings_from_env();
    auto store = open_storyline_store(*root);
    ASSERT_TRUE(store) << store.error().to_string();

    // Opening a store commits nothing, and the lookup reports that as success with an empty
    // optional, not as an error.
    auto nothing = committed_storyline_document_ids(*root);
    ASSERT_TRUE(nothing) << nothing.error().to_string();
    EXPECT_FALSE(*nothing);  // no CURRENT yet

    std::vector<StorylineDocument> docs;
    // Published out of order and with both cases of one letter: the expected A, a, b, c is byte
    // order, neither publish order nor a case-blind one.
    for (const char* id : {"b", "a", "c", "A"}) docs.push_back(make_document(id, 3));
    auto first = storyline_testing::publish(*store, docs, StorylinePublishMode::CreateIfAbsent);
    ASSERT_TRUE(first) << first.error().to_string();
    auto ids = committed_storyline_document_ids(*root);
    ASSERT_TRUE(ids) << ids.error().to_string();
    ASSERT_TRUE(*ids);
    EXPECT_EQ((*ids)->document_ids, (std::vector<std::string>{"A", "a", "b", "c"}));
    // The publish picks the rest of the name, so only the prefix can be checked.
    EXPECT_TRUE((*ids)->generation.starts_with("gen-")) << (*ids)->generation;

    // A later append is seen only once CURRENT commits it.
    auto second = storyline_testing::publish(*store, {make_document("d", 2)}, StorylinePublishMode::Append);
    ASSERT_TRUE(second) << second.error().to_string();
    auto after = committed_storyline_document_ids(*root);
    ASSERT_TRUE(after && *after);
    // The ids cover both publishes, not just the latest one.
    EXPECT_EQ((*after)->document_ids, (std::vector<std::string>{"A", "a", "b", "c", "d"}));
  }
}

TEST(CommittedDocumentIds, RunsTableContentsAndTypes) {
  struct Case {
    const char* name;
    arrow::Field field;
    std::vector<arrow::Array> batches;
    std::vector<std::string> ids;  // expected when `error` is empty
    // A part of the expected error text; empty means the lookup must succeed.
    std::string error;
  };
  std::vector<Case> cases;
  // The nulls sit in different batches, so a duplicate check that counted them would fail here.
  // "é" starts with byte 0xC3 in UTF-8 and so sorts after "b", which is 0x62.
  cases.push_back({"nulls left out, two nulls are no duplicate",
                   arrow::field("document_id", arrow::utf8()),
                   {arrow::make_string_array({"b", std::nullopt, "a"}), arrow::make_string_array({std::nullopt, "é"})},
                   {"a", "b", "é"},
                   ""});
  // A committed store without rows gives a present value with an empty id list, unlike a store
  // with no commit.
  cases.push_back({"empty table", arrow::field("document_id", arrow::utf8()), {}, {}, ""});
  // Each batch is free of repeats on its own; only a check across both finds the second "a".
  cases.push_back({"duplicate across batches",
                   arrow::field("document_id", arrow::utf8()),
                   {arrow::make_string_array({"a", "b"}), arrow::make_string_array({"c", "a"})},
                   {},
                   "duplicate document_id in committed Storyline snapshot"});
  cases.push_back({"large strings",
                   arrow::field("document_id", arrow::large_utf8()),
                   {large_strings({"a"})},
                   {},
                   "Storyline runs document_id column is missing or invalid"});
  cases.push_back({"numbers",
                   arrow::field("document_id", arrow::int64()),
                   {arrow::make_int64_array({1, 2})},
                   {},
                   "Storyline runs document_id column is missing or invalid"});
  // A missing column fails while the table is projected, so the message differs from the one for a
  // column of the wrong type.
  cases.push_back({"no document_id column",
                   arrow::field("run_id", arrow::utf8()),
                   {arrow::make_string_array({"a"})},
                   {},
                   "project Storyline Lance table "});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string root;
    // With no batches write_table would append nothing, leaving no runs table and a runs_version
    // of 0. A single empty batch gives version 1 with zero rows.
    if (c.batches.empty()) {
      // An empty table: one empty batch makes the schema.
      root = hand_laid_root(dir.path(), c.field, {arrow::make_string_array({})});
    } else {
      root = hand_laid_root(dir.path(), c.field, std::move(c.batches));
    }
    auto ids = committed_storyline_document_ids(root);
    if (c.error.empty()) {
      ASSERT_TRUE(ids) << ids.error().to_string();
      ASSERT_TRUE(*ids);
      EXPECT_EQ((*ids)->generation, "gen-1");
      EXPECT_EQ((*ids)->document_ids, c.ids);
    } else {
      ASSERT_FALSE(ids);
      EXPECT_NE(ids.error().to_string().find(c.error), std::string::npos) << ids.error().to_string();
    }
  }
}

TEST(CommittedDocumentIds, CurrentErrorsPassThrough) {
  TempDir dir;
  // Plain text instead of JSON is read as a generation name, without its newline, and refused
  // because it pins no versions.
  write_file(dir.path() / "bare" / "CURRENT", "gen-7\n");
  auto bare = committed_storyline_document_ids((dir.path() / "bare").string());
  ASSERT_FALSE(bare);
  EXPECT_NE(bare.error().to_string().find(
                "Storyline generation 'gen-7' is incomplete: CURRENT must pin all table and object versions"),
            std::string::npos)
      << bare.error().to_string();
  // Valid JSON that names no generation counts as not committed: success with an empty optional,
  // as when CURRENT is absent.
  write_file(dir.path() / "uncommitted" / "CURRENT", R"({"control_version":1,"revision":2})");
  auto uncommitted = committed_storyline_document_ids((dir.path() / "uncommitted").string());
  ASSERT_TRUE(uncommitted) << uncommitted.error().to_string();
  EXPECT_FALSE(*uncommitted);
}

}  // namespace committed_ids_tests
}  // namespace corvane::tessaly
