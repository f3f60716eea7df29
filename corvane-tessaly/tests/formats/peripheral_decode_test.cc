/*
 * Feeds intact, limited and damaged input to the decoders of the peripheral formats. The first
 * test goes through the common entry point, which picks a decoder by format and applies the limits
 * on unknown fields and bytes. The second edits known inputs at random and gives every result to
 * the single decoders, asking for either a valid document or a named problem. Fixtures are read
 * from the source tree, so the tests depend on CORVANE_SOURCE_DIR.
 */
#include "corvane-tessaly/src/formats/peripheral/decode_peripheral.h"

#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "corvane-tessaly/src/agenticmd/codec.h"
#include "corvane-tessaly/src/formats/actf/actf_validate.h"
#include "corvane-tessaly/src/formats/claude_code/claude_code_session.h"
#include "corvane-tessaly/src/formats/codex/codex_rollout.h"
#include "corvane-tessaly/src/formats/storyline/validate.h"

namespace corvane::tessaly {
namespace {

// Binary mode keeps the line ends as stored. A file that can't be opened gives an empty string
// here and no failure of its own.
std::string peripheral_fixture(const std::string& name) {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/corvane-tessaly/tests/formats/fixtures/exchange2/" + name,
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(PeripheralDecode, FormatsLimitsAndPaths) {
  struct Case {
    SourceFormat format;
    std::string content;
    std::string path;
    std::uint64_t fields;
    std::uint64_t bytes;
    std::string error;  // empty: success
  };
  std::string codex = peripheral_fixture("rollout-2026-03-02T10-15-00-demo.jsonl");
  std::vector<Case> cases = {
      {SourceFormat::canonical_event, "", "x", 10, 10, "'canonical-event' is not a peripheral JSON document format"},
      {SourceFormat::codex, codex, "r.jsonl", 0, 10, "unknown field limit must be positive"},
      {SourceFormat::codex, codex, "r.jsonl", 10, 0, "unknown byte limit must be positive"},
      {SourceFormat::codex, codex, "r.jsonl", 2, UINT64_MAX, "unknown field count 3 exceeds configured limit 2"},
      {SourceFormat::codex, codex, "r.jsonl", 3, UINT64_MAX, ""},
      {SourceFormat::codex, "\n{bad\n", "r.jsonl", 3, 3, "(line 2)"},
  };
  for (const auto& c : cases) {
    auto docs = decode_peripheral_document(c.format, c.content, c.path, c.fields, c.bytes);
    if (c.error.empty()) {
      EXPECT_TRUE(docs) << docs.error().message();
    } else {
      ASSERT_FALSE(docs) << c.error;
      EXPECT_NE(docs.error().message().find(c.error), std::string::npos) << docs.error().message();
    }
  }
  // A name that isn't UTF-8 is replaced by session.jsonl, and the session is that name without its
  // extension. Empty content still yields a document.
  auto renamed = decode_peripheral_document(SourceFormat::claude_code, "", std::string("dir\\\xff.jsonl"), 1, 1);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->front().origin->document_id, "session.jsonl");
  EXPECT_EQ(renamed->front().session, "session");
  auto slashes = decode_peripheral_document(SourceFormat::codex, "", "a\\b\\rollout-1.jsonl", 1, 1);
  ASSERT_TRUE(slashes);
  EXPECT_EQ(slashes->front().origin->document_id, "a/b/rollout-1.jsonl");
}

// Mutated fixtures through every decoder: each must return (a document or an
// issue) without crashing. Fixed seed, bounded iterations.
TEST(PeripheralDecode, MutatedInputsNeverCrash) {
  std::vector<std::string> seeds = {
      peripheral_fixture("rollout-2026-03-02T10-15-00-demo.jsonl"), peripheral_fixture("claude-session-demo.jsonl"),
      peripheral_fixture("swe-task-17.actf.json"),
      *render_yaml_front_matter(json::Value(json::Object{})) +
          encode_markdown_block(MarkdownBlock{MarkdownHeader{}, "body <!-- corvane:block x"}) +
          "<!-- corvane:block:user {\"length\":4} -->\n\nabcd\n\n<!-- corvane:block -->\ntext\n"};
  // Besides JSON punctuation, these hold bytes that break UTF-8 (0xff is never valid, 0xc3 lacks
  // its second byte) and a block length far beyond the text.
  const std::string tokens[] = {"{", "}", "[", "]", "\"", "\\", "\n", ":", ",", "null", "\xff", "\xc3",
                                "<!-- corvane:block", "-->", "---\n", "\"length\":99999999999"};
  std::mt19937 rng(20260302);
  std::size_t ok = 0, failed = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string s = seeds[static_cast<std::size_t>(i) % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 8);
    // The check for empty text must come before the modulo by s.size(), since an erase or a cut at
    // position 0 can leave nothing.
    for (int e = 0; e < edits && !s.empty(); ++e) {
      std::size_t pos = rng() % s.size();
      switch (rng() % 4) {
        case 0: s.erase(pos, 1 + rng() % 16); break;
        case 1: s.insert(pos, tokens[rng() % std::size(tokens)]); break;
        case 2: s[pos] = static_cast<char>(rng() % 256); break;
        default: s = s.substr(0, pos); break;
      }
    }
    // A decoder either delivers documents that pass validation, or names
    // the problem it met.
    auto check_decoded = [&](const auto& decoded, const char* decoder) {
      if (!decoded) {
        ++failed;
        EXPECT_FALSE(decoded.error().message.empty()) << decoder << " failed without a message";
        return;
      }
      ++ok;
      for (const StorylineDocument& doc : *decoded) {
        const IssueStatus valid = validate_storyline_document(doc);
        EXPECT_TRUE(valid) << decoder << " delivered an invalid document: " << valid.error().message;
      }
    };
    auto check_parsed = [&](const auto& parsed, const char* parser) {
      if (parsed) {
        ++ok;
      } else {
        ++failed;
        EXPECT_FALSE(parsed.error().message.empty()) << parser << " failed without a message";
      }
    };
    // Each mutated text goes to all four decoders whatever seed it came from, so one iteration
    // adds four to ok and failed together.
    check_decoded(decode_codex_rollout(memory_line_source(s), "rollout-f.jsonl"), "codex");
    check_decoded(decode_claude_code_session(memory_line_source(s), "f.jsonl"), "claude code");
    check_parsed(parse_actf_document(s), "ACTF");
    check_parsed(parse_markdown_document(s), "AgenticMD");
    (void)actf_sniff(s, std::nullopt);
    (void)claude_code_sniff(s);
    // Ends the loop after the first iteration with a failed check, so one fault isn't reported
    // thousands of times.
    if (HasFailure()) break;
  }
  // The mutations keep some inputs decodable and break others.
  EXPECT_GT(ok, 0u);
  EXPECT_GT(failed, 0u);
}

}  // namespace
}  // namespace corvane::tessaly
