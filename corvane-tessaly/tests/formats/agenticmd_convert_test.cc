/*
 * Tests the conversion between Storyline documents and AgenticMD text in both directions. Writing
 * puts the document's metadata into the front matter under a storyline key and turns each turn
 * into one block; reading needs both parts to rebuild the document. Round trips compare the
 * written Storyline text of the two documents. Further tests look at single blocks, at keys added
 * to the Markdown by hand, and at input that either direction must refuse. A sample session with
 * tool calls, a JSON message, a null message and unknown fields serves as the common input.
 */
#include "corvane-tessaly/src/agenticmd/convert.h"

#include <gtest/gtest.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-tessaly/src/agenticmd/codec.h"
#include "corvane-tessaly/src/formats/codecs/document_codec.h"
#include "corvane-tessaly/src/agenticmd/block_turn.h"
#include "corvane-tessaly/src/formats/storyline/storyline_json.h"
#include "corvane-tessaly/src/formats/unknown_fields.h"
#include "corvane-tessaly/tests/support/format_fixtures.h"

namespace corvane::tessaly {
namespace {

// A coding session: a user request, an agent turn with reasoning and a tool
// call with its result, a tool observation whose message is JSON, a null
// message, and unknown fields that an ATIF import kept.
constexpr std::string_view kSession = R"({
  "schema_version": "storyline/v1",
  "origin": {"format": "atif", "schema_version": "ATIF-v1.7", "document_id": "d-17"},
  "trajectory": "fix-flaky-test", "session": "demo-session-0417",
  "agent": {"id": "repo-agent", "name": "Repo Agent", "model": "demo-model-large", "tools": [{"name": "run_shell"}]},
  "notes": "fixes a flaky test",
  "task": {"result": {"status": "done", "score": 1, "grader": "ci"}},
  "prompt": {"system": "You are careful.", "user": "Fix tests/test_cache.py"},
  "started_at": "2026-04-17T08:30:00Z", "finished_at": "2026-04-17T08:41:12.5Z",
  "final_metrics": {"total_prompt_tokens": 1200, "cost_usd": 0.25},
  "unknown_fields": {"sources": {"atif": {"source_document_id": "abc", "fields": {"/steps/2/vendor": {"k": [1, 2]}}}}},
  "unknown_key_counts": {"atif": {"/steps/*/vendor": 1}},
  "turns": [
    {"id": 1, "ts": "2026-04-17T08:30:02Z", "src": "user", "msg": "tests/test_cache.py::test_expiry fails now and then"},
    {"id": 2, "ts": "2026-04-17T08:30:09.412Z", "src": "agent", "msg": "Running it in a loop.\n\n```sh\npytest -x\n```\n",
     "reason": "A time-dependent test.", "model": "demo-model-large", "latency_ms": 812,
     "tool_calls": [{"tcid": "call-1", "fn": "run_shell", "args": {"cmd": "pytest -x --count=50"},
                     "result": {"exit_code": 1, "stdout": "1 failed, 49 passed"}, "duration_ms": 5400,
                     "response": {"status": "error", "exit_code": 1}}]},
    {"id": 3, "src": "system", "kind": "observation", "msg": {"tool_call_id": "call-1", "lines": ["F", "."], "ok": false}},
    {"id": 4, "src": "agent", "msg": null, "extra": {"note": "<!-- corvane:block:agent {} -->"}}
  ]})";

StorylineDocument session_document() {
  auto doc = read_storyline_document(kSession);
  EXPECT_TRUE(doc) << doc.error().to_string();
  return *doc;
}

// The whole document as AgenticMD: its preamble, then one block per turn.
std::string render_whole(const StorylineDocument& doc) {
  // The preamble has to come first, since front matter is read from the start of the text and the
  // document's metadata lives there. If rendering it fails, the expectation is recorded and the
  // blocks follow an empty string, so the caller still gets a result.
  auto text = render_agenticmd_preamble(doc);
  EXPECT_TRUE(text) << text.error().to_string();
  std::string out = text.value_or("");
  for (const auto& turn : doc.turns) {
    // No call id is passed, so the blocks carry no call_id attribute.
    auto block = storyline_turn_to_agenticmd_block(turn, std::nullopt);
    EXPECT_TRUE(block);
    out += encode_markdown_block(*block);
  }
  return out;
}

TEST(AgenticMdConvert, SessionRoundTripsThroughMarkdown) {
  StorylineDocument doc = session_document();
  std::string markdown = render_whole(doc);
  // Turns are stored only as blocks. The search can cover the whole text because nothing in the
  // session's own values contains this word.
  EXPECT_EQ(markdown.find("turns"), std::string::npos);
  auto back = agenticmd_to_storyline(markdown);
  ASSERT_TRUE(back) << back.error().to_string();
  // The last turn makes this harder than it looks: its message is null, and its extra note
  // contains a full marker with a closing arrow, which must not be taken for the start or end of a
  // block.
  EXPECT_EQ(write_storyline_document_text(*back), write_storyline_document_text(doc));
}

TEST(AgenticMdConvert, ScalarLookalikeTextsStayTexts) {
  StorylineDocument doc = session_document();
  // Each of these strings would change if it were written to YAML without quotes: 0042 would be
  // read as 42, 1e3 as a number, ~ and null as null.
  doc.session = "0042";
  doc.notes = "true";
  doc.trajectory = "null";
  doc.agent.name = "1e3";
  doc.agent.ver = "~";
  // The line break, the colon and the hash sign all have a meaning in YAML, and U+0085 below is a
  // control character that can be taken for a line break.
  doc.run = "line one\nline: two # not a comment";
  doc.attempt_id = "caf\u00e9 \u0085 \u4e2d";
  auto back = agenticmd_to_storyline(render_whole(doc));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(write_storyline_document_text(*back), write_storyline_document_text(doc));
}

TEST(AgenticMdConvert, SampleTrajectoriesRoundTrip) {
  for (const char* name : {"fix-flaky-test.atif.json", "claude-code-session-calendar.jsonl",
                           "codex-rollout-2026-03-02-shop-api.jsonl", "session_steps.json"}) {
    const std::string path = std::string(CORVANE_SOURCE_DIR) + "/samples/" + name;
    const std::string bytes = formats_test::read_file_bytes(path);
    auto format = detect_document_format(path, bytes);
    // The result has two layers: detection must succeed, and it must also have recognised a
    // format. Both are checked before the double dereference below.
    ASSERT_TRUE(format && *format) << name;
    auto docs = decode_document(**format, bytes, {.source_path = name});
    ASSERT_TRUE(docs) << name << ": " << docs.error().to_string();
    // Without this check an input that decodes to no documents would pass, because the loop below
    // would not run.
    ASSERT_FALSE(docs->empty()) << name;
    for (const auto& doc : *docs) {
      auto back = agenticmd_to_storyline(render_whole(doc));
      ASSERT_TRUE(back) << name << ": " << back.error().to_string();
      EXPECT_EQ(write_storyline_document_text(*back), write_storyline_document_text(doc)) << name;
    }
  }
}

TEST(AgenticMdConvert, TurnBlocks) {
  StorylineTurn text_turn;
  text_turn.id = 7;
  text_turn.src = "user";
  text_turn.msg = json::Value("hi");
  auto text_block = storyline_turn_to_agenticmd_block(text_turn, std::nullopt);
  ASSERT_TRUE(text_block);
  EXPECT_EQ(text_block->header.type, "text");
  EXPECT_EQ(text_block->body, "hi");
  EXPECT_FALSE(text_block->header.attributes.contains("call_id"));
  // The turn's id appears twice, as step_id and inside storyline. The storyline attribute holds
  // the turn's fields except the message, which is the body.
  EXPECT_EQ(*text_block->header.attributes.find("step_id"), json::Value(7));
  EXPECT_EQ(*text_block->header.attributes.find("message_encoding"), json::Value("text"));
  EXPECT_EQ(*text_block->header.attributes.find("storyline"), *json::parse(R"({"id":7,"src":"user"})"));

  StorylineTurn json_turn = text_turn;
  // The message is written in a fixed form: keys are sorted and spaces dropped, but 2.50 keeps its
  // trailing zero because numbers keep their original text.
  json_turn.msg = *json::parse(R"({"b": [1, 2.50], "a": "x"})");
  auto json_block = storyline_turn_to_agenticmd_block(json_turn, std::string("edit-1"));
  ASSERT_TRUE(json_block);
  EXPECT_EQ(json_block->header.type, "json");
  EXPECT_EQ(json_block->body, R"({"a":"x","b":[1,2.50]})");
  EXPECT_EQ(*json_block->header.attributes.find("call_id"), json::Value("edit-1"));

  // The two blocks are read back through the same function, which has to restore a string for one
  // and an object for the other.
  for (const auto* block : {&*text_block, &*json_block}) {
    auto turn = agenticmd_block_to_turn(*block, 0);
    ASSERT_TRUE(turn);
    EXPECT_EQ(turn->msg, block == &*text_block ? text_turn.msg : json_turn.msg);
  }
}

TEST(AgenticMdConvert, ForeignKeysBecomeUnknownFields) {
  StorylineDocument doc = session_document();
  std::string markdown = render_whole(doc);
  // A title and an awkward key in the front matter, a note on the third block.
  markdown.insert(4, "title: Flaky test\n\"a/b~c\": 3\n");
  // Each search starts one character past the last match, so three rounds end at the third marker,
  // which is block 2 when counted from zero. The front matter was edited first, so these offsets
  // already include the added lines.
  std::size_t third = 0;
  for (int i = 0; i < 3; ++i) third = markdown.find("<!-- corvane:block:", third + 1);
  std::size_t brace = markdown.find('{', third);
  // The new key goes directly after the opening brace with a trailing comma, which is valid only
  // because the header already has other keys. The body is not touched.
  markdown.insert(brace + 1, R"("note":"look",)");

  auto back = agenticmd_to_storyline(markdown);
  ASSERT_TRUE(back) << back.error().to_string();
  const auto& agenticmd = back->unknown_fields.sources.at("agenticmd");
  EXPECT_EQ(agenticmd.fields.at("/frontmatter/title"), json::Value("Flaky test"));
  // Paths are JSON Pointers, where a slash inside a key is written ~1 and a tilde ~0, so a/b~c
  // becomes a~1b~0c.
  EXPECT_EQ(agenticmd.fields.at("/frontmatter/a~1b~0c"), json::Value(3));
  EXPECT_EQ(agenticmd.fields.at("/blocks/2/header/note"), json::Value("look"));
  // Exactly the three added keys are reported; format, storyline and the usual header attributes
  // are not unknown.
  EXPECT_EQ(agenticmd.fields.size(), 3u);
  // The source document is the parsed Markdown without its `storyline` key.
  auto parsed = parse_markdown_document(markdown);
  ASSERT_TRUE(parsed);
  json::Value identity = markdown_document_to_value(*parsed);
  identity.as_object().find("frontmatter")->as_object().erase("storyline");
  EXPECT_EQ(agenticmd.source_document_id, *source_document_id_of(identity));
  EXPECT_EQ(back->unknown_key_counts.at("agenticmd"),
            (std::map<std::string, std::uint64_t>{
                {"/blocks/*/header/note", 1}, {"/frontmatter/a~1b~0c", 1}, {"/frontmatter/title", 1}}));
  EXPECT_EQ(back->unknown_key_counts.at("atif"), doc.unknown_key_counts.at("atif"));

  // Written again, the front matter holds neither the turns nor the agenticmd
  // fields; reading the new text gives the original document back.
  auto front = agenticmd_front_matter(*back);
  ASSERT_TRUE(front);
  const json::Value& storyline = *front->find("storyline");
  EXPECT_EQ(storyline.find("turns"), nullptr);
  EXPECT_FALSE(storyline.find("unknown_fields")->as_object().contains("agenticmd"));
  EXPECT_FALSE(storyline.find("unknown_key_counts")->as_object().contains("agenticmd"));
  auto again = agenticmd_to_storyline(render_whole(*back));
  ASSERT_TRUE(again) << again.error().to_string();
  // The comparison is with the original document, not with back, because the added keys are not
  // carried into the new text.
  EXPECT_EQ(write_storyline_document_text(*again), write_storyline_document_text(doc));
}

TEST(AgenticMdConvert, DecodeFailures) {
  const std::string preamble = *render_agenticmd_preamble(session_document());
  // This block states no length, so its body runs to the next marker or to the end of the text.
  // That lets a second block be appended to it below.
  const std::string block = R"(<!-- corvane:block:user {"type":"text","storyline":{"id":1,"src":"user"}} -->

hi
)";
  struct Case {
    std::string text;
    std::string message;
  };
  // The bracketed part names the place at fault, with blocks counted from zero: the unreadable
  // JSON body sits in the second block and is reported as block[1].body. A missing storyline key,
  // one that is not an object and one with an empty session each get their own message. Counts are
  // also checked on reading: two unknown keys are claimed for atif while no unknown fields are
  // given.
  std::vector<Case> cases = {
      {"---\nformat: corvane\n---\n\n" + block, "missing authoritative Storyline metadata"},
      {"---\nformat: corvane\nstoryline: 5\n---\n\n" + block, "expected an object (frontmatter.storyline)"},
      {preamble + R"(<!-- corvane:block:user {"type":"text"} -->

hi
)",
       "expected an object (block[0].storyline)"},
      {preamble + block + R"(<!-- corvane:block:agent {"message_encoding":"json","storyline":{"id":2,"src":"agent"}} -->

{not json
)",
       "(block[1].body)"},
      {preamble + R"(<!-- corvane:block:user {"storyline":{"id":1,"src":"user","source":"user"}} -->

hi
)",
       "(block[0].storyline)"},
      {"---\nformat: corvane\nstoryline:\n  schema_version: storyline/v1\n  agent: {id: a}\n  turns: []\n---\n\n",
       "(frontmatter.storyline)"},
      {"---\nformat: corvane\nstoryline:\n  schema_version: storyline/v1\n  session: s\n  agent: {id: a}\n"
       "  unknown_key_counts: {atif: {/x: 2}}\n---\n\n",
       "storyline unknown_key_counts do not match AgenticMD unknown_fields"},
      {"---\nformat: corvane\nstoryline:\n  schema_version: storyline/v1\n  session: ''\n  agent: {id: a}\n---\n\n",
       "storyline.session is required"},
      {"---\nformat: corvane\n", "unclosed YAML frontmatter"},
  };
  for (const auto& c : cases) {
    auto decoded = agenticmd_to_storyline(c.text);
    ASSERT_FALSE(decoded) << c.message;
    const std::string text = decoded.error().to_string();
    // A message that starts with a bracket is only the location at the end of the error, so the
    // wording before it is not compared.
    if (c.message.starts_with("(")) {
      EXPECT_TRUE(text.ends_with(c.message)) << text;
    } else {
      EXPECT_EQ(text, c.message);
    }
  }
}

TEST(AgenticMdConvert, PreambleRefusesDisagreeingCounts) {
  StorylineDocument doc = session_document();
  // The session has one matching field, /steps/2/vendor, which counts as 1 under the starred path.
  // Claiming 2 must stop the preamble from being written, with the same message that reading
  // gives.
  doc.unknown_key_counts["atif"]["/steps/*/vendor"] = 2;
  auto preamble = render_agenticmd_preamble(doc);
  ASSERT_FALSE(preamble);
  EXPECT_EQ(preamble.error().to_string(), "storyline unknown_key_counts do not match AgenticMD unknown_fields");
}

}  // namespace
}  // namespace corvane::tessaly
