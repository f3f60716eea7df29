/*
 * Decodes lists of local files into storyline documents that are handed one by one to a sink. The
 * fixture writes files, records them as query inputs and collects the text of each delivered
 * document. The cases cover delivery order for each supported format, refusal of formats that are
 * not read this way, and failures partway through a list. They also cover files that change
 * between being listed and being read, so the order of writing, listing and running matters
 * throughout.
 */
#include "corvane-tessaly/src/store/files/file_backed_decode.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "corvane-tessaly/src/formats/codecs/document_codec.h"
#include "corvane-tessaly/src/formats/storyline/storyline_json.h"
#include "corvane-tessaly/tests/support/format_fixtures.h"

namespace corvane::tessaly {
namespace {

using formats_test::read_fixture;

std::string sample(const std::string& name) {
  return formats_test::read_file_bytes(std::string(CORVANE_SOURCE_DIR) + "/samples/" + name);
}

class FileBackedDecode : public ::testing::Test {
 protected:
  // Creates the subdirectory up front because ofstream does not create missing directories.
  void SetUp() override { std::filesystem::create_directories(root_ / "sub"); }

  LocalQueryInputFile put(const std::string& relative, std::string_view bytes) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // it is listed. If it were still open, the listing could record a size that later looks like a
    // change.
    std::ofstream(root_ / relative, std::ios::binary) << bytes;
    auto file = local_query_input_file(root_ / relative, relative);
    EXPECT_TRUE(file) << file.error().to_string();
    return *file;
  }

  // Runs the decoder and keeps what reached the sink as document texts.
  Status run(SourceFormat format, const std::vector<LocalQueryInputFile>& files, std::uint64_t limit = 1 << 20) {
    // Cleared on every run, so the list shows only what this run delivered, including what came
    // before a failure.
    delivered_.clear();
    return decode_file_backed_documents(format, files, limit, [&](StorylineDocument doc) {
      delivered_.push_back(write_storyline_document_text(doc));
    });
  }

  formats_test::TestDirectory scratch_;
  // Initialised from scratch_, so it has to stay declared after it.
  std::filesystem::path root_ = scratch_.path();
  std::vector<std::string> delivered_;
};

// Derives valid storyline text from the ATIF sample, so the storyline cases need no sample file of
// their own.
std::string storyline_file() {
  auto docs = decode_document(SourceFormat::atif, sample("fix-flaky-test.atif.json"));
  EXPECT_TRUE(docs);
  return write_storyline_json(*docs);
}

TEST_F(FileBackedDecode, EachFormatDeliversInFileOrder) {
  struct Case {
    SourceFormat format;
    std::string first;
    std::string second;
  };
  std::vector<Case> cases = {
      {SourceFormat::storyline, storyline_file(), R"({"schema_version":"storyline/v1","session":"s2","agent":{"id":"a"},"turns":[]})"},
      {SourceFormat::atif, sample("fix-flaky-test.atif.json"), read_fixture("atif_with_subagents.json")},
      {SourceFormat::openai_msg, sample("session_steps.json"), read_fixture("openai_corpus_array.json")},
      {SourceFormat::actf, read_fixture("exchange2/swe-task-17.actf.json"), read_fixture("exchange2/swe-task-17.actf.json")},
      {SourceFormat::codex, sample("codex-rollout-2026-03-02-shop-api.jsonl"),
       read_fixture("exchange2/rollout-2026-03-02T10-15-00-demo.jsonl")},
      {SourceFormat::claude_code, sample("claude-code-session-calendar.jsonl"),
       read_fixture("exchange2/claude-session-demo.jsonl")},
  };
  for (const auto& c : cases) {
    const std::string id(source_format_identifier(c.format));
    // The first file's name sorts after the second's, sub/b- against a-, so a decoder that went by
    // name instead of list position would fail the comparison.
    std::vector<LocalQueryInputFile> files = {put("sub/b-" + id, c.first), put("a-" + id, c.second)};
    std::vector<std::string> expected;
    // The expected texts come from decoding each file's bytes in memory with the same relative
    // path as source, so the file-backed route must give the same documents as the direct one.
    for (const auto& [bytes, file] : {std::pair{c.first, files[0]}, std::pair{c.second, files[1]}}) {
      auto docs = decode_document(c.format, bytes, {.source_path = file.relative_path});
      ASSERT_TRUE(docs) << id << ": " << docs.error().to_string();
      for (const auto& d : *docs) expected.push_back(write_storyline_document_text(d));
    }
    ASSERT_TRUE(run(c.format, files)) << id;
    EXPECT_EQ(delivered_, expected) << id;
    EXPECT_GE(delivered_.size(), 2u) << id;
  }
}

TEST_F(FileBackedDecode, EmptyListAndUnsupportedFormats) {
  // For a supported format an empty list is a success that delivers nothing.
  for (SourceFormat f : {SourceFormat::storyline, SourceFormat::atif, SourceFormat::openai_msg, SourceFormat::actf,
                         SourceFormat::codex, SourceFormat::claude_code}) {
    EXPECT_TRUE(run(f, {})) << source_format_identifier(f);
    EXPECT_TRUE(delivered_.empty());
  }
  auto md = put("notes.md", "# not decoded\n");
  for (SourceFormat f : {SourceFormat::canonical_event, SourceFormat::storyline_lance, SourceFormat::agenticmd}) {
    // The format is checked before the files, so an unsupported one fails even with an empty list.
    for (const auto& files : {std::vector<LocalQueryInputFile>{}, std::vector<LocalQueryInputFile>{md}}) {
      auto st = run(f, files);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().to_string(),
                std::string(source_format_identifier(f)) + " is not a file-backed trajectory document format");
      EXPECT_EQ(st.error().kind(), ErrorKind::unsupported);
    }
  }
}

TEST_F(FileBackedDecode, FailuresStopAfterEarlierFilesWereDelivered) {
  const std::string good = storyline_file();
  const std::string atif = sample("fix-flaky-test.atif.json");
  const std::string actf = read_fixture("exchange2/swe-task-17.actf.json");
  // Three trailing spaces keep the JSON valid and make the file 3 bytes too long for a limit of
  // good.size(). The first file of that case is exactly at the limit and must still pass, so the
  // limit is inclusive.
  auto big_storyline = put("big.json", good + "   ");
  auto big_atif = put("big.atif.json", atif);
  struct Case {
    SourceFormat format;
    LocalQueryInputFile first;
    LocalQueryInputFile second;
    std::uint64_t limit;
    std::string message;
  };
  // In each case the first file decodes and the second fails, by bad UTF-8, size or truncated
  // JSON. The message is left empty where the text belongs to the JSON parser, and then only the
  // absence of a UTF-8 complaint is checked.
  std::vector<Case> cases = {
      {SourceFormat::storyline, put("s1.json", good), put("s2.json", "{\"a\":\"\xff\"}"), 1 << 20,
       "Storyline input is not UTF-8"},
      {SourceFormat::storyline, put("s3.json", good), big_storyline, good.size(),
       fmt::format("storyline input {} is {} bytes, exceeding max_file_bytes {}", big_storyline.path.string(),
                   good.size() + 3, good.size())},
      {SourceFormat::atif, put("a1.json", read_fixture("atif_with_subagents.json")), big_atif, atif.size() - 1,
       fmt::format("ATIF input {} is {} bytes, exceeding max_file_bytes {}", big_atif.path.string(), atif.size(),
                   atif.size() - 1)},
      {SourceFormat::openai_msg, put("o1.json", sample("session_steps.json")), put("o2.json", "{\"session_steps\": ["),
       1 << 20, ""},
      {SourceFormat::actf, put("c1.json", actf), put("c2.json", "{\"task_id\":\"\xfe\"}"), 1 << 20,
       "ACTF input is not UTF-8"},
  };
  for (const auto& c : cases) {
    const std::string id(source_format_identifier(c.format));
    // The third file holds no valid input for any of these formats. Because the error must be the
    // second file's, decoding has to stop there.
    auto st = run(c.format, {c.first, c.second, put("never-" + id, "not read")}, c.limit);
    ASSERT_FALSE(st) << id;
    if (c.message.empty()) {
      // The JSON parser's own message, not a UTF-8 one.
      EXPECT_EQ(st.error().to_string().find("UTF-8"), std::string::npos) << st.error().to_string();
    } else {
      EXPECT_EQ(st.error().message(), c.message) << st.error().to_string();
    }
    // Delivery is not rolled back: documents of the first file have already reached the sink when
    // the run fails, so a sink has to cope with a partial result.
    EXPECT_FALSE(delivered_.empty()) << id;
  }
}

TEST_F(FileBackedDecode, FileChangedAfterListing) {
  const std::string atif = sample("fix-flaky-test.atif.json");
  for (SourceFormat f : {SourceFormat::storyline, SourceFormat::atif}) {
    const std::string name = std::string(source_format_identifier(f)) + ".json";
    auto file = put(name, f == SourceFormat::atif ? atif : storyline_file());
    // Appending a newline after listing leaves the JSON valid but changes the size, so only the
    // comparison with the listed state can reject the file. Nothing is delivered from it.
    std::ofstream(root_ / name, std::ios::app) << "\n";
    auto st = run(f, {file});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().to_string(),
              "trajectory query file changed after manifest creation: " + file.path.string());
    EXPECT_TRUE(delivered_.empty());
  }
  // A listed file replaced by a directory is no longer a regular file.
  auto gone = put("gone.json", storyline_file());
  std::filesystem::remove(gone.path);
  std::filesystem::create_directories(gone.path);
  // Calls the bounded reader directly. The path exists again but as a directory, and this gets its
  // own message instead of the one for changed files.
  auto st = read_input_file_bounded(gone, 1 << 20, "storyline");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().to_string(), "trajectory query input is no longer a regular file: " + gone.path.string());
}

}  // namespace
}  // namespace corvane::tessaly
