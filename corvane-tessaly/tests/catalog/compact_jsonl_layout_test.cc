// Compact JSONL Datasets found by local layout detection: the manifest they
// are given for their current table version, and the cases where none is
// written or an existing one is kept.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "corvane-arrow/src/builder/builder.h"
#include "corvane-lance/src/table/dataset.h"
#include "corvane-tessaly/src/store/catalog/discovery/layout_probe.h"
#include "corvane-tessaly/src/store/manifest_file.h"
#include "corvane-tessaly/tests/support/temp_files.h"

namespace corvane::tessaly {
namespace compact_jsonl_tests {

namespace fs = std::filesystem;

constexpr const char* kColumns = R"([{"name":"model","path":"$.model"}])";

// Appends `rows` rows to a single-column table whose schema metadata is
// `metadata` (created on first use).
std::uint64_t append_rows(const fs::path& dir, const arrow::Metadata& metadata, int rows) {
  auto schema = arrow::make_schema({arrow::field("id", arrow::utf8(), false)}, metadata);
  std::vector<std::optional<std::string_view>> ids(static_cast<std::size_t>(rows), "x");
  auto batch = arrow::RecordBatch::make(schema, {arrow::make_string_array(ids)});
  EXPECT_TRUE(batch) << batch.error().to_string();
  arrow::VectorBatchReader reader(schema, {*batch});
  auto written = lance::Dataset::write(dir.string(), reader, lance::WriteMode::append);
  EXPECT_TRUE(written) << written.error().to_string();
  return written ? written->version() : 0;
}

arrow::Metadata compact_metadata(std::string columns = kColumns) {
  return {{"tessaly.format", "compact-jsonl/v1"}, {"tessaly.columns", std::move(columns)}};
}

std::string manifest_text(const fs::path& dir) {
  std::ifstream in(dir / "annalis.manifest");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The entry that classifying `dir` (below `root`) gives, or the outcome's index.
std::variant<CompactJsonlEntry, std::size_t> classify(const fs::path& root, const fs::path& dir) {
  auto outcome = classify_local_dataset_dir(root, dir);
  EXPECT_TRUE(outcome) << outcome.error().to_string();
  if (!outcome) return std::size_t{99};
  if (const auto* sources = std::get_if<LayoutSources>(&*outcome)) {
    EXPECT_EQ(sources->entries.size(), 1u);
    return std::get<CompactJsonlEntry>(sources->entries.front());
  }
  return outcome->index();
}

TEST(CompactJsonlLayout, ManifestWrittenForTheCurrentVersion) {
  TempDir root;
  const fs::path table = root.path() / "chats.lance";
  append_rows(table, compact_metadata(), 2);
  const std::uint64_t version = append_rows(table, compact_metadata(), 3);
  auto found = classify(root.path(), table);
  ASSERT_TRUE(std::holds_alternative<CompactJsonlEntry>(found));
  EXPECT_EQ(std::get<CompactJsonlEntry>(found).file, "chats.lance");
  auto manifest = read_annalis_manifest(table);
  ASSERT_TRUE(manifest && *manifest) << manifest.error().to_string();
  EXPECT_TRUE(compact_jsonl_manifest_is_current(**manifest, version));
  ASSERT_TRUE((*manifest)->stats);
  EXPECT_EQ((*manifest)->stats->record_count, 5u);
  EXPECT_EQ((*manifest)->stats->failed_count, 0u);

  // A valid manifest naming an older version decides on its own.
  append_rows(table, compact_metadata(), 1);
  const std::string before = manifest_text(table);
  ASSERT_TRUE(std::holds_alternative<CompactJsonlEntry>(classify(root.path(), table)));
  EXPECT_EQ(manifest_text(table), before);

  // An invalid manifest counts as none and is replaced for the current version.
  std::ofstream(table / "annalis.manifest") << "schema_version = \"x\"\n";
  ASSERT_TRUE(std::holds_alternative<CompactJsonlEntry>(classify(root.path(), table)));
  auto replaced = read_annalis_manifest(table);
  ASSERT_TRUE(replaced && *replaced);
  EXPECT_EQ((*replaced)->stats->record_count, 6u);
}

TEST(CompactJsonlLayout, TablesThatGetNoManifest) {
  struct Case {
    const char* name;
    arrow::Metadata metadata;
    std::size_t outcome;  // variant index when not a compact JSONL entry
  };
  const std::vector<Case> cases = {
      {"unreadable column layout", compact_metadata("[{\"name\":1}]"), 0},
      {"no column layout", {{"tessaly.format", "compact-jsonl/v1"}}, 0},
      {"another format", {{"tessaly.format", "compact-jsonl/v2"}}, 2},
      {"plain Lance table", {}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const fs::path table = root.path() / "t.LANCE";
    append_rows(table, c.metadata, 1);
    auto found = classify(root.path(), table);
    if (c.outcome == 0) {
      EXPECT_TRUE(std::holds_alternative<CompactJsonlEntry>(found));
    } else {
      ASSERT_TRUE(std::holds_alternative<std::size_t>(found));
      EXPECT_EQ(std::get<std::size_t>(found), c.outcome);  // skipped
    }
    EXPECT_FALSE(fs::exists(table / "annalis.manifest"));
  }
  // A directory named like a table that does not open is skipped, not walked.
  TempDir root;
  fs::create_directories(root.path() / "broken.lance" / "inner");
  std::ofstream(root.path() / "broken.lance" / "inner" / "a.json") << "{}";
  auto skipped = classify(root.path(), root.path() / "broken.lance");
  ASSERT_TRUE(std::holds_alternative<std::size_t>(skipped));
  EXPECT_EQ(std::get<std::size_t>(skipped), 2u);
}

TEST(CompactJsonlLayout, FailedManifestWriteStillListsTheTable) {
  TempDir root;
  const fs::path table = root.path() / "blocked.lance";
  append_rows(table, compact_metadata(), 2);
  // A directory where the manifest file would go: not a manifest to read,
  // and the atomic replace onto it fails.
  fs::create_directories(table / "annalis.manifest");
  EXPECT_TRUE(std::holds_alternative<CompactJsonlEntry>(classify(root.path(), table)));
  EXPECT_TRUE(fs::is_directory(table / "annalis.manifest"));
}

}  // namespace compact_jsonl_tests
}  // namespace corvane::tessaly
