// Query manifests of trajectory files: the walk and its limits, format
// detection, relative names and fingerprints.
#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "corvane-tessaly/src/search/files/local_query_manifest.h"
#include "corvane-tessaly/tests/support/format_fixtures.h"

namespace corvane::tessaly {
namespace files_manifest_test {

namespace fs = std::filesystem;
using formats_test::TestDirectory;

// Exercises the list of input files that a direct query works from: walking a directory within
// limits, detecting the format, naming files relative to the input, and noticing later changes.
// Most tests lay out a temporary directory, resolve it, and compare either the files found or the
// error text. Resolving records the state of each file, and the validation calls compare that
// record with the disk afterwards, so a manifest must be made before the files are altered.
std::string sample(const std::string& name) { return std::string(CORVANE_SOURCE_DIR) + "/samples/" + name; }

// Creates missing parent directories, so cases can name nested paths directly. Binary mode keeps
// carriage returns and invalid bytes exactly as given, and the temporary stream is closed when the
// statement ends, before anything reads the file.
void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string error_of(const Result<LocalQueryManifest>& r) { return r ? "ok" : r.error().to_string(); }

TEST(FilesManifest, OptionChecksComeFirst) {
  struct Case {
    LocalQueryManifestOptions options;
    std::string message;
  };
  // The path does not exist, so getting the option message proves that limits are checked before
  // the disk is touched. With all three at zero the first error is max_files, and fixing one at a
  // time exposes the next.
  const std::vector<Case> cases = {
      {{0, 0, 0}, "local query max_files must be greater than zero"},
      {{1, 0, 0}, "local query max_entries must be greater than zero"},
      {{1, 1, 0}, "local query max_detection_bytes must be greater than zero"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(resolve_detected_query_input("/nonexistent", c.options)), c.message);
    EXPECT_EQ(error_of(resolve_query_input_with_format("/nonexistent", SourceFormat::atif, c.options)), c.message);
  }
}

TEST(FilesManifest, WalkLimitsAndOrder) {
  TestDirectory dir;
  const std::string atif = formats_test::read_file_bytes(sample("fix-flaky-test.atif.json"));
  // The capital B tests the order: names sort by byte value, so B.json comes before a.json.
  put(dir.path() / "B.json", atif);
  put(dir.path() / "a.json", atif);
  put(dir.path() / "sub/c.json", atif);
  put(dir.path() / "notes.txt", "x");
  put(dir.path() / "x.meta.json", "{}");
  // Links met during the walk are left out, as the list of names below shows, but they still count
  // as entries.
  fs::create_symlink(dir.path() / "a.json", dir.path() / "link.json");
  // The limits are, in order, files, entries and detection bytes.
  auto manifest = resolve_detected_query_input(dir.path(), {10, 100, 1 << 30});
  ASSERT_TRUE(manifest.has_value()) << manifest.error().to_string();
  std::vector<std::string> names;
  for (const auto& f : *manifest->files) names.push_back(f.relative_path);
  EXPECT_EQ(names, (std::vector<std::string>{"B.json", "a.json", "sub/c.json"}));
  EXPECT_EQ(manifest->format, SourceFormat::atif);
  // Entries: B, a, sub, notes, x.meta, link, c = 7.
  EXPECT_EQ(error_of(resolve_detected_query_input(dir.path(), {10, 7, 1 << 30})), "ok");
  EXPECT_EQ(error_of(resolve_detected_query_input(dir.path(), {10, 6, 1 << 30})),
            "trajectory query traversal exceeds max_entries limit of 6");
  // The file limit counts accepted files only, so 3 is enough here although the directory has 7
  // entries.
  EXPECT_EQ(error_of(resolve_detected_query_input(dir.path(), {3, 100, 1 << 30})), "ok");
  EXPECT_EQ(error_of(resolve_detected_query_input(dir.path(), {2, 100, 1 << 30})),
            "trajectory query manifest exceeds max_files limit of 2");
  // A link given as the input is followed.
  auto single = resolve_detected_query_input(dir.path() / "link.json", {});
  ASSERT_TRUE(single.has_value());
  // The name stays that of the link the caller gave, not that of its target a.json.
  EXPECT_EQ((*single->files)[0].relative_path, "link.json");
}

TEST(FilesManifest, InputErrors) {
  TestDirectory dir;
  // Each subdirectory sets up one failure. This one holds files that the walk skips, so it counts
  // as having no JSON files although it is not empty.
  put(dir.path() / "only/a.meta.json", "{}");
  put(dir.path() / "only/notes.txt", "x");
  // These two bytes are not valid UTF-8, so reading fails before any format is considered.
  put(dir.path() / "latin1/run.json", "\xff\xfe");
  put(dir.path() / "unknown/run.json", "{\"hello\": 1}");
  // The 100 bytes exceed the detection limit of 50 used for this case.
  put(dir.path() / "big/run.json", std::string(100, ' '));
  struct Case {
    std::string input;
    LocalQueryManifestOptions options;
    std::string message;  // a prefix of the error
  };
  const std::vector<Case> cases = {
      {"missing", {}, "query input does not exist: "},
      {"only", {}, "query input contains no JSON files: "},
      {"latin1", {}, "read query input for format detection: "},
      {"unknown", {}, "cannot detect trajectory format: "},
      {"big", {10, 10, 50}, "format detection input "},
  };
  for (const Case& c : cases) {
    const std::string error = error_of(resolve_detected_query_input(dir.path() / c.input, c.options));
    EXPECT_TRUE(error.starts_with(c.message)) << c.input << ": " << error;
  }
  // With the format given there is no detection, so the same directory produces a message that
  // names the format. A format that direct queries do not support is refused with its own message.
  EXPECT_TRUE(error_of(resolve_query_input_with_format(dir.path() / "only", SourceFormat::atif, {}))
                  .starts_with("atif query input contains no supported files: "));
  EXPECT_TRUE(error_of(resolve_query_input_with_format(dir.path() / "only", SourceFormat::agenticmd, {}))
                  .starts_with("unsupported direct query format 'agenticmd' in "));
}

TEST(FilesManifest, LineSampleSkipsBlankLinesAndCarriageReturns) {
  TestDirectory dir;
  std::string codex = formats_test::read_file_bytes(sample("codex-rollout-2026-03-02-shop-api.jsonl"));
  std::string crlf;
  for (char c : codex) {
    // Each line end becomes a carriage return and newline, then an empty line, then one of spaces.
    // Detection has to ignore all three to see the same records.
    if (c == '\n') crlf += "\r\n\n   \n";
    else crlf += c;
  }
  // The upper-case extension must be recognised, and the last line, which is not JSON, must not
  // prevent the answer.
  put(dir.path() / "ROLLOUT.JSONL", crlf + "not json at all\n");
  auto format = detect_direct_query_format(dir.path() / "ROLLOUT.JSONL", {});
  ASSERT_TRUE(format.has_value()) << format.error().to_string();
  EXPECT_EQ(*format, SourceFormat::codex);
}

TEST(FilesManifest, RelativeNames) {
  struct Case {
    std::optional<fs::path> root;
    fs::path path;
    std::string expected;  // or the error
  };
  // Without a root the file name alone is used, and "/" has none. With a root, a trailing slash
  // makes no difference. The last path starts with /data, but what remains is ../y.json, which
  // would leave the root and is refused.
  const std::vector<Case> cases = {
      {std::nullopt, "/data/run.json", "run.json"},
      {fs::path("/data"), "/data/x/y.json", "x/y.json"},
      {fs::path("/data/"), "/data/x/y.json", "x/y.json"},
      {fs::path("/data"), "/other/y.json", "make /other/y.json relative to /data"},
      {std::nullopt, "/", "query input has no filename: /"},
      {fs::path("/data"), "/data/../y.json", "trajectory source path is not a safe relative path"},
  };
  for (const Case& c : cases) {
    auto r = query_input_relative_path(c.root, c.path);
    EXPECT_EQ(r ? *r : r.error().to_string(), c.expected) << c.path;
  }
  // The same rules apply to names that are already relative, such as stored ones, which may be
  // empty, absolute or not UTF-8.
  const std::vector<std::pair<std::string, std::string>> stored = {
      {"", "trajectory source path is empty"},   {"a/./b", "trajectory source path is not a safe relative path"},
      {"/a", "trajectory source path is not a safe relative path"}, {"a/\xff", "trajectory source path is not UTF-8"},
      {"a/b.json", "ok"},
  };
  for (const auto& [text, expected] : stored) {
    auto r = validate_query_relative_path(text);
    EXPECT_EQ(r ? "ok" : r.error().to_string(), expected) << text;
  }
}

TEST(FilesManifest, ValidationAndChangeChecks) {
  TestDirectory dir;
  put(dir.path() / "run.json", formats_test::read_file_bytes(sample("fix-flaky-test.atif.json")));
  auto manifest = resolve_detected_query_input(dir.path(), {});
  ASSERT_TRUE(manifest.has_value());
  // A copy taken before the changes below, so it keeps the recorded state of the original file.
  std::vector<LocalQueryInputFile> files = *manifest->files;
  EXPECT_EQ(validate_query_manifest(SourceFormat::atif, dir.path(), {}).error().to_string(),
            "query manifest contains no files");
  EXPECT_TRUE(validate_query_manifest(SourceFormat::atif, dir.path(), files).has_value());
  // Only the modification time changes, not the content, and that must be enough to be reported. A
  // step of two seconds stays visible where timestamps have a resolution of one second.
  fs::last_write_time(dir.path() / "run.json", fs::last_write_time(dir.path() / "run.json") + std::chrono::seconds(2));
  EXPECT_TRUE(validate_query_manifest(SourceFormat::atif, dir.path(), files)
                  .error()
                  .to_string()
                  .starts_with("trajectory query file changed after manifest creation: "));
  fs::remove(dir.path() / "run.json");
  // A directory now has the name of the recorded file, so the path still exists. The check must
  // look at the kind of entry and not merely at its presence.
  fs::create_directory(dir.path() / "run.json");
  EXPECT_TRUE(check_query_file_unchanged(files[0]).error().to_string().starts_with(
      "trajectory query input is no longer a regular file: "));
}

TEST(FilesManifest, DiscoveryCounters) {
  // Allows 1 file and 2 entries. The call that goes past a limit fails, here the third entry and
  // the second file. The two counts are separate: a file is still accepted after the entry limit
  // was exceeded.
  ManifestTraversalCounter counter{1, 2};
  EXPECT_TRUE(count_manifest_entry(counter).has_value());
  EXPECT_TRUE(count_manifest_entry(counter).has_value());
  EXPECT_EQ(count_manifest_entry(counter).error().to_string(), "Dataset manifest exceeds max_entries limit of 2");
  EXPECT_TRUE(count_manifest_file(counter).has_value());
  EXPECT_EQ(count_manifest_file(counter).error().to_string(), "Dataset manifest exceeds max_files limit of 1");
}

}  // namespace files_manifest_test
}  // namespace corvane::tessaly
