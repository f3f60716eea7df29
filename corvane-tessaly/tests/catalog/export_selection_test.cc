// The exact path of export over real files: a lone trajectory file copied
// unchanged with its document count, and the refusals that guard it (a file
// touched after the snapshot, duplicate identities, bytes that are not
// UTF-8), plus the encoding of documents into one exchange document, whole
// or streamed.
#include <chrono>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "corvane-tessaly/src/formats/codecs/document_codec.h"
#include "corvane-tessaly/src/formats/storyline/storyline_json.h"
#include "corvane-tessaly/src/store/catalog/export/export_selection.h"
#include "corvane-tessaly/tests/support/format_fixtures.h"
#include "corvane-tessaly/tests/support/temp_files.h"

namespace corvane::tessaly {
namespace export_selection_tests {

namespace fs = std::filesystem;

// Tests exact export of a single file, the document count behind it, and the encoding of documents
// as one text or as a stream. try_exact_export has three outcomes that the tests keep apart: the
// file's bytes, an empty optional when it declines, and an error when it refuses. It compares the
// file with a snapshot, so a test takes the snapshot first and changes the file afterwards. The
// counting test reads files without a snapshot, and the encoding tests work on documents in
// memory, with the whole encoding as the reference for the streamed one.
std::string export_file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Uses EXPECT because gtest's fatal assertions cannot be used in a function that returns a value.
// A failed build gives a null pointer, which callers must check before they dereference it.
std::shared_ptr<const CatalogSnapshot> export_snapshot(const fs::path& root) {
  auto mount = dataset_mount_new("dataset", root.string());
  EXPECT_TRUE(mount.has_value());
  CatalogSnapshotOptions options;
  options.error_policy = CatalogErrorPolicy::report;
  auto snapshot = build_catalog_snapshot({*mount}, std::string("dataset"), options);
  EXPECT_TRUE(snapshot.has_value()) << snapshot.error().to_string();
  return snapshot ? *snapshot : nullptr;
}

// Gives every test its own directory with one copied sample, so a test may change the file without
// affecting the others. original_ is read from the copy before the test body runs.
class ExportSelection : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(fs::path(CORVANE_SOURCE_DIR) / "samples" / "fix-flaky-test.atif.json", dir_.path() / "run.atif.json");
    original_ = export_file_text(dir_.path() / "run.atif.json");
  }
  TempDir dir_;
  std::string original_;
};

TEST_F(ExportSelection, LoneFileIsCopiedWithItsDocumentCount) {
  auto snapshot = export_snapshot(dir_.path());
  ASSERT_TRUE(snapshot);
  auto exact = try_exact_export({}, SourceFormat::atif, *snapshot, dir_.path());
  ASSERT_TRUE(exact.has_value()) << exact.error().to_string();
  ASSERT_TRUE(exact->has_value());
  EXPECT_EQ((*exact)->bytes, original_);
  // The single file holds two trajectories, so the count comes from its content and not from the
  // number of files.
  EXPECT_EQ((*exact)->trajectory_count, 2u);
  EXPECT_TRUE((*exact)->exact);
  // Another format, or another Source named, declines.
  auto other = try_exact_export({}, SourceFormat::storyline, *snapshot, dir_.path());
  // Declining is a success that holds an empty optional, so the outer result and the inner one are
  // checked separately.
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->has_value());
  ExportRequest named;
  named.source = "elsewhere.json";
  auto elsewhere = try_exact_export(named, SourceFormat::atif, *snapshot, dir_.path());
  ASSERT_TRUE(elsewhere.has_value());
  EXPECT_FALSE(elsewhere->has_value());
}

TEST_F(ExportSelection, FileTouchedAfterTheSnapshotIsRefused) {
  auto snapshot = export_snapshot(dir_.path());
  ASSERT_TRUE(snapshot);
  // Same bytes, later modification time.
  const fs::path file = dir_.path() / "run.atif.json";
  // Moves the file's own time by a full five seconds, so the change shows even where timestamps
  // are coarse. Size and content stay equal, which leaves the time as the only sign of a change.
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
  auto touched = try_exact_export({}, SourceFormat::atif, *snapshot, dir_.path());
  ASSERT_FALSE(touched.has_value());
  EXPECT_EQ(touched.error().message(), "export Source changed after the Snapshot was created");
  // Grown by one byte.
  auto later = export_snapshot(dir_.path());
  // The new snapshot already knows the shifted time, so it is this append that must be noticed.
  // The temporary stream closes at the end of the statement, which puts the byte on disk before
  // the export looks.
  std::ofstream(file, std::ios::app) << "\n";
  auto grown = try_exact_export({}, SourceFormat::atif, *later, dir_.path());
  ASSERT_FALSE(grown.has_value());
  EXPECT_EQ(grown.error().message(), "export Source changed after the Snapshot was created");
}

TEST_F(ExportSelection, LimitsAndContentChecksComeFirst) {
  auto snapshot = export_snapshot(dir_.path());
  ExportRequest at_limit;
  // The limit is inclusive: a file of N bytes passes with a limit of N and fails with N - 1.
  at_limit.max_output_bytes = original_.size();
  auto fits = try_exact_export(at_limit, SourceFormat::atif, *snapshot, dir_.path());
  ASSERT_TRUE(fits.has_value() && fits->has_value());
  ExportRequest below;
  below.max_output_bytes = original_.size() - 1;
  // Storyline is not this file's format, and without a limit the call would merely decline.
  // Getting the limit error shows that size is checked before format.
  auto over = try_exact_export(below, SourceFormat::storyline, *snapshot, dir_.path());
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), ErrorKind::resource_exhausted);
  EXPECT_EQ(over.error().message(), fmt::format("exact export exceeds max_output_bytes limit of {}", original_.size() - 1));

  TempDir binary;
  // JSON in shape, but the bytes 0xFF and 0xFE cannot occur in UTF-8.
  std::ofstream(binary.path() / "bad.atif.json", std::ios::binary) << std::string("{\"x\":\"\xff\xfe\"}");
  auto bad_snapshot = export_snapshot(binary.path());
  auto bad = try_exact_export({}, SourceFormat::atif, *bad_snapshot, binary.path());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "exact export Source must be UTF-8");
}

TEST(ExportSelectionFiles, DuplicateIdentitiesAreRefused) {
  TempDir dir;
  StorylineDocument a;
  a.session = "s1";
  a.trajectory = "same";
  a.agent.id = "agent";
  a.agent.name = "A";
  StorylineDocument b = a;
  // Only the session differs, and that is not enough to tell the two documents apart: they still
  // share a document_id until the trajectory changes below.
  b.session = "s2";
  std::ofstream(dir.path() / "two.storyline.json") << write_storyline_json({a, b});
  auto counted = count_source_file_documents(dir.path() / "two.storyline.json", SourceFormat::storyline);
  ASSERT_FALSE(counted.has_value());
  EXPECT_EQ(counted.error().kind(), ErrorKind::invalid_request);
  EXPECT_EQ(counted.error().message(), "import contains duplicate document_id");
  b.trajectory = "other";
  // Replaces the earlier content, and the temporary stream is closed before the count reads the
  // file.
  std::ofstream(dir.path() / "two.storyline.json", std::ios::trunc) << write_storyline_json({a, b});
  auto ok = count_source_file_documents(dir.path() / "two.storyline.json", SourceFormat::storyline);
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(*ok, 2u);
}

TEST(ExportSelectionEncoding, PrettyDocumentsAndDecodeOnlyFormats) {
  StorylineDocument doc;
  doc.session = "s1";
  doc.agent.id = "agent";
  doc.agent.name = "A";
  auto text = encode_export_document(SourceFormat::storyline, {doc});
  ASSERT_TRUE(text.has_value()) << text.error().to_string();
  // Pretty output means a final newline and lines indented by at least two spaces.
  EXPECT_TRUE(text->ends_with("\n"));
  EXPECT_NE(text->find("\n  "), std::string::npos);
  // Codex input can be decoded, as the corpus test below does, but encoding to it is an error and
  // not an empty text.
  auto codex = encode_export_document(SourceFormat::codex, {doc});
  ASSERT_FALSE(codex.has_value());
  EXPECT_EQ(codex.error().message(), "codex is decode-only and cannot be exported");
}

// Passes only the file name as the source path, without the fixture's directory. A failed decode
// returns an empty vector, which the check at the top of the case loop catches.
std::vector<StorylineDocument> decoded_fixture(SourceFormat format, const std::string& name) {
  DocumentDecodeOptions options;
  options.source_path = fs::path(name).filename().string();
  auto docs = decode_document(format, formats_test::read_fixture(name), options);
  EXPECT_TRUE(docs.has_value()) << name << ": " << docs.error().to_string();
  return docs ? std::move(*docs) : std::vector<StorylineDocument>{};
}

// The streamed OpenAI Messages corpus is, byte for byte, the whole document
// pretty-printed, and is refused where the whole one is.
TEST(ExportSelectionEncoding, StreamedOpenAiCorpusEqualsTheWholeDocument) {
  auto claude = decoded_fixture(SourceFormat::claude_code, "sessions/claude-main.jsonl");
  auto agent = decoded_fixture(SourceFormat::claude_code, "sessions/claude-agent.jsonl");
  claude.insert(claude.end(), agent.begin(), agent.end());
  StorylineDocument empty;
  empty.session = "quiet";
  empty.agent.id = "agent";
  // Copied while `empty` has no turns, then given a lone user question with no reply, which the
  // corpus cannot hold.
  StorylineDocument unanswered = empty;
  unanswered.session = "unanswered";
  StorylineTurn question;
  question.id = 1;
  question.src = "user";
  question.msg = json::Value("hello?");
  unanswered.turns.push_back(question);
  struct Case {
    const char* name;
    std::vector<StorylineDocument> docs;
  };
  const std::vector<Case> cases = {
      {"claude session with subagent", claude},
      {"codex rollout", decoded_fixture(SourceFormat::codex, "sessions/rollout-edge.jsonl")},
      {"corpus with its own fields (array)", decoded_fixture(SourceFormat::openai_msg, "openai_corpus_array.json")},
      {"corpus with its own fields (object)", decoded_fixture(SourceFormat::openai_msg, "openai_corpus_object.json")},
      {"no rows", {empty}},
      {"a session before one the corpus cannot hold", {claude.front(), unanswered}},
  };
  // Each case is encoded both ways from the same documents, and the two must agree on the text or
  // on the error. The last case puts a good session first, so the refusal is caused by a later
  // document.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.docs.empty());
    auto whole = encode_export_document(SourceFormat::openai_msg, c.docs);
    std::string streamed;
    std::size_t pieces = 0;
    auto status = stream_export_document(SourceFormat::openai_msg, c.docs, [&](std::string_view text) -> Status {
      streamed += text;
      ++pieces;
      return {};
    });
    // If the two disagree, exactly one of them holds an error, and the message prints that one.
    ASSERT_EQ(status.has_value(), whole.has_value())
        << (whole ? status.error().to_string() : whole.error().to_string());
    if (!whole) {
      // For a refused corpus only the errors are compared; text the sink may have received before
      // the refusal is not looked at.
      EXPECT_EQ(status.error().to_string(), whole.error().to_string());
      continue;
    }
    EXPECT_EQ(streamed, *whole);
    // Equal text alone would also pass if everything arrived in one call, so this requires at
    // least three pieces, even for the corpus without rows.
    EXPECT_GT(pieces, 2u);
  }
  // A sink's refusal ends the stream with that refusal.
  auto refused = stream_export_document(SourceFormat::openai_msg, claude,
                                        [](std::string_view) -> Status { return fail("disk full"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "disk full");
  // This sink accepts everything, so the error can only come from the format.
  auto atif = stream_export_document(SourceFormat::atif, claude, [](std::string_view) -> Status { return {}; });
  ASSERT_FALSE(atif);
  EXPECT_EQ(atif.error().message(), "atif export is not streamed");
}

}  // namespace export_selection_tests
}  // namespace corvane::tessaly
