/*
 * Decodes OpenAI corpus text into one Storyline document per session, writes documents back as
 * session_steps rows, and checks both directions with exact values and error texts. Decoding goes
 * through decode_openai_input and a collecting callback; encoding goes through
 * write_openai_document, whose output is parsed again for inspection. Two things tie the
 * directions together: turn ids that encode the source step_id, and unknown members stored by path
 * so that they can return to their rows. Documents without an OpenAI origin take another route,
 * where step ids are numbered afresh. Path checks and format probing are tested at the end.
 */
#include <gtest/gtest.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/write.h"
#include "corvane-tessaly/src/formats/openai/openai_corpus.h"
#include "corvane-tessaly/src/formats/openai/openai_session.h"
#include "corvane-tessaly/tests/support/format_fixtures.h"

namespace corvane::tessaly {
namespace {

using formats_test::parse_json_or_null;
using formats_test::read_fixture;

// Gives either the complete list of documents or the error; documents delivered before a failure
// are not handed to the caller.
Result<std::vector<StorylineDocument>> decode_openai_text(std::string_view text, std::string_view path = "session_steps.json") {
  std::vector<StorylineDocument> docs;
  auto n = decode_openai_input(text, path, [&](StorylineDocument d) -> Status {
    docs.push_back(std::move(d));
    return {};
  });
  if (!n) return std::unexpected(n.error());
  return docs;
}

// Turns success into a fixed marker, so an input that unexpectedly decodes shows up as a plain
// text mismatch. The error text includes the location in parentheses where there is one, such as
// (rows[3]).
std::string openai_decode_error(std::string_view text, std::string_view path = "session_steps.json") {
  auto r = decode_openai_text(text, path);
  return r ? std::string("<ok>") : r.error().to_string();
}

std::string openai_encode_error(const std::vector<StorylineDocument>& docs) {
  std::string out;
  auto st = write_openai_document(docs, out);
  return st ? std::string("<ok>") : st.error().to_string();
}

// Parsing the written text again lets the tests look at members instead of layout, and also proves
// that the writer produced readable JSON. A writer error is returned before any parsing.
Result<json::Value> openai_encode_value(const std::vector<StorylineDocument>& docs) {
  std::string out;
  CORVANE_TRY(write_openai_document(docs, out));
  return json::parse(out);
}

// The expected output of the array form is the object form without its
// top-level keys: the writer always writes {"session_steps": [...]}.
TEST(OpenAiCorpus, FixturesRoundTripToEqualJson) {
  for (const std::string name : {"openai_corpus_object.json", "openai_corpus_array.json"}) {
    const std::string input = read_fixture(name);
    auto docs = decode_openai_text(input, "exports/session_steps.json");
    ASSERT_TRUE(docs) << name << ": " << docs.error().to_string();
    ASSERT_EQ(docs->size(), 2u) << name;
    auto out = openai_encode_value(*docs);
    ASSERT_TRUE(out) << out.error().to_string();
    // The expectation is built from the input itself, so a member that decoding or encoding loses,
    // even one the format does not know, makes the comparison fail.
    json::Value expected = parse_json_or_null(input);
    if (expected.is_array()) {
      json::Object wrapped;
      wrapped.set("session_steps", expected);
      expected = json::Value(std::move(wrapped));
    }
    EXPECT_EQ(*out, expected) << name << "\n" << json::to_pretty_string(*out);
  }
}

TEST(OpenAiCorpus, FixtureDecodesSessionsWithTheirUnknownFields) {
  auto docs = decode_openai_text(read_fixture("openai_corpus_object.json"), "exports/session_steps.json");
  ASSERT_TRUE(docs) << docs.error().to_string();
  const auto& alpha = (*docs)[0];
  EXPECT_EQ(alpha.session, "s-alpha");
  EXPECT_EQ(alpha.run, "job-17");
  EXPECT_EQ(alpha.agent.id, "helper-bot");
  EXPECT_EQ(alpha.origin->document_id, "exports/session_steps.json");
  ASSERT_EQ(alpha.turns.size(), 5u);
  EXPECT_EQ(alpha.turns[0].kind, "context");
  // The context turn takes id 1, so step 1 has ids 2 and 3, with the agent's answer on 3.
  EXPECT_EQ(alpha.turns[2].id, 3);
  EXPECT_EQ(alpha.turns[2].latency_ms, 900);
  EXPECT_EQ((*alpha.turns[2].tool_calls)[0].args, parse_json_or_null(R"({"order":1234})"));
  ASSERT_TRUE(alpha.turns[2].observation);
  EXPECT_EQ(alpha.task->env->state->find("group_id")->as_string(), "g-1");
  // Unknown members are grouped by source format and then keyed by their path in the corpus. A
  // root member such as corpus_version is held by the first session's document, and a path can
  // continue inside meta_json.
  const auto& fields = alpha.unknown_fields.sources.at("openai-msg").fields;
  EXPECT_EQ(fields.at("/corpus_version"), json::Value(3));
  EXPECT_EQ(fields.at("/session_steps/0/meta_json/env_state/cache"), json::Value("miss"));
  EXPECT_EQ(fields.at("/session_steps/0/response/tool_calls/0/index"), json::Value(0));
  EXPECT_EQ(fields.at("/session_steps/1/response/finish_reason"), json::Value("stop"));
  // The second session's row is the first row of its own session.
  const auto& beta = (*docs)[1];
  EXPECT_EQ(beta.session, "s-beta");
  EXPECT_TRUE(beta.unknown_fields.sources.at("openai-msg").fields.contains("/session_steps/0/response/refusal"));
  EXPECT_EQ(beta.turns[1].reason, "Check identity first.");
}

// Rows of two sessions interleaved and out of step order: every unknown
// member is written back on the row it came from.
TEST(OpenAiCorpus, UnknownFieldsReturnToTheirRowsAcrossSessions) {
  const std::string input = R"([
    {"session_id":"B","step_id":2,"messages":[{"role":"user","content":"b2"}],"response":{"role":"assistant","content":"rb2"},"mark":"B2"},
    {"session_id":"A","step_id":1,"messages":[{"role":"user","content":"a1"}],"response":{"role":"assistant","content":"ra1"},"mark":"A1"},
    {"session_id":"B","step_id":1,"messages":[{"role":"user","content":"b1"}],"response":{"role":"assistant","content":"rb1","seed":11},"mark":"B1"}])";
  // The input order is B step 2, A step 1, B step 1. Sessions keep their order of first appearance
  // and rows are sorted by step within each, so the output is B1, B2, A1. Each mark has to move
  // with its row rather than stay at its old index.
  auto docs = decode_openai_text(input);
  ASSERT_TRUE(docs) << docs.error().to_string();
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ((*docs)[0].session, "B");
  auto out = openai_encode_value(*docs);
  ASSERT_TRUE(out) << out.error().to_string();
  const auto& rows = out->find("session_steps")->as_array();
  ASSERT_EQ(rows.size(), 3u);
  // Needs the key to be present with a string value, since the result of find is dereferenced
  // without a check.
  auto text_of = [](const json::Value& row, std::string_view key) { return row.find(key)->as_string(); };
  EXPECT_EQ(text_of(rows[0], "session_id"), "B");
  EXPECT_EQ(text_of(rows[0], "mark"), "B1");
  EXPECT_EQ(*rows[0].find("response")->find("seed"), json::Value(11));
  EXPECT_EQ(text_of(rows[1], "mark"), "B2");
  EXPECT_EQ(text_of(rows[2], "session_id"), "A");
  EXPECT_EQ(text_of(rows[2], "mark"), "A1");
}

TEST(OpenAiCorpus, SessionDecodingRules) {
  // Steps 2 and 1 out of order, two context messages before the last user message.
  const std::string ctx = R"([{"session_id":"s","step_id":2,"messages":[{"role":"user","content":"again"}],"response":{"role":"assistant","content":"r2"}},
    {"session_id":"s","step_id":1,"messages":[{"role":"system","content":"sys"},{"role":"user","content":"early"},{"role":"user","content":"now"}],
     "response":{"role":"assistant","content":""},"llm_model":"m1"}])";
  auto bad = decode_openai_text(ctx);
  EXPECT_FALSE(bad);  // the step-1 row has no output at all
  // Differs from the text above by an assistant message at the end of the step 1 messages. With
  // the response content empty, that message becomes the step's output.
  const std::string ok = R"([{"session_id":"s","step_id":2,"messages":[{"role":"user","content":"again"}],"response":{"role":"assistant","content":"r2"}},
    {"session_id":"s","step_id":1,"messages":[{"role":"system","content":"sys"},{"role":"user","content":"early"},{"role":"user","content":"now"},
      {"role":"assistant","content":"from messages"}],"response":{"role":"assistant","content":""}}])";
  auto docs = decode_openai_text(ok);
  ASSERT_TRUE(docs) << docs.error().to_string();
  const auto& t = (*docs)[0].turns;
  // Step 1 gives four turns: "sys" and "early" as context, "now" and "from messages". Step 2 adds
  // "again" and "r2". With c context turns, step n gets user id c + 2n - 1 and agent id c + 2n;
  // here c is 2, so step 1 has ids 3 and 4 and step 2 has 5 and 6.
  ASSERT_EQ(t.size(), 6u);
  EXPECT_EQ(t[1].kind, "llm.request");
  EXPECT_EQ(t[2].id, 3);
  EXPECT_EQ(t[2].msg, json::Value("now"));
  EXPECT_EQ(t[3].id, 4);
  EXPECT_EQ(t[3].msg, json::Value("from messages"));
  EXPECT_EQ(t[5].id, 6);
  // The rows name no agent, so the document gets the default id.
  EXPECT_EQ((*docs)[0].agent.id, "openai-import");
}

TEST(OpenAiCorpus, TextFormToolCallsAndToolResults) {
  // In this raw string the JSON escape \\n stands for a backslash followed by the letter n, not
  // for a line break. The tool call text therefore has those two characters around cats, and the
  // parsed argument must still be cats alone.
  const std::string input = R"([
    {"session_id":"s","step_id":1,"messages":[{"role":"user","content":"find"}],
     "response":{"role":"assistant","content":"<tool_call><function=search>\\n<parameter=q>\\ncats\\n</parameter></function></tool_call>"}},
    {"session_id":"s","step_id":2,"messages":[{"role":"user","content":"more"}],
     "response":{"role":"assistant","content":"x","tool_calls":[{"id":"c2","type":"function","function":{"name":"f","arguments":"not json"}}]}},
    {"session_id":"s","step_id":3,"messages":[{"role":"tool","tool_call_id":"embedded-1-search","content":"r1"},{"role":"user","content":"u"}],
     "response":{"role":"assistant","content":"y"},"meta_json":"{\"group_id\":\"g\"}"},
    {"session_id":"s","step_id":4,"messages":[{"role":"tool","tool_call_id":"embedded-1-search","content":"r1"},{"role":"tool","tool_call_id":"zz","content":"orphan"},{"role":"user","content":"u"}],
     "response":{"role":"assistant","content":"z"}}])";
  auto docs = decode_openai_text(input);
  ASSERT_TRUE(docs) << docs.error().to_string();
  // Each row gives a user turn and an agent turn, so the agent turn of step n sits at index 2n -
  // 1: t[1] for step 1 and t[7] for step 4.
  const auto& t = (*docs)[0].turns;
  const auto& call = (*t[1].tool_calls)[0];
  // A call written as text carries no id, so one is made up. The tool messages in rows 3 and 4 use
  // the same id to refer back to it.
  EXPECT_EQ(call.tcid, "embedded-1-search");
  EXPECT_EQ(call.fn, "search");
  EXPECT_EQ(call.args, parse_json_or_null(R"({"q":"cats"})"));
  // Arguments that do not parse as JSON are kept as a string instead of failing the import.
  EXPECT_EQ((*t[3].tool_calls)[0].args, json::Value("not json"));
  // The result arrives in the row of step 3 but is attached to the turn that made the call. The
  // row of step 4 repeats it with its history, and it must still be listed once.
  EXPECT_EQ(*t[1].observation, parse_json_or_null(R"({"results":[{"source_call_id":"embedded-1-search","content":"r1"}]})"));
  // No call has the id zz, so the result is kept on the agent turn of the row that brought it.
  EXPECT_EQ(*t[7].observation, parse_json_or_null(R"({"results":[{"source_call_id":"zz","content":"orphan"}]})"));
  // Here meta_json is a string holding encoded JSON, given on the row of step 3, and its group_id
  // still reaches the session's task state.
  EXPECT_EQ((*docs)[0].task->env->state->find("group_id")->as_string(), "g");
}

TEST(OpenAiCorpus, CorpusAndRowErrorsCarryTheirLocations) {
  const std::string row = R"({"session_id":"s","step_id":1,"messages":[],"response":{"role":"assistant","content":"x"}})";
  struct Case {
    std::string text;
    std::string path;
    std::string expected;
  };
  // Row numbers in locations count from 0. The row that is not an object is reported ahead of the
  // duplicate steps before it, so the shape of the rows is checked first. A run id may come from
  // run_id or job_id, and the two must agree within a session. The last step_id is 2^62; doubling
  // it for the turn id gives 2^63, one more than a signed 64-bit integer can hold.
  const std::vector<Case> cases = {
      {"[]", "a.json", "OpenAI corpus cannot be empty"},
      {R"({"session_steps":[]})", "a.json", "OpenAI corpus cannot be empty"},
      {R"({"steps":[]})", "a.json", "OpenAI corpus object requires a session_steps array"},
      {"\"text\"", "a.json", "OpenAI corpus must be a JSON array or session_steps object"},
      {"7", "a.json", "OpenAI corpus must be a JSON array or session_steps object"},
      {"[" + row + "," + row + "," + row + ",5]", "a.json", "OpenAI corpus row must be an object (rows[3])"},
      {R"([{"session_id":"","step_id":1}])", "a.json", "OpenAI corpus row requires non-empty session_id (rows[0].session_id)"},
      {R"([{"session_id":4,"step_id":1}])", "a.json", "OpenAI corpus row requires non-empty session_id (rows[0].session_id)"},
      {"[" + row + "]", "/abs/a.json", "source path must be non-empty and relative (path)"},
      {"[" + row + "]", "", "source path must be non-empty and relative (path)"},
      {"[" + row + "]", "../a.json", "source path contains unsafe components (path)"},
      {"[" + row + "]", "./a.json", "source path contains unsafe components (path)"},
      {R"([{"session_id":"s","step_id":0,"response":{"content":"x"}}])", "a.json", "OpenAI corpus row requires positive integer step_id (rows[0].step_id)"},
      {R"([{"session_id":"s","step_id":"1","response":{"content":"x"}}])", "a.json", "OpenAI corpus row requires positive integer step_id (rows[0].step_id)"},
      {"[" + row + "," + row + "]", "a.json", "duplicate step_id 1 (rows[1].step_id)"},
      {R"([{"session_id":"s","step_id":1,"response":{"content":""}}])", "a.json", "OpenAI corpus row has no assistant output (rows[0])"},
      {R"([{"session_id":"s","step_id":1,"run_id":"a","response":{"content":"x"}},{"session_id":"s","step_id":2,"job_id":"b","response":{"content":"x"}}])",
       "a.json", "OpenAI corpus session has conflicting run ids (rows[1])"},
      {R"([{"session_id":"s","step_id":4611686018427387904,"response":{"content":"x"}}])", "a.json", "OpenAI corpus step_id overflows Storyline turn id"},
  };
  for (const auto& c : cases) EXPECT_EQ(openai_decode_error(c.text, c.path), c.expected) << c.text;
  // A single dot is accepted in the middle of a path, though a leading one is refused in the table
  // above.
  EXPECT_EQ(openai_decode_error("[" + row + "]", "data/./a.json"), "<ok>");
  auto empty = decode_openai_text("[]");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), ErrorKind::unsupported);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix
  // and leaves the rest of the message open.
  EXPECT_EQ(openai_decode_error(R"({"session_steps":[)" + row + R"(],"session_steps":[]})").rfind("duplicate key", 0), 0u);
}

TEST(OpenAiCorpus, GroupsSessionsByFirstAppearance) {
  const std::string input = R"([
    {"session_id":"B","step_id":1,"response":{"content":"x"}},
    {"session_id":"A","step_id":1,"response":{"content":"x"}},
    {"session_id":"B","step_id":2,"response":{"content":"x"}}])";
  auto docs = decode_openai_text(input);
  ASSERT_TRUE(docs);
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ((*docs)[0].session, "B");
  // The rows have no messages, so each gives one agent turn and no user turn.
  EXPECT_EQ((*docs)[0].turns.size(), 2u);
  EXPECT_EQ((*docs)[1].session, "A");
}

// The copied flag is set just when asked for and otherwise keeps its default. The writer treats a
// copied turn as earlier context, not as part of a new step.
StorylineTurn make_turn(std::int64_t id, std::string src, json::Value msg, bool copied = false) {
  StorylineTurn t;
  t.id = id;
  t.src = std::move(src);
  t.msg = std::move(msg);
  if (copied) t.copied = true;
  return t;
}

// Sets no origin, which makes the writer number the steps itself. The session and agent id are
// filled in because the writer refuses an empty agent id.
StorylineDocument plain_doc(std::vector<StorylineTurn> turns) {
  StorylineDocument d;
  d.session = "s";
  d.agent.id = "a";
  d.turns = std::move(turns);
  return d;
}

TEST(OpenAiCorpus, SynthesisOfDocumentsFromOtherFormats) {
  // Agent turns 2, 3 and 5 become rows with steps 1, 2 and 3, so turn ids do not set the steps
  // here. Text that parses as a JSON array or object is written as that value, while "{not json"
  // stays a string.
  auto d = plain_doc({make_turn(1, "user", json::Value("hi")), make_turn(2, "agent", json::Value("[1,2]")),
                      make_turn(3, "agent", json::Value("{not json")), make_turn(4, "user", json::Value("more")),
                      make_turn(5, "agent", json::Value("{\"type\":\"text\",\"text\":\"t\"}"))});
  auto out = openai_encode_value({d});
  ASSERT_TRUE(out) << out.error().to_string();
  const auto& rows = out->find("session_steps")->as_array();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(*rows[0].find("step_id"), json::Value(1));
  EXPECT_EQ(*rows[1].find("step_id"), json::Value(2));
  EXPECT_EQ(*rows[0].find("response")->find("content"), parse_json_or_null("[1,2]"));
  EXPECT_EQ(*rows[1].find("response")->find("content"), json::Value("{not json"));
  EXPECT_EQ(rows[1].find("messages")->as_array().size(), 2u);  // user, assistant; no new user message
  // Each row repeats the history so far: the earlier user messages and answers, with the new user
  // message last and this row's own response left out.
  EXPECT_EQ(*rows[2].find("messages"), parse_json_or_null(
      R"([{"role":"user","content":"hi"},{"role":"assistant","content":[1,2]},{"role":"assistant","content":"{not json"},{"role":"user","content":"more"}])"));
  EXPECT_EQ(*rows[2].find("response")->find("content"), parse_json_or_null(R"({"type":"text","text":"t"})"));

  // A row is built around an agent response, so a trailing user turn has nowhere to go and is an
  // error rather than being dropped.
  EXPECT_EQ(openai_encode_error({plain_doc({make_turn(1, "user", json::Value("x"))})}),
            "OpenAI synthesis requires an agent response after user turn 1");
  EXPECT_EQ(openai_encode_error({plain_doc({make_turn(1, "agent", json::Value("x")), make_turn(2, "tool", json::Value("x"))})}),
            "OpenAI synthesis cannot represent Storyline turn 2 source 'tool'");
  // The same source is refused with another wording when the turn is copied, since context turns
  // are converted separately.
  EXPECT_EQ(openai_encode_error({plain_doc({make_turn(1, "tool", json::Value("x"), true)})}),
            "OpenAI context cannot represent Storyline turn 1 source 'tool'");
  auto nameless = plain_doc({});
  nameless.agent.id.clear();
  EXPECT_EQ(openai_encode_error({nameless}), "invalid Storyline identity for OpenAI conversion");
}

TEST(OpenAiCorpus, CanonicalStepIdsAndSourceChecks) {
  // The origin marks the document as an OpenAI import. The writer then recovers each step_id from
  // the turn ids instead of counting, and checks that they fit.
  auto canonical = [](std::vector<StorylineTurn> turns, std::string file = "f.json") {
    auto d = plain_doc(std::move(turns));
    d.origin = StorylineOrigin{"openai-msg", std::nullopt, file};
    return d;
  };
  // Two copied turns come first, so an agent id has to be 2 plus twice the step: 4 gives step 1
  // and 6 gives step 2. Step 2 has no user turn, which is allowed.
  auto d = canonical({make_turn(1, "system", json::Value("s"), true), make_turn(2, "user", json::Value("u"), true),
                      make_turn(3, "user", json::Value("a")), make_turn(4, "agent", json::Value("b")),
                      make_turn(6, "agent", json::Value("c"))});
  auto out = openai_encode_value({d});
  ASSERT_TRUE(out) << out.error().to_string();
  const auto& rows = out->find("session_steps")->as_array();
  EXPECT_EQ(*rows[0].find("step_id"), json::Value(1));
  EXPECT_EQ(*rows[1].find("step_id"), json::Value(2));
  // After two context turns, id 5 leaves 3, which is odd, so it cannot be twice a step_id.
  EXPECT_EQ(openai_encode_error({canonical({make_turn(1, "system", json::Value("s"), true), make_turn(2, "user", json::Value("u"), true),
                                            make_turn(5, "agent", json::Value("b"))})}),
            "OpenAI agent turn 5 does not encode a source step_id");
  // Without context turns, agent id 4 means step 2, whose user turn must have id 3; here it is 2.
  EXPECT_EQ(openai_encode_error({canonical({make_turn(2, "user", json::Value("a")), make_turn(4, "agent", json::Value("b"))})}),
            "OpenAI user turn id does not match agent turn 4 source step_id");
  // The two documents name f.json and g.json as their sources, and a single output cannot stand
  // for both.
  EXPECT_EQ(openai_encode_error({canonical({make_turn(2, "agent", json::Value("b"))}), canonical({make_turn(2, "agent", json::Value("b"))}, "g.json")}),
            "one JSON document cannot preserve 2 OpenAI source files");
  // The second document has no OpenAI origin, so the two would need different ways of numbering
  // steps.
  EXPECT_EQ(openai_encode_error({canonical({make_turn(2, "agent", json::Value("b"))}), plain_doc({})}),
            "cannot mix OpenAI unknown fields and unrelated Storylines");
}

TEST(OpenAiCorpus, OutputPathChecks) {
  EXPECT_TRUE(validate_openai_output_path("out/session_steps.json"));
  // The path is part of the message itself here, so an empty path leaves nothing after the colon.
  EXPECT_EQ(validate_openai_output_path("").error().message(), "OpenAI source path must be non-empty and relative: ");
  EXPECT_EQ(validate_openai_output_path("/x").error().message(), "OpenAI source path must be non-empty and relative: /x");
  EXPECT_EQ(validate_openai_output_path("a/../b").error().message(), "OpenAI source path contains unsafe components: a/../b");
}

TEST(OpenAiCorpus, ProbeByContentThenByName) {
  EXPECT_EQ(probe_openai_content(R"([{"session_id":"s","step_id":1,"messages":[]}])", std::nullopt), FormatRecognition::by_content);
  // An empty list is enough for recognition, although decoding the same text fails because the
  // corpus is empty.
  EXPECT_EQ(probe_openai_content(R"({"session_steps":[]})", std::nullopt), FormatRecognition::by_content);
  // When the content gives no hint, the last part of the path is compared without regard to case.
  // A name that merely ends in similar words, such as steps.json, is not enough.
  EXPECT_EQ(probe_openai_content("nothing", std::string_view("dir/Session_Steps.JSON")), FormatRecognition::by_name);
  EXPECT_EQ(probe_openai_content("nothing", std::string_view("dir/steps.json")), FormatRecognition::not_recognized);
}

}  // namespace
}  // namespace corvane::tessaly
