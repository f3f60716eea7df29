/*
 * Decodes Claude Code session logs, one JSON object per line, and checks the storyline document
 * that results. The first test follows a whole fixture through to turns, tool calls, timestamps
 * and leftover fields. The others build small logs inline to pin down error texts with their line
 * numbers, the identity of sidechain sessions, and what happens to tool results that match no
 * call. Inputs go through memory_line_source, and the path passed beside them matters too, because
 * it supplies the document id and, for a blank log, the session name.
 */
#include "corvane-tessaly/src/formats/claude_code/claude_code_session.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "corvane-base/src/json/parse.h"

namespace corvane::tessaly {
namespace {

// Opens in binary mode so that line endings reach the decoder unchanged. A file that cannot be
// opened gives an empty string, which is why the caller asserts on the bytes before decoding.
std::string claude_fixture(const std::string& name) {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/corvane-tessaly/tests/formats/fixtures/exchange2/" + name,
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Dereferences the parse result without a check, so pass only literals known to be valid JSON.
json::Value claude_test_json(std::string_view text) { return *json::parse(text); }

TEST(ClaudeCodeSession, FixtureBecomesOneDocument) {
  std::string bytes = claude_fixture("claude-session-demo.jsonl");
  ASSERT_FALSE(bytes.empty());
  // The backslashes are deliberate: the document id expected below has forward slashes, so ids do
  // not depend on the platform that wrote the path.
  auto docs = decode_claude_code_session(memory_line_source(bytes), "projects\\calendar\\claude-session-demo.jsonl");
  ASSERT_TRUE(docs) << input_issue_text(docs.error());
  ASSERT_EQ(docs->size(), 1u);
  const auto& d = docs->front();
  EXPECT_EQ(d.session, "5f0c2a7e-1d2b-4c8e-9a61-0e5b7c3d2f10");
  EXPECT_EQ(d.agent.id, "claude-code");
  EXPECT_EQ(d.agent.ver, "2.0.15");
  EXPECT_EQ(d.agent.model, "claude-sonnet-4-5");
  EXPECT_EQ(d.origin->format, "claude-code");
  EXPECT_EQ(d.origin->document_id, "projects/calendar/claude-session-demo.jsonl");
  EXPECT_FALSE(d.parent);
  EXPECT_FALSE(d.prompt);
  EXPECT_EQ(d.task->env->name, "/home/dev/calendar");
  EXPECT_EQ(d.started_at->raw, json::Value("2026-03-03T23:58:10.512Z"));
  EXPECT_EQ(d.finished_at->raw, json::Value("2026-03-03T23:59:01.000Z"));
  ASSERT_EQ(d.turns.size(), 4u);
  EXPECT_EQ(d.turns[0].src, "user");
  EXPECT_EQ(d.turns[0].msg, json::Value("The date test fails around midnight. Can you look?"));
  const auto& agent = d.turns[1];
  // Turn ids count from 1 while the vector counts from 0, so turns[1] has id 2.
  EXPECT_EQ(agent.id, 2);
  EXPECT_EQ(agent.src, "agent");
  EXPECT_EQ(agent.msg, json::Value("Let me read the test."));
  // Thinking text is kept as the turn's reasoning.
  EXPECT_EQ(agent.reason, "Probably a timezone issue in the fixture.");
  EXPECT_EQ(agent.model, "claude-sonnet-4-5");
  EXPECT_EQ(agent.nllm, 1);
  ASSERT_EQ(agent.tool_calls->size(), 1u);
  EXPECT_EQ(agent.tool_calls->at(0).tcid, "toolu_01Read");
  EXPECT_EQ(agent.tool_calls->at(0).fn, "Read");
  // The tool's output is stored on the call it answers and does not form a turn of its own, which
  // keeps the total at four turns.
  EXPECT_EQ(agent.tool_calls->at(0).result, json::Value("def test_today():\n    assert today() == date.today()\n"));
  EXPECT_EQ(d.turns[2].src, "agent");
  EXPECT_EQ(d.turns[2].msg, json::Value("The test compares UTC and local dates; freeze the clock."));
  EXPECT_EQ(d.turns[3].msg, json::Value("Here is the screenshot: thanks!"));
  // What the document has no place for is kept under a path that starts with the event's number.
  // The path can name a whole event, as "/events/1" does, or one member deep inside it, as the
  // usage entry does.
  const auto& fields = d.unknown_fields.sources.at("claude-code").fields;
  EXPECT_EQ(fields.at("/events/3/message/usage"), claude_test_json(R"({"input_tokens":1200,"output_tokens":40})"));
  EXPECT_EQ(fields.at("/events/1"), claude_test_json(R"({"type":"summary","summary":"Fix flaky date test","leafUuid":"b7d1e0aa-0001-4c55-9d1c-aa11bb22cc33"})"));
  EXPECT_TRUE(fields.at("/events/9/content/1").find("source"));
  EXPECT_EQ(claude_code_sniff(bytes), FormatRecognition::by_content);
}

struct ClaudeFailureCase {
  std::string name;
  std::string input;
  // Left empty when the wording comes from the JSON parser; the loop then checks only the
  // location.
  std::string message;
  // Set when one line is at fault, and empty when the failure concerns the session as a whole,
  // such as a repeated id.
  std::optional<std::string> location;
};

TEST(ClaudeCodeSession, FailuresCarryMessagesAndLines) {
  // Wraps content blocks in a one-line assistant event. The closing newline lets the results be
  // joined directly into a longer log.
  auto assistant = [](std::string blocks) {
    return R"({"type":"assistant","sessionId":"s","message":{"content":)" + blocks + "}}\n";
  };
  std::vector<ClaudeFailureCase> cases = {
      {"bad json after blanks", "\n\n{\"type\":\n", "", "line 3"},
      {"not an object", "{\"type\":\"user\",\"sessionId\":\"s\"}\n\"x\"\n", "JSONL line must be an object", "line 2"},
      {"no fingerprint", "{\"type\":\"summary\"}\n{\"type\":\"user\",\"uuid\":\"u\",\"step_id\":1}\n",
       "claude-code JSONL has no session/transcript fingerprint", std::nullopt},
      {"tool use without id", assistant(R"([{"type":"tool_use","name":"Bash","input":{}}])"),
       "turn id=1 tool_call_id must be non-empty", std::nullopt},
      {"duplicate tool ids",
       assistant(R"([{"type":"tool_use","id":"t1","name":"Bash"}])") +
           "{\"type\":\"user\",\"sessionId\":\"s\",\"message\":{\"content\":\"next\"}}\n" +
           assistant(R"([{"type":"tool_use","id":"t1","name":"Bash"}])"),
       "duplicate tool_call_id t1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto docs = decode_claude_code_session(memory_line_source(c.input), "s.jsonl");
    ASSERT_FALSE(docs) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(docs.error().message, c.message) << c.name;
    }
    EXPECT_EQ(docs.error().location, c.location) << c.name;
  }
}

TEST(ClaudeCodeSession, SidechainIdentityAndResults) {
  // Four events share session S, and the first also names agent A. The first "zz" result arrives
  // before any assistant turn exists, the second after one. The assistant event leaves out the
  // tool's name and input and has its thinking under "text", so the defaults for all three are
  // exercised.
  std::string input =
      R"({"type":"user","agentId":"A","sessionId":"S","isSidechain":true,"meta":{"toolUseId":"T"},"cwd":"/first","message":{"content":"do it"}})"
      "\n"
      R"({"type":"user","sessionId":"S","cwd":"/second","message":{"content":[{"type":"tool_result","tool_use_id":"zz","content":"lost"}]}})"
      "\n"
      R"({"type":"assistant","sessionId":"S","message":{"content":[{"type":"thinking","text":"fallback thought"},{"type":"tool_use","id":"u1"}]}})"
      "\n"
      R"({"type":"user","sessionId":"S","message":{"content":[{"type":"tool_result","tool_use_id":"zz","content":"orphan"}]}})"
      "\n";
  auto docs = decode_claude_code_session(memory_line_source(input), "sub/agent-A.jsonl");
  ASSERT_TRUE(docs) << input_issue_text(docs.error());
  const auto& d = docs->front();
  // In a sidechain the agent id becomes the session, and the shared session id S moves to the
  // parent link together with the tool use id T.
  EXPECT_EQ(d.session, "A");
  EXPECT_EQ(d.agent.id, "A");
  ASSERT_TRUE(d.parent);
  EXPECT_EQ(d.parent->psid, "S");
  EXPECT_EQ(d.parent->scid, "T");
  // The first working directory wins; "/second" on the next line does not replace it.
  EXPECT_EQ(d.task->env->name, "/first");
  // Four events make two turns, because lines holding only tool results add none.
  ASSERT_EQ(d.turns.size(), 2u);
  EXPECT_EQ(d.turns[0].extra, claude_test_json(R"({"isSidechain":true})"));
  EXPECT_EQ(d.turns[1].reason, "fallback thought");
  EXPECT_EQ(d.turns[1].tool_calls->at(0).fn, "tool");
  EXPECT_EQ(d.turns[1].tool_calls->at(0).args, json::Value());
  // Only "orphan" is here: an unmatched result joins the assistant turn before it, and "lost" had
  // no such turn to join.
  EXPECT_EQ(d.turns[1].observation, claude_test_json(R"({"results":["orphan"]})"));

  // A log with nothing but blank lines is no error. It gives one document named after the file's
  // stem, without needing a fingerprint.
  auto empty = decode_claude_code_session(memory_line_source("\n\n"), "dir/empty.jsonl");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->front().session, "empty");
  EXPECT_EQ(empty->front().agent.id, "claude-code");

  // A parent link does not need the sidechain flag: an explicit parentSessionId is enough, and the
  // tool use id still comes from "meta".
  std::string main_with_parent =
      R"({"type":"user","sessionId":"S2","parentSessionId":"P","meta":{"toolUseId":"T9"},"message":{"content":"hi"}})"
      "\n";
  auto parented = decode_claude_code_session(memory_line_source(main_with_parent), "x.jsonl");
  ASSERT_TRUE(parented);
  EXPECT_EQ(parented->front().parent->psid, "P");
  EXPECT_EQ(parented->front().parent->scid, "T9");
}

}  // namespace
}  // namespace corvane::tessaly
