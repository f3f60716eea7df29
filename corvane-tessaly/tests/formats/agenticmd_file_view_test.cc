/*
 * Checks that AgenticMD session files can be appended to, updated by key and given a new preamble
 * while the rest of the bytes stay put, and that a refused write changes nothing on disk. Header
 * checks need no files, the plain append test builds a directory named after the process, and the
 * upsert tests use a fixture with a scratch directory and one document that supplies the preamble.
 * Turns are handed to the upsert one at a time, not stored in that document. Results are read back
 * as raw bytes and, where structure matters, parsed into blocks.
 */
#include "corvane-tessaly/src/agenticmd/file_view.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-tessaly/src/agenticmd/codec.h"
#include "corvane-tessaly/src/agenticmd/convert.h"
#include "corvane-tessaly/tests/support/format_fixtures.h"

namespace corvane::tessaly {
namespace {

std::string file_view_read(const std::filesystem::path& p) { return formats_test::read_file_bytes(p); }

// Parses attrs and takes the result as an object without a check, so callers must pass the text of
// a valid JSON object; "{}" gives a header with no attributes.
MarkdownBlock file_view_block(std::string type, std::string attrs, std::string body) {
  MarkdownBlock b;
  b.header.type = std::move(type);
  b.header.attributes = json::parse(attrs)->as_object();
  b.body = std::move(body);
  return b;
}

TEST(AgenticMdFileView, HeaderValidation) {
  struct Case {
    MarkdownBlock block;
    std::string message;
  };
  // An empty message marks a header that must be accepted. Both source and role are judged as the
  // speaker: an empty or spaced value is refused, but leaving both out is fine, as the last case
  // shows.
  std::vector<Case> cases = {
      {file_view_block("", "{}", ""), "block type must not be empty"},
      {file_view_block("a:b", "{}", ""), "block type must not contain ':' or newline"},
      {file_view_block("a b", "{}", ""), "invalid block type: a b"},
      {file_view_block("tool/v1.2", R"({"source":""})", ""), "block speaker must not be empty"},
      {file_view_block("text", R"({"role":"my agent"})", ""), "invalid block speaker: my agent"},
      {file_view_block("tool/v1.2", "{}", ""), ""},
  };
  for (const auto& c : cases) {
    auto v = validate_agenticmd_block_header(c.block);
    if (c.message.empty()) {
      EXPECT_TRUE(v);
    } else {
      ASSERT_FALSE(v) << c.message;
      EXPECT_EQ(v.error().message, c.message);
    }
  }
}

TEST(AgenticMdFileView, AppendRewriteAndAtomicReplace) {
  // The process id keeps parallel runs apart. The whole path is missing after the removal below,
  // so the first append has to create both levels.
  auto dir = std::filesystem::temp_directory_path() / ("agenticmd-view-" + std::to_string(::getpid())) / "sub";
  std::filesystem::remove_all(dir.parent_path());
  auto file = dir / "session.md";
  ASSERT_TRUE(append_agenticmd_block(file, file_view_block("text", R"({"source":"user"})", "first")));
  // The body holds the opening text of a block marker. It must come back as plain body text, not
  // as the start of a third block.
  ASSERT_TRUE(append_agenticmd_block(file, file_view_block("text", R"({"source":"agent"})", "second <!-- corvane:block")));
  // A refused header adds nothing: the parse below still finds two blocks.
  EXPECT_FALSE(append_agenticmd_block(file, file_view_block("a:b", "{}", "x")));
  std::string text = file_view_read(file);
  EXPECT_TRUE(text.starts_with(*render_default_preamble()));
  auto blocks = parse_markdown_blocks(text);
  ASSERT_TRUE(blocks) << input_issue_text(blocks.error());
  ASSERT_EQ(blocks->size(), 2u);
  EXPECT_EQ((*blocks)[1].block.body, "second <!-- corvane:block");

  std::string body = text.substr(*front_matter_length(text));
  StorylineDocument doc;
  doc.schema_version = "storyline/v1";
  doc.session = "s-1";
  doc.agent.id = "agent-1";
  ASSERT_TRUE(rewrite_agenticmd_preamble(file, doc));
  std::string rewritten = file_view_read(file);
  EXPECT_EQ(rewritten, *render_agenticmd_preamble(doc) + body);
  // No temporary file is left beside the target.
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);

  // Appending to an existing empty file writes the preamble first.
  auto empty = dir / "empty.md";
  std::ofstream(empty).close();
  ASSERT_TRUE(append_agenticmd_block(empty, file_view_block("text", "{}", "note")));
  EXPECT_TRUE(file_view_read(empty).starts_with("---\n"));
  std::filesystem::remove_all(dir.parent_path());
}

// Fixture for the upsert and atomic write tests. SetUp only names dir_ and does not create it, so
// a test either relies on the writer to do so or calls create_directories first.
class AgenticMdUpsert : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_.path() / "view";
    doc_.schema_version = "storyline/v1";
    doc_.session = "capture-1";
    doc_.agent.id = "agent-1";
    doc_.agent.model = "demo-model";
  }
  static StorylineTurn turn(std::int64_t id, std::string src, json::Value msg) {
    StorylineTurn t;
    t.id = id;
    t.src = std::move(src);
    t.msg = std::move(msg);
    return t;
  }
  // Counts what lies directly in dir_ without descending, so a nested directory counts as one.
  // dir_ must exist, because directory_iterator throws otherwise.
  std::size_t entries() const {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      (void)e;
      ++n;
    }
    return n;
  }

  formats_test::TestDirectory scratch_;
  std::filesystem::path dir_;
  StorylineDocument doc_;
};

TEST_F(AgenticMdUpsert, InsertThenReplaceInPlace) {
  const auto file = dir_ / "nested" / "capture-1.md";
  auto first = render_agenticmd_markdown(file, doc_, turn(1, "user", json::Value("what is 2+2?")), "call-u1");
  ASSERT_TRUE(first) << first.error().to_string();
  // The returned flag is true when an existing block was replaced and false when the block was
  // appended, as here for a new file.
  EXPECT_FALSE(*first);
  std::string created = file_view_read(file);
  EXPECT_TRUE(created.starts_with(*render_agenticmd_preamble(doc_)));

  // A streaming answer: written once partial, then replaced by the final one.
  ASSERT_FALSE(*render_agenticmd_markdown(file, doc_, turn(2, "agent", json::Value("it is")), "call-a2"));
  ASSERT_FALSE(*render_agenticmd_markdown(file, doc_, turn(3, "user", json::Value("thanks")), "call-u3"));
  const std::string before = file_view_read(file);
  // Same call id and role as the partial answer, so block 1 is replaced where it stands, between
  // the two user turns, and is not moved to the end.
  auto replaced = render_agenticmd_markdown(file, doc_, turn(2, "agent", *json::parse(R"({"answer":4})")), "call-a2");
  ASSERT_TRUE(replaced) << replaced.error().to_string();
  EXPECT_TRUE(*replaced);
  const std::string after = file_view_read(file);

  // The replaced block can change length, which shifts the offsets after it. Each text is
  // therefore parsed for its own spans, and the parts outside them are compared.
  auto old_blocks = *parse_markdown_blocks(before);
  auto new_blocks = *parse_markdown_blocks(after);
  ASSERT_EQ(new_blocks.size(), 3u);
  // Bytes before and after the replaced block are untouched.
  EXPECT_EQ(after.substr(0, new_blocks[1].span_start), before.substr(0, old_blocks[1].span_start));
  EXPECT_EQ(after.substr(new_blocks[1].span_end), before.substr(old_blocks[1].span_end));
  EXPECT_EQ(new_blocks[1].block.body, R"({"answer":4})");
  EXPECT_EQ(*new_blocks[1].block.header.attributes.find("call_id"), json::Value("call-a2"));
  EXPECT_EQ(entries(), 1u);

  // The file reads back as the document with its three turns.
  auto back = agenticmd_to_storyline(after);
  ASSERT_TRUE(back) << back.error().to_string();
  ASSERT_EQ(back->turns.size(), 3u);
  EXPECT_EQ(back->turns[1].msg, *json::parse(R"({"answer":4})"));
  EXPECT_TRUE(back->unknown_fields.sources.empty());
}

TEST_F(AgenticMdUpsert, SameCallIdOtherRoleIsAppended) {
  const auto file = dir_ / "s.md";
  ASSERT_FALSE(*render_agenticmd_markdown(file, doc_, turn(1, "user", json::Value("q")), "shared"));
  // A block matches only when both call id and role agree. The user block already holds "shared",
  // but the agent turn is a different entry, so it is appended and the flag is false.
  auto second = render_agenticmd_markdown(file, doc_, turn(2, "agent", json::Value("a")), "shared");
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(parse_markdown_blocks(file_view_read(file))->size(), 2u);
}

TEST_F(AgenticMdUpsert, RefusalsLeaveTheFileUnchanged) {
  const auto file = dir_ / "s.md";
  // Nothing is created for a blank key.
  auto blank = render_agenticmd_markdown(file, doc_, turn(1, "user", json::Value("q")), " \t");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().to_string(), "edit_key must not be empty for AgenticMD upsert");
  EXPECT_FALSE(std::filesystem::exists(file));

  ASSERT_TRUE(render_agenticmd_markdown(file, doc_, turn(1, "user", json::Value("q")), "k1"));
  const std::string before = file_view_read(file);
  struct Case {
    StorylineTurn turn;
    std::string message;
  };
  std::vector<Case> cases = {
      {turn(2, "", json::Value("x")), "invalid Storyline turn: turn id=2 src is required"},
      {turn(2, "tool", json::Value("x")), "markdown upsert block missing role field"},
  };
  for (const auto& c : cases) {
    auto r = render_agenticmd_markdown(file, doc_, c.turn, "k1");
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().to_string(), c.message);
    EXPECT_EQ(file_view_read(file), before);
  }

  // A file that is not UTF-8 is refused and kept as it is.
  const auto latin1 = dir_ / "latin1.md";
  // The byte 0xE9 is é in Latin-1. In UTF-8 it opens a three-byte sequence, and the space after it
  // cannot continue one, so the text is invalid.
  const std::string bytes = "caf\xe9 notes\n";
  std::ofstream(latin1, std::ios::binary) << bytes;
  auto refused = render_agenticmd_markdown(latin1, doc_, turn(1, "user", json::Value("q")), "k1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "markdown upsert requires UTF-8 document");
  EXPECT_EQ(file_view_read(latin1), bytes);
  EXPECT_EQ(entries(), 2u);
}

TEST_F(AgenticMdUpsert, FailedAtomicWriteKeepsTheOldFile) {
  std::filesystem::create_directories(dir_);
  const auto file = dir_ / "s.md";
  ASSERT_TRUE(write_file_atomically(file, "old"));
  // A directory where the rename must land: the commit fails.
  const auto blocked = dir_ / "blocked.md";
  // A rename cannot put a regular file over a directory. The child makes the directory non-empty
  // and shows afterwards that it was not cleared away.
  std::filesystem::create_directories(blocked / "child");
  auto failed = write_file_atomically(blocked, "new");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find(": publish "), std::string::npos) << failed.error().to_string();
  EXPECT_TRUE(std::filesystem::is_directory(blocked / "child"));
  EXPECT_EQ(file_view_read(file), "old");
  // No temporary file is left behind.
  EXPECT_EQ(entries(), 2u);
  // Under a path whose parent is a regular file, nothing can be created.
  auto no_parent = write_file_atomically(file / "x.md", "new");
  ASSERT_FALSE(no_parent);
  EXPECT_NE(no_parent.error().to_string().find(": create directory "), std::string::npos)
      << no_parent.error().to_string();
}

TEST_F(AgenticMdUpsert, PreambleRewriteKeepsBodyBytes) {
  const auto file = dir_ / "s.md";
  // The body starts right after the closing fence.
  const std::string body = "<!-- corvane:block:user {\"type\":\"text\",\"length\":2} -->\n\nhi\n\n";
  std::filesystem::create_directories(dir_);
  std::ofstream(file, std::ios::binary) << "---\nformat: corvane\n---" << body;
  doc_.notes = "renamed";
  ASSERT_TRUE(rewrite_agenticmd_preamble(file, doc_));
  const std::string text = file_view_read(file);
  EXPECT_EQ(text, *render_agenticmd_preamble(doc_) + body);
  // Cutting the body off leaves a preamble that still converts on its own, so notes can be read
  // from it with no blocks present.
  EXPECT_EQ(*agenticmd_to_storyline(text.substr(0, text.size() - body.size()))->notes, "renamed");
}

}  // namespace
}  // namespace corvane::tessaly
