/*
 * Decodes Codex rollout logs, one JSON event per line, and checks how the events are folded into
 * turns of a storyline document. A fixture shows the complete result, a table of small logs pins
 * down error texts and locations, and a hand-built subagent log shows where one turn ends and the
 * next begins. The last test calls the helpers for text, token counts, null pruning and file stems
 * directly. Events with no place in the document are expected back among its unknown fields.
 */
#include "corvane-tessaly/src/formats/codex/codex_rollout.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/write.h"
#include "corvane-tessaly/src/formats/codex/codex_recognition.h"

namespace corvane::tessaly {
namespace {

// Reads raw bytes, with no newline translation. A failed open gives an empty string, so the caller
// asserts on it first.
std::string exchange2_fixture(const std::string& name) {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/corvane-tessaly/tests/formats/fixtures/exchange2/" + name,
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// For valid literals only, because the parse result is dereferenced unchecked.
json::Value codex_test_json(std::string_view text) { return *json::parse(text); }

TEST(CodexRollout, FixtureBecomesOneDocument) {
  std::string bytes = exchange2_fixture("rollout-2026-03-02T10-15-00-demo.jsonl");
  ASSERT_FALSE(bytes.empty());
  auto docs = decode_codex_rollout(memory_line_source(bytes), "logs\\2026\\rollout-2026-03-02T10-15-00-demo.jsonl");
  ASSERT_TRUE(docs) << input_issue_text(docs.error());
  ASSERT_EQ(docs->size(), 1u);
  const auto& d = docs->front();
  EXPECT_EQ(d.session, "0195f1c2-7a10-7c3e-9d41-3b2a1c0d9e8f");
  EXPECT_EQ(d.agent.id, "codex");
  EXPECT_EQ(d.agent.name, "codex");
  EXPECT_EQ(d.agent.ver, "0.42.0");
  EXPECT_EQ(d.agent.model, "gpt-5-codex");
  ASSERT_TRUE(d.origin);
  EXPECT_EQ(d.origin->format, "codex");
  EXPECT_EQ(d.origin->document_id, "logs/2026/rollout-2026-03-02T10-15-00-demo.jsonl");
  EXPECT_FALSE(d.origin->schema_version);
  EXPECT_FALSE(d.parent);
  // Guards the nested optionals before the lines below dereference them.
  ASSERT_TRUE(d.task && d.task->env && d.task->result);
  EXPECT_EQ(d.task->env->name, "/home/dev/shop-api");
  EXPECT_EQ(d.task->result->status, "complete");
  ASSERT_TRUE(d.prompt);
  EXPECT_EQ(d.prompt->system, "You are a careful coding agent.");
  EXPECT_FALSE(d.prompt->user);
  ASSERT_TRUE(d.started_at && d.finished_at);
  EXPECT_EQ(d.started_at->raw, json::Value("2026-03-02T10:15:00.120Z"));
  EXPECT_EQ(d.finished_at->raw, json::Value("2026-03-02T10:15:07.600Z"));

  ASSERT_EQ(d.turns.size(), 3u);
  const auto& user = d.turns[0];
  EXPECT_EQ(user.id, 1);
  EXPECT_EQ(user.src, "user");
  EXPECT_EQ(user.msg, json::Value("Why does the cart test fail?"));
  // The count of model calls is absent on a user turn and 1 on the agent turn below; absent is not
  // the same as zero.
  EXPECT_FALSE(user.nllm);
  const auto& agent = d.turns[1];
  EXPECT_EQ(agent.id, 2);
  EXPECT_EQ(agent.src, "agent");
  // A turn made of reasoning and a tool call still has a message, the empty string and not null.
  EXPECT_EQ(agent.msg, json::Value(""));
  EXPECT_EQ(agent.reason, "Run the failing test first.");
  EXPECT_EQ(agent.model, "gpt-5-codex");
  EXPECT_EQ(agent.nllm, 1);
  EXPECT_EQ(agent.ts->raw, json::Value("2026-03-02T10:15:03.400Z"));
  ASSERT_TRUE(agent.tool_calls);
  ASSERT_EQ(agent.tool_calls->size(), 1u);
  const auto& call = agent.tool_calls->front();
  EXPECT_EQ(call.tcid, "call_cart_1");
  EXPECT_EQ(call.fn, "shell");
  EXPECT_EQ(call.args, codex_test_json(R"({"command":["pytest","tests/test_cart.py","-q"],"workdir":"/home/dev/shop-api"})"));
  // The output stays a string although its text is JSON, while the arguments above are a parsed
  // tree. Parsing both would break this line.
  EXPECT_EQ(call.result, json::Value(R"({"output":"1 failed: test_total_with_discount","metadata":{"exit_code":1}})"));
  EXPECT_FALSE(call.kind);
  // The whole token_count payload is kept, with its "type", and not just the numbers.
  EXPECT_EQ(agent.metrics, codex_test_json(R"({"info":{"total_token_usage":{"input_tokens":2310,"cached_input_tokens":1024,"output_tokens":145,"reasoning_output_tokens":64,"total_tokens":2455}},"type":"token_count"})"));
  const auto& answer = d.turns[2];
  EXPECT_EQ(answer.id, 3);
  EXPECT_EQ(answer.msg, json::Value("The discount is applied twice in cart.total()."));

  const auto& fields = d.unknown_fields.sources.at("codex");
  EXPECT_EQ(fields.source_document_id, "logs/2026/rollout-2026-03-02T10-15-00-demo.jsonl");
  // The exact count matters: a fourth entry would mean that the decoder stopped understanding
  // something it used to place.
  ASSERT_EQ(fields.fields.size(), 3u);
  // Only the image part of the message is left over, so the path goes down to that part, while
  // "/events/14" keeps its whole line with the timestamp.
  EXPECT_EQ(fields.fields.at("/events/4/content/1"),
            codex_test_json(R"({"type":"input_image","image_url":"data:image/png;base64,iVBORw0KGgo="})"));
  EXPECT_EQ(fields.fields.at("/events/11"), codex_test_json(R"({"type":"reasoning","encrypted":true})"));
  EXPECT_EQ(fields.fields.at("/events/14"),
            codex_test_json(R"({"timestamp":"2026-03-02T10:15:07.500Z","type":"compacted","payload":{"message":"summary"}})"));
  EXPECT_FALSE(d.unknown_key_counts.empty());
}

// A minimal first line that identifies the log as Codex. Cases that test later failures start with
// it, or they would stop at the fingerprint error.
constexpr std::string_view kMeta =
    R"({"timestamp":"2026-03-02T10:00:00Z","type":"session_meta","payload":{"id":"s1"}})";

// Ends each entry with a newline, so an entry's position in the list is also its line number in an
// error.
std::string codex_lines(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (auto l : lines) {
    out += l;
    out += "\n";
  }
  return out;
}

struct CodexFailureCase {
  std::string name;
  std::string input;
  // Empty when the JSON parser words the message, in which case the text is not compared.
  std::string message;
  std::optional<std::string> location;
};

TEST(CodexRollout, FailuresCarryMessagesAndLines) {
  // Used twice in the duplicate case, with the user message below in between, so the repeated id
  // is not confined to consecutive calls.
  const std::string call_a =
      R"({"timestamp":"2026-03-02T10:00:01Z","type":"response_item","payload":{"type":"function_call","name":"shell","arguments":"{}","call_id":"c1"}})";
  const std::string user =
      R"({"timestamp":"2026-03-02T10:00:02Z","type":"response_item","payload":{"type":"message","role":"user","content":"again"}})";
  std::vector<CodexFailureCase> cases = {
      {"bad json after blanks", "\n  \n{not json\n", "", "line 3"},
      {"not an object", codex_lines({std::string_view(kMeta), "[1,2]"}), "JSONL line must be an object", "line 2"},
      {"no fingerprint", codex_lines({R"({"timestamp":"t","type":"turn_context","payload":{"model":"m"}})",
                                      R"({"kind":"other"})"}),
       "codex JSONL has no session/transcript fingerprint", std::nullopt},
      {"duplicate call id", codex_lines({std::string_view(kMeta), call_a, user, call_a}), "duplicate tool_call_id c1",
       std::nullopt},
      {"missing call id",
       codex_lines({std::string_view(kMeta),
                    R"({"timestamp":"t","type":"response_item","payload":{"type":"function_call","name":"x"}})"}),
       "turn id=1 tool_call_id must be non-empty", std::nullopt},
      {"empty function name",
       codex_lines({std::string_view(kMeta),
                    R"({"timestamp":"t","type":"response_item","payload":{"type":"function_call","name":"","call_id":"c9"}})"}),
       "turn id=1 function_name must be non-empty", std::nullopt},
      {"invalid utf8 line", std::string(kMeta) + "\n\xff\xfe\n", "stream did not contain valid UTF-8", "line 2"},
  };
  for (const auto& c : cases) {
    auto docs = decode_codex_rollout(memory_line_source(c.input), "rollout-x.jsonl");
    ASSERT_FALSE(docs) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(docs.error().message, c.message) << c.name;
    }
    EXPECT_EQ(docs.error().location, c.location) << c.name;
    // Malformed content has its own kind, the same for a bad line and for a bad session.
    EXPECT_EQ(docs.error().kind, InputIssue::Kind::invalid) << c.name;
  }
}

TEST(CodexRollout, EmptyFileAndTurnRules) {
  // A file of zero bytes and one of blank lines must behave alike: one document without turns, its
  // session taken from the file's stem.
  for (std::string input : {std::string(), std::string("\n \n")}) {
    auto docs = decode_codex_rollout(memory_line_source(input), "a/rollout-2026-01-01.jsonl");
    ASSERT_TRUE(docs);
    EXPECT_EQ(docs->front().session, "rollout-2026-01-01");
    EXPECT_EQ(docs->front().agent.id, "codex");
    EXPECT_TRUE(docs->front().turns.empty());
  }
  // Wraps a payload as a response_item event and adds no newline, because codex_lines does that.
  auto item = [](std::string payload) {
    return R"({"timestamp":"2026-03-02T10:00:01Z","type":"response_item","payload":)" + payload + "}";
  };
  // "a" carries turn id k1 and "b" carries none, so "b" joins the open turn; "c" carries k2 and
  // starts the second. The calls, the unmatched output and the token count that follow all fall to
  // that second turn.
  std::string input = codex_lines(
      {R"({"timestamp":"2026-03-02T10:00:00Z","type":"session_meta","payload":{"id":"sub","parent_id":"p1","source":{"subagent":"review"}}})",
       item(R"({"type":"message","role":"assistant","content":"a","internal_chat_message_metadata_passthrough":{"turn_id":"k1"}})"),
       item(R"({"type":"message","role":"assistant","content":"b"})"),
       item(R"({"type":"message","role":"assistant","content":"c","internal_chat_message_metadata_passthrough":{"turn_id":"k2"}})"),
       item(R"({"type":"custom_tool_call","name":"apply_patch","input":"*** Begin Patch","call_id":"p"})"),
       item(R"({"type":"function_call","name":"f","arguments":"not json","call_id":"q"})"),
       item(R"({"type":"function_call_output","call_id":"never","output":"orphan"})"),
       R"({"timestamp":"2026-03-02T10:00:02Z","type":"event_msg","payload":{"type":"token_count","info":{"input_tokens":0,"output_tokens":null}}})",
       item(R"({"type":"message","role":"critic","content":"?"})")});
  auto docs = decode_codex_rollout(memory_line_source(input), "rollout-sub.jsonl");
  ASSERT_TRUE(docs) << input_issue_text(docs.error());
  const auto& d = docs->front();
  // The subagent source in the session_meta line changes the agent id, and its parent_id becomes
  // the parent link.
  EXPECT_EQ(d.agent.id, "codex-subagent");
  ASSERT_TRUE(d.parent);
  EXPECT_EQ(d.parent->psid, "p1");
  EXPECT_EQ(d.parent->rel, "spawn");
  ASSERT_EQ(d.turns.size(), 2u);
  EXPECT_EQ(d.turns[0].msg, json::Value("a\nb"));
  EXPECT_EQ(d.turns[1].msg, json::Value("c"));
  const auto& calls = *d.turns[1].tool_calls;
  EXPECT_EQ(calls[0].kind, "custom");
  // A custom call's input is free text, so it is wrapped in an object under "input". The ordinary
  // call below has arguments that do not parse as JSON, and keeps them as a plain string.
  EXPECT_EQ(calls[0].args, codex_test_json(R"({"input":"*** Begin Patch"})"));
  EXPECT_EQ(calls[1].args, json::Value("not json"));
  // No call has the id "never", so its output is kept as an observation of the current turn and is
  // not dropped.
  EXPECT_EQ(d.turns[1].observation, codex_test_json(R"({"results":["orphan"]})"));
  // Counts of 0 and null carry no usage, so the event leaves no metrics behind.
  EXPECT_FALSE(d.turns[1].metrics);
  // Events are numbered from 1: the critic message is the ninth line. Its unknown role keeps it
  // from becoming a turn, and only its payload is stored, without the wrapper.
  EXPECT_EQ(d.unknown_fields.sources.at("codex").fields.at("/events/9"),
            codex_test_json(R"({"type":"message","role":"critic","content":"?"})"));
}

TEST(CodexRollout, HelperRules) {
  // Zeros alone are not usage. The search goes into nested objects and arrays, and a fraction such
  // as 0.5 counts as positive.
  EXPECT_FALSE(has_positive_token_count(codex_test_json(R"({"input_tokens":0,"output_tokens":0})")));
  EXPECT_TRUE(has_positive_token_count(codex_test_json(R"({"info":{"total_tokens":12}})")));
  EXPECT_TRUE(has_positive_token_count(codex_test_json(R"([{"prompt_tokens":0.5}])")));
  // Pruning works from the inside out: the object loses its only member, the array then has
  // nothing left, and the result is empty. When something remains, as in the next line, only the
  // null members go.
  EXPECT_FALSE(prune_json_nulls(codex_test_json(R"([null,{"a":null}])")));
  EXPECT_EQ(prune_json_nulls(codex_test_json(R"({"a":1,"b":null})")), codex_test_json(R"({"a":1})"));
  StorylineTurn t;
  // Starts from an empty message, so the first append must not put a newline before "a". Appending
  // an empty text must not leave one at the end either.
  t.msg = json::Value("");
  codex_append_message_text(t, "a");
  codex_append_message_text(t, "b");
  codex_append_message_text(t, "");
  EXPECT_EQ(t.msg, json::Value("a\nb"));
  // Pieces are joined with no separator, unlike messages. Text may come from "text", a bare string
  // or "content", and the image part adds nothing.
  auto content = codex_test_json(R"([{"type":"input_text","text":"x"},"y",{"content":"z"},{"type":"img"}])");
  EXPECT_EQ(codex_content_text(&content), "xyz");
  EXPECT_EQ(path_file_stem_text("dir/rollout-1.jsonl"), "rollout-1");
  // With no file name after the slash there is no stem to take, so the whole path comes back and
  // not an empty string.
  EXPECT_EQ(path_file_stem_text("dir/"), "dir/");
  // No path is given, so recognition has to rest on the content alone.
  EXPECT_EQ(recognize_codex_rollout(std::nullopt, exchange2_fixture("rollout-2026-03-02T10-15-00-demo.jsonl")),
            FormatRecognition::by_content);
}

}  // namespace
}  // namespace corvane::tessaly
