/*
 * Checks how the store puts files on disk: export files, JSON record files, the CURRENT pointer
 * and annalis.manifest, plus the change tokens derived from source revisions. The file tests write
 * through the library into a temporary directory and then read the bytes back. After many of the
 * writes they also compare the sorted directory listing with an exact list, so a leftover staging
 * file fails the test. Refusals are compared by message text, which makes that wording part of
 * what is tested. NoteRecord and its JSON description serve only the record-file test.
 */
#include "corvane-tessaly/src/store/atomic_write.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "corvane-tessaly/src/store/manifest_file.h"
#include "corvane-tessaly/src/store/record_files.h"
#include "corvane-tessaly/src/store/source_revision.h"
#include "corvane-tessaly/src/store/storyline_current.h"
#include "corvane-tessaly/tests/support/temp_files.h"

namespace corvane::tessaly {

// A small record for the record-file tests.
struct NoteRecord {
  std::string name;
  std::uint64_t count = 0;
  // Lets the tests compare whole records, and vectors of them, instead of field by field.
  bool operator==(const NoteRecord&) const = default;
};

}  // namespace corvane::tessaly

// The specialization sits outside the project namespace because a template may only be specialized
// in a namespace enclosing it. It has to come before the first record-file call that uses
// NoteRecord.
template <>
struct corvane::json::Record<corvane::tessaly::NoteRecord> {
  using T = corvane::tessaly::NoteRecord;
  static constexpr std::string_view name = "NoteRecord";
  // The order here is the order in the written JSON: name, then count, as the exact text in
  // ReadListWrite expects.
  static constexpr auto fields() { return std::make_tuple(field("name", &T::name), field("count", &T::count)); }
};

namespace corvane::tessaly {
namespace atomic_write_test {

// Sorted because directory_iterator gives entries in no fixed order. Dot files are included, so a
// hidden staging file shows up in the comparisons.
std::vector<std::string> entry_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(LocalObjectAtomic, WritesReplacesAndRefuses) {
  TempDir tmp;
  // Makes relative targets such as "out.json" resolve inside the temporary directory. It is
  // declared after tmp, so it is destroyed before it.
  ScopedCurrentDir cwd(tmp.path());
  ASSERT_TRUE(write_local_object_atomic("out.json", "one", false).has_value());
  EXPECT_EQ(read_text_file(tmp.path() / "out.json"), "one");
  ASSERT_TRUE(write_local_object_atomic(tmp.path() / "out.json", "two", true).has_value());
  EXPECT_EQ(read_text_file(tmp.path() / "out.json"), "two");
  // The link points at out.json, which holds "two". Overwriting through the link's name replaces
  // the link itself, so at the end out.json still reads "two" and link.json reads "three".
  std::filesystem::create_symlink(tmp.path() / "out.json", tmp.path() / "link.json");
  ASSERT_TRUE(write_local_object_atomic("link.json", "three", true).has_value());
  std::filesystem::create_directory(tmp.path() / "dir");
  write_text_file(tmp.path() / "plain", "x");

  // Each row is a target, the overwrite flag and the expected message. The directory "dir" appears
  // with both flags: without overwrite its mere existence is the reason given, with overwrite it
  // is that it is not a file.
  const std::vector<std::tuple<std::string, bool, std::string>> refused = {
      {"/", true, "export output must name a file"},
      {"plain/x.json", true, "export output parent is not a directory"},
      {"missing/x.json", true, "canonicalize export output parent directory"},
      {"dir", true, "export output exists and is not a file"},
      {"dir", false, "export output already exists; pass --overwrite"},
      {"out.json", false, "export output already exists; pass --overwrite"},
  };
  for (const auto& [target, overwrite, message] : refused) {
    const auto got = write_local_object_atomic(target, "x", overwrite);
    ASSERT_FALSE(got.has_value()) << target;
    EXPECT_EQ(got.error().message(), message) << target;
  }
  EXPECT_EQ(read_text_file(tmp.path() / "out.json"), "two");
  EXPECT_EQ(read_text_file(tmp.path() / "link.json"), "three");
  EXPECT_EQ(entry_names(tmp.path()), (std::vector<std::string>{"dir", "link.json", "out.json", "plain"}))
      << "no staging file is left behind";
}

// Streamed bytes land whole; the producer's refusal comes back as it was
// made, with nothing left behind; a refused target never starts the producer.
TEST(LocalObjectAtomic, StreamedWritesAndRefusals) {
  TempDir tmp;
  // Hands over the text in three pieces and stops at the first write that fails. Joined, they must
  // read {"a": 1} and a newline.
  auto pieces = [](const std::function<Status(std::string_view)>& write) -> Status {
    for (std::string_view piece : {"{", "\"a\": 1", "}\n"}) CORVANE_TRY(write(piece));
    return {};
  };
  ASSERT_TRUE(write_local_object_atomic_streamed(tmp.path() / "out.json", pieces, false).has_value());
  EXPECT_EQ(read_text_file(tmp.path() / "out.json"), "{\"a\": 1}\n");

  const Error too_big(ErrorKind::resource_exhausted, "encoded export exceeds max_output_bytes limit of 3");
  auto refused = write_local_object_atomic_streamed(
      tmp.path() / "new.json",
      [&](const std::function<Status(std::string_view)>& write) -> Status {
        // One piece is accepted before the refusal, so the failure comes when output has already
        // begun and new.json must still not appear.
        CORVANE_TRY(write("abc"));
        return fail(too_big);
      },
      false);
  ASSERT_FALSE(refused.has_value());
  // The full text is compared, not just the message, so context added on the way out would fail
  // here.
  EXPECT_EQ(refused.error().to_string(), too_big.to_string());
  EXPECT_EQ(refused.error().kind(), ErrorKind::resource_exhausted);

  bool started = false;
  auto exists = write_local_object_atomic_streamed(
      tmp.path() / "out.json",
      [&](const std::function<Status(std::string_view)>&) -> Status {
        started = true;
        return {};
      },
      false);
  ASSERT_FALSE(exists.has_value());
  EXPECT_EQ(exists.error().message(), "export output already exists; pass --overwrite");
  EXPECT_FALSE(started);
  // Covers both refusals at once: new.json never appeared and the existing out.json gained no
  // neighbour.
  EXPECT_EQ(entry_names(tmp.path()), (std::vector<std::string>{"out.json"}));
}

// Eight threads race to create one target without overwrite. Exactly one may succeed, and the
// other seven must get the ordinary "already exists" refusal.
TEST(LocalObjectAtomic, ConcurrentExclusiveWritesPublishOnce) {
  TempDir tmp;
  constexpr int kWriters = 8;
  std::atomic<int> winners{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      // Writer i fills 4096 bytes with its own letter, 'a' to 'h', so content mixed from two
      // writers can be told from a whole write.
      const auto got = write_local_object_atomic(tmp.path() / "target", std::string(4096, static_cast<char>('a' + i)), false);
      if (got) {
        ++winners;
      } else if (got.error().message() == "export output already exists; pass --overwrite") {
        // A failure with another message is counted in neither total, so it makes the sums below
        // come out wrong instead of passing unnoticed.
        ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(refused.load(), kWriters - 1);
  const std::string content = read_text_file(tmp.path() / "target");
  ASSERT_EQ(content.size(), 4096u);
  // All 4096 bytes equal the first one, so the file came from a single writer, whichever won.
  EXPECT_EQ(std::count(content.begin(), content.end(), content[0]), 4096);
  EXPECT_EQ(entry_names(tmp.path()), std::vector<std::string>{"target"});
}

TEST(RecordFiles, ReadListWrite) {
  TempDir tmp;
  const auto dir = tmp.path() / "records";
  const auto path = dir / "r.json";
  // A missing file is a successful read of nothing: the outer result holds a value and the
  // optional inside it is empty. The records directory does not exist yet either; the first write
  // makes it.
  auto absent = read_json_record_file<NoteRecord>(path, "Note");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());

  ASSERT_TRUE(write_json_record_file(path, "Note", NoteRecord{"a", 1}).has_value());
  EXPECT_EQ(read_text_file(path), "{\n  \"name\": \"a\",\n  \"count\": 1\n}");
  EXPECT_EQ(**read_json_record_file<NoteRecord>(path, "Note"), (NoteRecord{"a", 1}));
  EXPECT_EQ(record_file_staging_prefix(path), ".r.json.");

  // Three near misses of the ".json" ending: other letter case, a further extension, and a
  // staging-style name. Their content cannot be decoded, so the listing below succeeds only if it
  // skips them by name.
  for (const char* ignored : {"a.JSON", "a.json.tmp", ".a.json.99.tmp"}) write_text_file(dir / ignored, "garbage");
  ASSERT_TRUE(write_json_record_file(dir / "s.json", "Note", NoteRecord{"b", 2}).has_value());
  auto listed = list_json_record_files<NoteRecord>(dir, "Note");
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  // Sorted by name first, so the comparison does not depend on the order of the listing.
  std::sort(listed->begin(), listed->end(), [](const auto& x, const auto& y) { return x.name < y.name; });
  EXPECT_EQ(*listed, (std::vector<NoteRecord>{{"a", 1}, {"b", 2}}));

  write_text_file(dir / "bad.json", "{not json");
  const auto bad = read_json_record_file<NoteRecord>(dir / "bad.json", "Note");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "decode Note record " + (dir / "bad.json").native());
  // One undecodable record fails the whole listing; it is not dropped from the result. A missing
  // directory is an error too, unlike a missing record file.
  EXPECT_FALSE(list_json_record_files<NoteRecord>(dir, "Note").has_value());
  EXPECT_FALSE(list_json_record_files<NoteRecord>(tmp.path() / "missing", "Note").has_value());
  // A bare file name has an empty parent path, so there is no directory to stage in.
  EXPECT_EQ(write_json_record_file("r.json", "Note", NoteRecord{}).error().message(), "Note path has no parent");
}

TEST(StorylineCurrent, ReplacesDurablyLeavingNoStagingFile) {
  TempDir tmp;
  const auto current = tmp.path() / "store/CURRENT";

  // The store directory is not made beforehand, so the first write has to create it. The second
  // replaces the content.
  ASSERT_TRUE(write_storyline_current_local(current, "gen-1").has_value());
  ASSERT_TRUE(write_storyline_current_local(current, "gen-2").has_value());
  EXPECT_EQ(read_text_file(current), "gen-2");
  EXPECT_EQ(entry_names(tmp.path() / "store"), std::vector<std::string>{"CURRENT"});

  // For "/" std::filesystem gives "/" itself as the parent, not an empty path, yet the write must
  // still refuse it as having none.
  EXPECT_EQ(write_storyline_current_local("/", "x").error().message(), "Storyline CURRENT path has no parent");
  // A directory in the way of the rename: the write fails and CURRENT of the
  // other store keeps its content.
  std::filesystem::create_directories(tmp.path() / "blocked/CURRENT/inner");
  const auto blocked = write_storyline_current_local(tmp.path() / "blocked/CURRENT", "x");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message(), "publish Storyline CURRENT " + (tmp.path() / "blocked/CURRENT").native());
  // The cause of the failed rename is kept as a detail that callers can test, apart from the
  // message. The listing below shows that the staging file was removed after the failure.
  EXPECT_EQ(blocked.error().detail(), Detail::is_a_directory);
  EXPECT_EQ(entry_names(tmp.path() / "blocked"), std::vector<std::string>{"CURRENT"});
  EXPECT_EQ(read_text_file(current), "gen-2");
}

// The smallest manifest that passes validation, as ValidationRules confirms. Tests change a field
// or two of it to break one rule at a time.
AnnalisManifest branch_manifest() {
  AnnalisManifest m;
  m.schema_version = 1;
  m.kind = ManifestKind::branch;
  return m;
}

TEST(ManifestFile, StrictAndLenientReads) {
  TempDir tmp;
  auto absent = read_annalis_manifest(tmp.path());
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
  // Puts a directory where the manifest file belongs. Both reads treat that as no manifest; the
  // strict one does not report an error.
  std::filesystem::create_directories(tmp.path() / "d/annalis.manifest");
  EXPECT_FALSE(read_annalis_manifest(tmp.path() / "d")->has_value());
  EXPECT_FALSE(read_annalis_manifest_lenient(tmp.path() / "d").has_value());

  // Text that does not parse separates the two reads: the strict one fails and names the path, the
  // lenient one just yields nothing.
  write_text_file(tmp.path() / "bad/annalis.manifest", "schema_version = = 1");
  const auto bad = read_annalis_manifest(tmp.path() / "bad");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "parse annalis.manifest " + (tmp.path() / "bad/annalis.manifest").native());
  EXPECT_FALSE(read_annalis_manifest_lenient(tmp.path() / "bad").has_value());

  // This one parses, so the refusal comes from the version check and not from the parser.
  write_text_file(tmp.path() / "v2/annalis.manifest", "schema_version = 2\nkind = \"branch\"\n");
  EXPECT_EQ(read_annalis_manifest(tmp.path() / "v2").error().message(),
            "unsupported annalis.manifest schema_version 2; expected 1");
}

TEST(ManifestFile, ValidationRules) {
  AnnalisManifest leaf = branch_manifest();
  leaf.kind = ManifestKind::leaf;
  EXPECT_EQ(validate_annalis_manifest(leaf).error().message(), "leaf annalis.manifest requires format");
  // An empty format is told apart from an unset one, and each has its own message.
  leaf.format = "";
  EXPECT_EQ(validate_annalis_manifest(leaf).error().message(), "leaf annalis.manifest format must not be empty");
  AnnalisManifest branch = branch_manifest();
  branch.format = "storyline/v1";
  EXPECT_EQ(validate_annalis_manifest(branch).error().message(), "branch annalis.manifest must not set format");
  branch = branch_manifest();
  branch.stats = ManifestStats{};
  EXPECT_EQ(validate_annalis_manifest(branch).error().message(), "annalis.manifest stats require [identity].fingerprint");
  // The stats set above stay in place. With an identity now present, the empty fingerprint is the
  // only rule still broken.
  branch.identity = ManifestIdentity{""};
  EXPECT_EQ(validate_annalis_manifest(branch).error().message(), "annalis.manifest fingerprint must not be empty");
  EXPECT_TRUE(validate_annalis_manifest(branch_manifest()).has_value());
}

TEST(ManifestFile, AtomicWriteAndCompactJsonlManifest) {
  TempDir tmp;
  const auto dir = tmp.path() / "new/source";
  ASSERT_TRUE(write_annalis_manifest_atomic(dir, branch_manifest()).has_value());
  EXPECT_EQ(**read_annalis_manifest(dir), branch_manifest());

  // Replaces the branch manifest just written. Version 7 becomes the fingerprint
  // "lance:version:7", and 120 the record count.
  ASSERT_TRUE(write_compact_jsonl_manifest(dir, 7, 120).has_value());
  const AnnalisManifest written = **read_annalis_manifest(dir);
  EXPECT_EQ(written.format, std::optional<std::string>("compact-jsonl/v1"));
  EXPECT_EQ(written.identity->fingerprint, "lance:version:7");
  EXPECT_EQ(written.stats->record_count, 120u);
  EXPECT_EQ(written.stats->failed_count, 0u);
  EXPECT_TRUE(compact_jsonl_manifest_is_current(written, 7));
  // The manifest counts as current only for the version in its fingerprint, so 8 makes it stale.
  // The plain branch manifest has no fingerprint and is not current for 7 either.
  EXPECT_FALSE(compact_jsonl_manifest_is_current(written, 8));
  EXPECT_FALSE(compact_jsonl_manifest_is_current(branch_manifest(), 7));
  EXPECT_EQ(entry_names(dir), std::vector<std::string>{"annalis.manifest"});

  AnnalisManifest invalid = branch_manifest();
  invalid.schema_version = 3;
  EXPECT_FALSE(write_annalis_manifest_atomic(dir, invalid).has_value());
  EXPECT_EQ(**read_annalis_manifest(dir), written) << "a refused write leaves the old manifest";
}

TEST(SourceRevision, ChangeTokens) {
  EXPECT_EQ(storyline_generation_token(5), "storyline:generation:5");
  EXPECT_EQ(lance_version_token(7), "lance:version:7");
  EXPECT_EQ(source_change_token_string(std::nullopt), std::nullopt);
  // An object revision uses the most exact mark it has: the version id, else the etag, else size,
  // time and path joined as "object:42:t:a/b.json". For the events revision only the last number,
  // 9, reaches the token.
  const std::vector<std::pair<CatalogSourceRevision, std::string>> cases = {
      {StorylineSourceRevision{"storyline:generation:3"}, "storyline:generation:3"},
      {LocalFileSourceRevision{"fp"}, "fp"},
      {EventsSourceRevision{1, 2, 9}, "manifest-revision:9"},
      {ObjectSourceRevision{"abc", "\"e\"", 42, "t", "a/b.json"}, "version:abc"},
      {ObjectSourceRevision{std::nullopt, "\"e\"", 42, "t", "a/b.json"}, "etag:\"e\""},
      {ObjectSourceRevision{std::nullopt, std::nullopt, 42, "t", "a/b.json"}, "object:42:t:a/b.json"},
  };
  for (const auto& [revision, token] : cases) EXPECT_EQ(source_change_token_string(revision), token);
}

}  // namespace atomic_write_test
}  // namespace corvane::tessaly
