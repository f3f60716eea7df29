/*
 * Checks how a session identity becomes a Markdown file name and how an existing file is found for
 * it. Short identities are trimmed and escaped, long ones are cut and given a hash suffix that is
 * compared with the output of an external program, and lookup runs on real files in a temporary
 * directory.
 */
#include "corvane-tessaly/src/agenticmd/layout.h"

#include <cstdio>
#include <fstream>

#include <unistd.h>

#include <gtest/gtest.h>

namespace corvane::tessaly {
namespace {

// The BLAKE3 hex digest from the system's b3sum program.
std::string layout_b3sum_hex(const std::string& data) {
  auto path = std::filesystem::temp_directory_path() / ("agenticmd-b3-" + std::to_string(::getpid()));
  {
    // The inner scope closes the stream, so the bytes are written out before b3sum opens the path.
    std::ofstream out(path, std::ios::binary);
    out << data;
  }
  std::string cmd = "/usr/bin/b3sum --no-names " + path.string();
  FILE* p = ::popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  char buf[128] = {};
  std::string hex = std::fgets(buf, sizeof buf, p) ? std::string(buf) : std::string();
  ::pclose(p);
  std::filesystem::remove(path);
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == ' ')) hex.pop_back();
  return hex;
}

TEST(AgenticMdLayout, StemEscapesAndLimits) {
  struct StemCase {
    std::string identity;
    std::string stem;
  };
  // Surrounding blanks are trimmed, then a byte that needs escaping becomes ~ and two hex digits;
  // é is C3 A9 in UTF-8, so it gives two escapes. The tilde is escaped too, so a literal one
  // cannot pass for an escape.
  std::vector<StemCase> cases = {
      {"", "session"},         {"  \t ", "session"},          {"a b", "a~20b"},
      {"x/y~z", "x~2Fy~7Ez"},  {"é", "~C3~A9"},              {"  sess-1.v_2 ", "sess-1.v_2"},
      {std::string(128, 'a'), std::string(128, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(agenticmd_file_stem(c.identity), c.stem) << c.identity;
  EXPECT_EQ(agenticmd_file_name(""), "session.md");
}

TEST(AgenticMdLayout, LongIdentitiesHashWithBlake3) {
  std::string long_a = std::string(129, 'a');
  std::string stem = agenticmd_file_stem("  " + long_a + " ");
  // The hash covers the trimmed identity. The parts add up to 110 + 2 + 16 = 128 bytes.
  EXPECT_EQ(stem, std::string(110, 'a') + "~h" + layout_b3sum_hex(long_a).substr(0, 16));
  // An escape that would cross the 110-byte budget is left out whole.
  std::string spaced = std::string(109, 'b') + " tail" + std::string(30, 'c');
  // 109 letters leave one byte of budget, while the space needs three as ~20.
  std::string s2 = agenticmd_file_stem(spaced);
  EXPECT_EQ(s2, std::string(109, 'b') + "~h" + layout_b3sum_hex(spaced).substr(0, 16));
  std::string other = std::string(109, 'b') + " tail" + std::string(31, 'c');
  EXPECT_NE(agenticmd_file_stem(other), s2);
  EXPECT_LE(s2.size(), 128u);
}

TEST(AgenticMdLayout, LookupPrefersCanonicalThenLegacyThenRunDirectory) {
  auto root = std::filesystem::temp_directory_path() / ("agenticmd-layout-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  auto dir = root / "run-42";
  std::filesystem::create_directories(dir);
  auto touch = [](const std::filesystem::path& p) { std::ofstream(p) << "x"; };
  EXPECT_EQ(markdown_path_for_identity(dir, "my session"), dir / "my~20session.md");
  // Files are added from the weakest candidate to the strongest, so each lookup shows the new one
  // taking over. The identity agent-7 gets no run directory fallback.
  touch(dir / "run-42.md");
  EXPECT_EQ(find_existing_markdown_path(dir, "my session"), dir / "run-42.md");
  EXPECT_FALSE(find_existing_markdown_path(dir, "agent-7"));
  touch(dir / "my_session.md");
  EXPECT_EQ(find_existing_markdown_path(dir, "my session"), dir / "my_session.md");
  touch(dir / "my~20session.md");
  EXPECT_EQ(find_existing_markdown_path(dir, " my session"), dir / "my~20session.md");
  touch(dir / "agent_x.md");
  EXPECT_TRUE(is_agent_identity("agent-x_1"));
  EXPECT_FALSE(is_agent_identity("agent-"));
  EXPECT_FALSE(is_agent_identity("agent-a b"));
  // One underscore per character, not per byte: é counts once.
  EXPECT_EQ(agenticmd_legacy_stem("a é/b"), "a___b");
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace corvane::tessaly
