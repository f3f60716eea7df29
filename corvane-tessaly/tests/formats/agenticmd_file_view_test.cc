#include "corvane-tessaly/src/agenticmd/file_view.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-tessaly/src/agenticmd/codec.h"
#include "corvane-tessaly/src/agenticmd/convert.h"

namespace corvane::tessaly {
namespace {

std::string file_view_read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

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
  auto dir = std::filesystem::temp_directory_path() / ("agenticmd-view-" + std::to_string(::getpid())) / "sub";
  std::filesystem::remove_all(dir.parent_path());
  auto file = dir / "session.md";
  ASSERT_TRUE(append_agenticmd_block(file, file_view_block("text", R"({"source":"user"})", "first")));
  ASSERT_TRUE(append_agenticmd_block(file, file_view_block("text", R"({"source":"agent"})", "second <!-- corvane:block")));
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

}  // namespace
}  // namespace corvane::tessaly
