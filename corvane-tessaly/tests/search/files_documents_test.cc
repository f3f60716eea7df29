// Document rows of trajectory files and the compact JSONL layout rules, as
// tables of cases.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "corvane-arrow/src/builder/builder.h"
#include "corvane-tessaly/src/search/files/compact_jsonl_table.h"
#include "corvane-tessaly/src/search/files/virtual_documents.h"
#include "corvane-tessaly/tests/support/format_fixtures.h"

namespace corvane::tessaly {
namespace files_documents_test {

namespace fs = std::filesystem;
using formats_test::TestDirectory;

// Checks how trajectory files become rows of document id and data, and which column names, paths
// and schemas the compact JSONL layout accepts. Small files are written to a temporary directory,
// described by a local input record and passed to the loader, whose ids or error text are then
// compared. The layout tests need no dataset on disk: they build columns, schemas and arrays in
// memory and compare the messages of the validators.
LocalQueryInputFile input(const fs::path& path, std::string relative) {
  auto f = local_query_input_file(path, std::move(relative));
  EXPECT_TRUE(f.has_value());
  return *f;
}

// Turns a failed load into a list with one "ERROR: " entry, so success and failure can be compared
// in the same way and an expected failure is read with front().
std::vector<std::string> ids(const Result<std::vector<VirtualDocumentRow>>& rows) {
  std::vector<std::string> out;
  if (!rows) return {"ERROR: " + rows.error().to_string()};
  for (const auto& r : *rows) out.push_back(r.id);
  return out;
}

TEST(FilesDocuments, RowsOfFiles) {
  TestDirectory dir;
  const fs::path codex = dir.path() / "c.jsonl";
  // The blank second line is deliberate. Ids use the line number in the file, so the two records
  // are #1 and #3, not #1 and #2.
  std::ofstream(codex) << "{\"a\":1}\n\n{\"b\":2}\n";
  const fs::path broken = dir.path() / "b.jsonl";
  std::ofstream(broken) << "{}\n{}\n{}\n{}\n{}\n{}\n{oops\n";
  const fs::path corpus = dir.path() / "corpus.json";
  fs::copy_file(formats_test::fixture_path("openai_corpus_array.json"), corpus);

  // The relative name is given with a backslash and must come out with a forward slash, so that
  // ids look the same however the path was written.
  EXPECT_EQ(ids(load_file_virtual_documents(SourceFormat::codex, std::vector<LocalQueryInputFile>{input(codex, "sub\\c.jsonl")}, 1 << 20, {})),
            (std::vector<std::string>{"sub/c.jsonl#1", "sub/c.jsonl#3"}));
  // An empty filter argument loads all rows, while a set keeps the ids it names. The kept row is
  // still #3, so filtering does not renumber.
  RequestedDocumentIds only = std::set<std::string, std::less<>>{"c.jsonl#3"};
  EXPECT_EQ(ids(load_file_virtual_documents(SourceFormat::codex, std::vector<LocalQueryInputFile>{input(codex, "c.jsonl")}, 1 << 20, only)),
            (std::vector<std::string>{"c.jsonl#3"}));
  EXPECT_EQ(ids(load_file_virtual_documents(SourceFormat::claude_code, std::vector<LocalQueryInputFile>{input(broken, "b.jsonl")}, 1 << 20, {})).front(),
            "ERROR: parse claude-code record b.jsonl:7: " +
                load_file_virtual_documents(SourceFormat::claude_code, std::vector<LocalQueryInputFile>{input(broken, "b.jsonl")}, 1 << 20, {})
                    .error()
                    .root_message());
  // For a JSON array the number after # is the position of the element, counted from 1, so index 1
  // of the result holds #2.
  const auto corpus_ids = ids(load_file_virtual_documents(SourceFormat::openai_msg, std::vector<LocalQueryInputFile>{input(corpus, "corpus.json")}, 1 << 20, {}));
  ASSERT_GE(corpus_ids.size(), 2u) << corpus_ids.front();
  EXPECT_EQ(corpus_ids[1], "corpus.json#2");
  // The size limit of 3 bytes is exceeded by the whole file, and the message reports the full path
  // on disk, not the relative name used in ids.
  EXPECT_EQ(ids(load_file_virtual_documents(SourceFormat::codex, std::vector<LocalQueryInputFile>{input(codex, "c.jsonl")}, 3, {})).front(),
            fmt::format("ERROR: codex input {} is {} bytes, exceeding max_file_bytes 3", codex.string(), fs::file_size(codex)));
  // Asking for an id that does not exist is not an error. It gives no rows, and the table built
  // from them must still have both columns so that queries can resolve them.
  auto none = std::set<std::string, std::less<>>{"nothing"};
  auto empty = load_file_virtual_documents(SourceFormat::openai_msg, std::vector<LocalQueryInputFile>{input(corpus, "corpus.json")}, 1 << 20, none);
  ASSERT_TRUE(empty.has_value());
  auto table = build_virtual_document_table(*empty);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ((*table)->num_rows(), 0);
  EXPECT_EQ((*table)->schema()->field_names(), (std::vector<std::string>{"id", "data"}));
}

TEST(FilesDocuments, Utf8ColumnValues) {
  auto schema = arrow::make_schema({arrow::field("s", arrow::utf8()), arrow::field("n", arrow::int64())});
  auto batch = arrow::RecordBatch::make(schema, {arrow::make_string_array({"a", std::nullopt, "b"}),
                                                 arrow::make_int64_array({1, 2, 3})});
  ASSERT_TRUE(batch.has_value());
  // The null in the middle is skipped and not returned as an empty string, so three rows give two
  // values.
  EXPECT_EQ(*utf8_column_values(*batch, "s"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(utf8_column_values(*batch, "n").error().to_string(), "query column 'n' is not Utf8");
}

TEST(FilesDocuments, CompactJsonlColumnRules) {
  struct Case {
    std::string name, path, expected;
  };
  // Reserved and empty names share one message, while a name of the wrong form, such as one
  // starting with a digit, is quoted in its own. The last case has a good name, so its error must
  // come from the path.
  const std::vector<Case> cases = {
      {"model", "$.a.b", "ok"},
      {"id", "$.uuid", "ok"},
      {"_raw_", "$.a", "compact JSONL column name is invalid"},
      {"", "$.a", "compact JSONL column name is invalid"},
      {"1x", "$.a", "compact JSONL column name '1x' is not an identifier"},
      {"m", "a.b", "compact JSONL path 'a.b' is not in the supported RFC-0014 subset"},
  };
  for (const Case& c : cases) {
    auto r = new_compact_jsonl_column(c.name, c.path);
    EXPECT_EQ(r ? "ok" : r.error().to_string(), c.expected) << c.name;
  }
  // A trailing dot is accepted, and so is the bare root. An index must follow a key and may appear
  // once per key, which rules out $[0] and $.a[0][1].
  for (const std::string p : {"$", "$.", "$.a.b", "$.a[0].b", "$.a."}) EXPECT_TRUE(is_supported_json_path(p)) << p;
  for (const std::string p : {"$.a[0][1]", "$..a", "$.1a", "$[0]", "a.b"}) EXPECT_FALSE(is_supported_json_path(p)) << p;
  // These columns are filled in directly and bypass new_compact_jsonl_column, so the list check
  // must repeat the path rule besides finding duplicates and clashes with required columns.
  const std::vector<std::pair<std::vector<CompactJsonlColumn>, std::string>> lists = {
      {{{"data", "$.a"}}, "compact JSONL custom column 'data' conflicts with a required column"},
      {{{"model", "$.a"}, {"model", "$.b"}}, "duplicate compact JSONL column 'model'"},
      {{{"m", "$..a"}}, "compact JSONL path '$..a' is not in the supported RFC-0014 subset"},
  };
  for (const auto& [list, message] : lists) EXPECT_EQ(validate_compact_jsonl_columns(list).error().to_string(), message);
  auto doc = json::parse(R"({"a":[{"b":1},{"b":2}],"c":"x"})");
  ASSERT_TRUE(doc.has_value());
  // Array indexes start at 0, so [1] picks the second element, whose b is 2. An index past the
  // end, or a key looked up inside a string, gives a null pointer.
  EXPECT_EQ(json::to_string(*lookup_json_path(*doc, "$.a[1].b")), "2");
  EXPECT_EQ(lookup_json_path(*doc, "$.a[2].b"), nullptr);
  EXPECT_EQ(lookup_json_path(*doc, "$.c.d"), nullptr);
  // The comparison is by address: the root path must return the given document itself, not a copy.
  EXPECT_EQ(lookup_json_path(*doc, "$."), &*doc);
}

TEST(FilesDocuments, CompactJsonlLayoutCheck) {
  using namespace arrow;
  // JSONB is marked by this field metadata on a binary column. The column type alone is not
  // enough, as the case with `data` lacking it shows.
  const Metadata json{{"ARROW:extension:name", "lance.json"}};
  const Metadata good{{"tessaly.format", "compact-jsonl/v1"}, {"tessaly.columns", "[[\"model\",\"$.model\"]]"}};
  // Builds a valid field list in which one property, the nullability of filename, can be switched.
  // Later cases replace entries by position: 3 is `data` and 5 is `_raw_`.
  auto fields = [&](bool nullable_filename) {
    return std::vector<Field>{field("id", utf8(), false), field("timestamp", utf8(), false),
                              field("filename", utf8(), nullable_filename), field("data", large_binary(), false, json),
                              field("_offload_", large_binary(), true, json), field("_raw_", large_binary(), true)};
  };
  auto check = [](const Schema& s) {
    auto r = compact_jsonl_layout_from_schema(s);
    return r ? std::string("ok") : r.error().to_string();
  };
  EXPECT_EQ(check(Schema{fields(false), good}), "ok");
  EXPECT_EQ(check(Schema{fields(false), {}}), "input is not a compact-jsonl/v1 dataset");
  // The right format tag without the column mappings is refused, with a different message from a
  // schema that has no tag.
  EXPECT_EQ(check(Schema{fields(false), {{"tessaly.format", "compact-jsonl/v1"}}}),
            "compact JSONL dataset has no column mappings");
  EXPECT_EQ(check(Schema{fields(true), good}), "compact JSONL column 'filename' must be non-null Utf8");
  auto bad_data = fields(false);
  bad_data[3] = field("data", large_binary(), false);
  EXPECT_EQ(check(Schema{bad_data, good}), "compact JSONL column 'data' must be JSONB");
  auto bad_raw = fields(false);
  bad_raw[5] = field("_raw_", utf8(), true);
  EXPECT_EQ(check(Schema{bad_raw, good}), "compact JSONL column '_raw_' must be LargeBinary");
  // An integer array cannot hold the value, whereas a string array is accepted and its text
  // returned unchanged.
  EXPECT_EQ(compact_jsonl_offload_value(make_int64_array({1}), 0).error().to_string(), "_offload_ must be JSONB");
  EXPECT_EQ(*compact_jsonl_offload_value(make_string_array({"{\"path\":\"_offload\"}"}), 0), "{\"path\":\"_offload\"}");
  // The descriptor's path climbs out of the given directory, and the call must return an error.
  EXPECT_FALSE(read_compact_jsonl_offload("/tmp", R"({"path":"../etc","key":"00"})").has_value());
}

}  // namespace files_documents_test
}  // namespace corvane::tessaly
