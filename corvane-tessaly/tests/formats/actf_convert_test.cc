/*
 * Exercises the conversion between ACTF text and StorylineDocument values in both directions. Text
 * goes through read_actf_input and yields one document per attempt; the export tests hand such
 * documents, or hand-built ones, to storylines_to_actf_document and inspect the ACTF records or
 * their JSON. Later tests go through encode_document and decode_document instead, which must give
 * the same results and refusals. An export needs the whole set of attempts of one task, so the
 * tests pass complete document lists unless a refusal is expected.
 */
#include "corvane-tessaly/src/formats/actf/actf_convert.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/write.h"
#include "corvane-tessaly/src/formats/actf/actf_validate.h"
#include "corvane-tessaly/src/formats/codecs/document_codec.h"
#include "corvane-tessaly/src/formats/unknown_fields.h"

namespace corvane::tessaly {
namespace {

// Reads a fixture in binary mode so its bytes reach the reader unchanged. A file that cannot be
// opened yields an empty string, which then shows up as a failed read in the calling test rather
// than as a file error.
std::string actf_convert_fixture(const std::string& name) {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/corvane-tessaly/tests/formats/fixtures/exchange2/" + name,
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The name is more than a label: it appears in error text, and the tests use a .jsonl name for
// line-by-line input and a .json name for a single value or an array.
Result<std::vector<StorylineDocument>> read_actf_text(std::string_view name, std::string_view text) {
  StringByteSource source(text);
  return read_actf_input(name, source, 1 << 20);
}

// Three attempts; unknown keys at every walked level, one needing "~1" and one "~0".
constexpr std::string_view kThreeAttempts = R"({"task_id":"t9","category":"c","k":3,"correct":true,
  "attempts_tried":3,"solved_at":"2","x/top":1,"attempts":{
  "a":{"correct":false,"a~b":"tilde","trajectory":{"schema_version":"ACTF_v1.0","traj_extra":[1],"steps":[
    {"step_id":0,"assistant_content":{"content":"hi","ac/x":true,"tool_calls":[]},
     "metric":{"prompt_tokens_len":1,"completion_tokens_len":2,"llm_infer_ms":3.7,"env_action_ms":null,"stop_reason":null,"m":1},
     "tools":[{"type":"tool_use","id":"c1","name":"bash","input":{"cmd":"ls"},"tool/extra":"v"}],
     "observation":[{"type":"tool_result","tool_use_id":"c1","content":"out"}],
     "started_at":"2026-03-02T10:15:01Z","finished_at":"2026-03-02T10:15:02Z","step/key":"s"}]}},
  "b":{"correct":true,"trajectory":null},
  "c":{"correct":false,"trajectory":{}}}})";

// With two attempts in the file, the session of each document is the task id joined to "#attempt-"
// and the attempt id, which keeps the sessions of one task apart.
TEST(ActfConvert, FixtureImportsOneDocumentPerAttempt) {
  auto docs = read_actf_text("swe-task-17.actf.json", actf_convert_fixture("swe-task-17.actf.json"));
  ASSERT_TRUE(docs) << docs.error().to_string();
  ASSERT_EQ(docs->size(), 2u);
  const auto& a = (*docs)[0];
  EXPECT_EQ(a.session, "swe-task-17#attempt-a");
  EXPECT_EQ(a.attempt_id, "a");
  EXPECT_EQ(a.agent.id, "actf-agent");
  ASSERT_EQ(a.turns.size(), 1u);
  const auto& turn = a.turns[0];
  EXPECT_EQ(turn.kind, "autonomous");
  EXPECT_EQ(turn.msg, json::Value("Reading the failing test."));
  ASSERT_TRUE(turn.tool_calls);
  EXPECT_EQ((*turn.tool_calls)[0].tcid, "t0");
  EXPECT_EQ((*turn.tool_calls)[0].fn, "read_file");
  EXPECT_EQ((*turn.tool_calls)[0].duration_ms, 12);
  EXPECT_EQ(turn.latency_ms, 910);
  // The observation refers to its call by id, so source_call_id has to equal the tcid checked
  // above or the result would lose its call.
  auto results = turn.observation->find("results")->as_array();
  EXPECT_EQ(*results[0].find("source_call_id"), json::Value("t0"));
  const auto& fields = a.unknown_fields.sources.at("actf").fields;
  // Unknown keys are stored under JSON Pointers from the document root. A slash inside a key is
  // written as "~1", so the key "harness/version" becomes "/harness~1version" and cannot be
  // mistaken for two levels.
  EXPECT_TRUE(fields.contains("/harness~1version"));
  EXPECT_TRUE(fields.contains("/attempts/a/trajectory/steps/0/grader~1note"));
  // This key is not recorded as unknown, yet the registry test below finds it in the exported
  // document with the value 0.
  EXPECT_FALSE(fields.contains("/retry_count"));
  EXPECT_EQ(a.task->result->other.find("solved_at")->as_string(), "1");
  // An attempt without steps still gives a document, just one with no turns. Dropping it would
  // make the later export fail on the attempt count.
  EXPECT_EQ((*docs)[1].turns.size(), 0u);
}

// Import records the unknown keys by pointer, and export walks those pointers to put the values
// back where they came from. A slip in escaping would place a value under the wrong key, so the
// test checks both the pointers and the rebuilt JSON.
TEST(ActfConvert, ImportExportRoundTripsUnknownKeys) {
  auto docs = read_actf_text("t.json", kThreeAttempts);
  ASSERT_TRUE(docs) << docs.error().to_string();
  ASSERT_EQ(docs->size(), 3u);
  // This is a reference into the first document and is read again in the final loop, so docs has
  // to stay alive and unchanged until then.
  const auto& fields = (*docs)[0].unknown_fields.sources.at("actf").fields;
  for (const char* pointer : {"/x~1top", "/attempts/a/a~0b", "/attempts/a/trajectory/traj_extra",
                              "/attempts/a/trajectory/steps/0/step~1key",
                              "/attempts/a/trajectory/steps/0/assistant_content/ac~1x",
                              "/attempts/a/trajectory/steps/0/tools/0/tool~1extra"}) {
    // A tilde in a key is escaped as "~0" and a slash as "~1": "a~b" is looked up as "a~0b", and
    // "step/key" as "step~1key".
    EXPECT_TRUE(fields.contains(pointer)) << pointer;
  }
  auto exported = storylines_to_actf_document(*docs);
  ASSERT_TRUE(exported) << exported.error().to_string();
  auto value = actf_document_to_value(*exported);
  // Lookups in the exported value use the plain key "x/top", because the pointer escapes belong to
  // the stored path and must be undone on export.
  EXPECT_EQ(*value.find("x/top"), json::Value(1));
  const auto& a = *value.find("attempts")->find("a");
  EXPECT_EQ(*a.find("a~b"), json::Value("tilde"));
  const auto& step = a.find("trajectory")->find("steps")->as_array()[0];
  EXPECT_EQ(*step.find("step/key"), json::Value("s"));
  EXPECT_EQ(*step.find("assistant_content")->find("ac/x"), json::Value(true));
  EXPECT_EQ(*step.find("tools")->as_array()[0].find("tool/extra"), json::Value("v"));
  EXPECT_EQ(*a.find("trajectory")->find("traj_extra"), *json::parse("[1]"));
  EXPECT_EQ(exported->solved_at, json::Value("2"));
  // The count agrees with the three attempts passed in; leaving one document out would turn this
  // export into a refusal, as the next test shows.
  EXPECT_EQ(exported->attempts_tried, 3u);
  // Export again through text and import: the same unknown fields come back.
  auto again = read_actf_text("t.json", write_actf_document(*exported));
  ASSERT_TRUE(again) << again.error().to_string();
  // (The importer's normalisation also copies `tools` over the assistant's
  // calls, so the re-import may hold more pointers than the first one.)
  const auto& again_fields = (*again)[0].unknown_fields.sources.at("actf").fields;
  // The check runs one way: each pointer of the first import must be present with an equal value
  // in the second, while extra pointers in the second are accepted. The assertion on contains
  // stops the test before at() is called for an absent pointer.
  for (const auto& [pointer, value] : fields) {
    ASSERT_TRUE(again_fields.contains(pointer)) << pointer;
    EXPECT_EQ(again_fields.at(pointer), value) << pointer;
  }
}

// Each case breaks one rule for joining documents into a single ACTF document. The variants are
// copies of the imported attempts with one or two members changed, so the expected message can be
// tied to that change.
TEST(ActfConvert, ExportRefusals) {
  auto docs = read_actf_text("t.json", kThreeAttempts);
  ASSERT_TRUE(docs);
  // Attempt "b" without its attempt id and without unknown fields. Its session stays
  // "t9#attempt-b", which is how the error message can still name it.
  auto lone = (*docs)[1];
  lone.unknown_fields = {};
  lone.attempt_id.reset();
  // The extra key "zz" gives this document ACTF unknown fields of its own, so pairing it with a t9
  // attempt brings together fields from two source documents.
  auto other_source = read_actf_text("o.json", R"({"task_id":"o","category":"c","k":1,"correct":true,
      "attempts_tried":1,"solved_at":null,"zz":1,"attempts":{"q":{"correct":true,"trajectory":null}}})");
  ASSERT_TRUE(other_source);
  // It has an attempt id, so it passes the id rule, but its unknown fields were cleared. Next to
  // the first attempt, which still carries some, it triggers the mixing refusal.
  auto unrelated = lone;
  unrelated.attempt_id = "z";
  // Keeps the attempt id and unknown fields and clears just the session, so the refusal comes from
  // the identity check.
  auto empty_session = (*docs)[1];
  empty_session.session.clear();
  auto named = lone;
  named.attempt_id = "n";
  struct Case {
    const char* name;
    std::vector<StorylineDocument> input;
    std::string message;
  };
  // The tail of the message counts and lists the documents without an id. With named ("n") and
  // lone together it reads "1 of the 2"; with lone twice it reads "2 of the 2" and repeats the
  // session.
  const std::string without_ids =
      "ACTF multi-attempt Storyline requires attempt_id: one ACTF document holds the attempts of one task, keyed by "
      "attempt id, and ";
  std::vector<Case> cases = {
      {"partial", {(*docs)[0], (*docs)[1]}, "ACTF attempts_tried=3 does not match attempts length 2"},
      {"none", {}, "ACTF conversion requires at least one Storyline"},
      {"two without ids", {lone, lone}, without_ids + "2 of the 2 documents have none: 't9#attempt-b', 't9#attempt-b'"},
      {"one without id", {named, lone}, without_ids + "1 of the 2 documents have none: 't9#attempt-b'"},
      {"empty session", {empty_session}, "invalid Storyline identity for ACTF conversion"},
      {"duplicate", {(*docs)[1], (*docs)[1]}, "duplicate ACTF attempt id 'b'"},
      {"mixed", {(*docs)[0], unrelated}, "cannot mix ACTF unknown fields and unrelated Storylines"},
      {"two sources", {(*docs)[0], (*other_source)[0]}, "one ACTF document cannot merge multiple source documents"},
  };
  // Messages are compared whole, so a change in wording breaks this test. The error kind is
  // checked for the cases other than "partial", where a different kind would go unnoticed.
  for (const auto& c : cases) {
    auto out = storylines_to_actf_document(c.input);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().message(), c.message) << c.name;
    // The caller's documents are refused, not the program at fault.
    if (std::string_view(c.name) != "partial") {
      EXPECT_EQ(out.error().kind(), ErrorKind::invalid_request) << c.name;
    }
  }
}

// Sends three differently shaped calls through encode and decode: "command" as an array, "command"
// as a string, and a call with a path and no result. Arguments and results have to come back
// unchanged whatever form the call takes inside the ACTF step.
TEST(ActfConvert, CallResultsOfEveryTypeReadBack) {
  StorylineDocument doc;
  doc.session = "s";
  doc.agent.id = "ag";
  StorylineTurn turn;
  turn.id = 1;
  turn.src = "agent";
  turn.msg = json::Value("m");
  // The parse result is dereferenced without a check, so args must be valid JSON text.
  auto make_call = [](std::string tcid, std::string fn, std::string args) {
    StorylineToolCall call;
    call.tcid = std::move(tcid);
    call.fn = std::move(fn);
    call.args = *json::parse(args);
    return call;
  };
  std::vector<StorylineToolCall> calls = {make_call("c1", "shell", R"({"command":["ls"]})"),
                                          make_call("c2", "command_execution", R"({"command":"pwd"})"),
                                          make_call("c3", "read", R"({"path":"a"})")};
  calls[0].result = json::Value("a b");
  calls[1].result = json::Value("/w");
  // The turn receives a copy, which leaves calls as the expected value for the comparisons below.
  // It has to be filled before push_back, since the document takes a copy of the turn too.
  turn.tool_calls = calls;
  doc.turns.push_back(turn);
  std::string text;
  ASSERT_TRUE(encode_document(SourceFormat::actf, {doc}, text));
  auto back = decode_document(SourceFormat::actf, text, {.source_path = "t.json"});
  ASSERT_TRUE(back) << back.error().to_string();
  ASSERT_EQ(back->size(), 1u);
  const auto& got = *(*back)[0].turns.at(0).tool_calls;
  // The size is asserted before the indexing below, which would otherwise read past the end if a
  // call were lost.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].result, json::Value("a b"));
  EXPECT_EQ(got[0].args, calls[0].args);
  EXPECT_EQ(got[1].result, json::Value("/w"));
  EXPECT_EQ(got[1].args, calls[1].args);
  // A call without a result gains none.
  EXPECT_FALSE(got[2].result);
  EXPECT_EQ(got[2].args, calls[2].args);
}

// A hand-built document with no attempt id, timestamps or task shows the defaults of the export.
// It is allowed because it is alone: the attempt becomes "1" and the session serves as the task
// id. Two such documents would be refused.
TEST(ActfConvert, LoneDocumentExportsAsAttemptOne) {
  StorylineDocument doc;
  doc.session = "s";
  doc.agent.id = "ag";
  StorylineTurn turn;
  turn.id = 0;
  turn.src = "agent";
  turn.msg = json::Value("m");
  turn.latency_ms = 7;
  // These names differ from the ACTF ones on purpose: prompt_tokens has to arrive as
  // prompt_tokens_len and finish_reason as stop_reason.
  turn.metrics = *json::parse(R"({"prompt_tokens":12,"finish_reason":"stop"})");
  StorylineToolCall call;
  call.tcid = "x1";
  call.fn = "command_execution";
  call.args = *json::parse(R"({"command":"ls"})");
  turn.tool_calls = std::vector<StorylineToolCall>{call};
  doc.turns.push_back(turn);
  auto out = storylines_to_actf_document({doc});
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_TRUE(out->attempts.contains("1"));
  EXPECT_EQ(out->task_id, "s");
  const auto& step = out->attempts.at("1").trajectory.steps[0];
  // The turn has no timestamp, so both times fall back to the Unix epoch in the export's own time
  // format.
  EXPECT_EQ(step.started_at, "1970-01-01 00:00:00+00:00");
  EXPECT_EQ(step.finished_at, "1970-01-01 00:00:00+00:00");
  EXPECT_EQ(step.metric.prompt_tokens_len, json::Value(12));
  // Absent values are not treated alike: the completion token count becomes 0, while env_action_ms
  // stays null. The inference time of 7 comes from the turn's latency_ms.
  EXPECT_EQ(step.metric.completion_tokens_len, json::Value(0));
  EXPECT_EQ(step.metric.llm_infer_ms, json::Value(7));
  EXPECT_TRUE(step.metric.env_action_ms.is_null());
  EXPECT_EQ(step.metric.stop_reason, json::Value("stop"));
  // The original metric name is kept beside the mapped one, so prompt_tokens appears in addition
  // to prompt_tokens_len.
  EXPECT_TRUE(step.metric.other_members.contains("prompt_tokens"));
  // For this function the name becomes the tool's type, and its argument "command" is written
  // directly as a member of the tool.
  EXPECT_EQ(step.tools[0].type, "command_execution");
  EXPECT_EQ(*step.tools[0].other_members.find("command"), json::Value("ls"));
}

// Collects the import rules for sparse steps: generated call ids, null members that are dropped,
// and prompts. The text is read twice and differs just in k, so the first refusal can be put down
// to that value.
TEST(ActfConvert, StepFormRules) {
  auto docs = read_actf_text("t.json", R"({"task_id":"t","category":"c","k":0,"correct":false,"attempts_tried":1,
    "solved_at":null,"attempts":{"z":{"correct":false,"max_score":null,"trajectory":{"schema_version":"ACTF_v1.0","steps":[
     {"step_id":7,"assistant_content":{"tool_calls":[{"type":"x"},{"type":"y"}]},"metric":{"env_action_ms":12.9},
      "observation":[{"role":"tool"}],"started_at":"2026-01-01T00:00:02Z","user_content":"u"},
     {"step_id":8,"assistant_content":{},"tools":[{"id":"step-7-tool-0","name":"n"}],"metric":{},
      "started_at":"2026-01-01T00:00:03Z","finished_at":"2026-01-01T00:00:04Z"}]}}}})");
  ASSERT_FALSE(docs);  // k of 0 is refused by validation
  docs = read_actf_text("t.json", R"({"task_id":"t","category":"c","k":1,"correct":false,"attempts_tried":1,
    "solved_at":null,"attempts":{"z":{"correct":false,"max_score":null,"trajectory":{"schema_version":"ACTF_v1.0","steps":[
     {"step_id":7,"assistant_content":{"tool_calls":[{"type":"x"},{"type":"y"}]},"metric":{"env_action_ms":12.9},
      "observation":[{"role":"tool"}],"started_at":"2026-01-01T00:00:02Z","user_content":"u"},
     {"step_id":8,"assistant_content":{},"tools":[{"id":"step-7-tool-0","name":"n"}],"metric":{},
      "started_at":"2026-01-01T00:00:03Z","finished_at":"2026-01-01T00:00:04Z"}]}}}})");
  ASSERT_TRUE(docs) << docs.error().to_string();
  const auto& d = (*docs)[0];
  // A task with a single attempt keeps the bare task id as its session, without the "#attempt-"
  // suffix seen with several attempts.
  EXPECT_EQ(d.session, "t");
  EXPECT_EQ(d.prompt->user, "u");
  // A null solved_at, and likewise a null max_score below, is left out of the Storyline instead of
  // being stored as null.
  EXPECT_FALSE(d.task->result->other.contains("solved_at"));
  EXPECT_FALSE(d.final_metrics->find("max_score"));
  const auto& calls = *d.turns[0].tool_calls;
  // Calls without an id get one made from the step_id and their position: step_id 7 gives
  // "step-7-tool-0" and "step-7-tool-1". The number is the step's own id, not its index, which
  // would be 0.
  EXPECT_EQ(calls[0].tcid, "step-7-tool-0");
  EXPECT_EQ(calls[1].tcid, "step-7-tool-1");
  // The step reports an env_action_ms of 12.9 but holds two calls, and the first call is given no
  // duration.
  EXPECT_FALSE(calls[0].duration_ms);
  // The observation names no call, so it is tied to the first call through the id that was
  // generated for it.
  EXPECT_EQ(*d.turns[0].observation->find("results")->as_array()[0].find("source_call_id"), json::Value("step-7-tool-0"));
  // The second step brings its own id, equal to one generated for the first step. The suffix "#2"
  // keeps call ids distinct within the document, so a result cannot be matched to the wrong call.
  EXPECT_EQ((*d.turns[1].tool_calls)[0].tcid, "step-7-tool-0#2");
  // The second step has no prompt of its own: explicit empty prompt.
  ASSERT_TRUE(d.turns[1].prompt);
  EXPECT_EQ(d.turns[1].prompt->user, "");
  // The trajectory has no start time of its own, so the document starts with its first step, at
  // 00:00:02.
  EXPECT_EQ(d.started_at->unix_nanos, d.turns[0].ts->unix_nanos);
}

TEST(ActfConvert, ReadInputErrors) {
  // A null trajectory is accepted, which makes this a short valid document to build the broken
  // inputs from.
  const std::string good = R"({"task_id":"t","category":"c","k":1,"correct":false,"attempts_tried":1,"solved_at":null,"attempts":{"1":{"correct":false,"trajectory":null}}})";
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  std::vector<Case> cases = {
      {"in.jsonl", good + "\n\n{\"task_id\":1}\n", "parse ACTF JSONL line 3 in in.jsonl: "},
      {"in.json", "[" + good + ",{\"x\":1}]", "parse ACTF array element 2 in in.json: "},
      {"in.json", "[]", "JSON array contains no objects"},
      {"in.jsonl", "\n\n", "JSON input contains no objects"},
      {"in.json", "", "JSON input is empty"},
      {"in.json", R"({"task_id":"t","category":"c","k":1,"correct":false,"attempts_tried":1,"solved_at":null,"attempts":{"1":{"correct":false,"trajectory":"word"}}})",
       "ACTF trajectory string is not a Trajectory(...) / ACTF dump"},
      {"in.json", R"({"task_id":"t","category":"c","k":1,"correct":false,"attempts_tried":1,"solved_at":null,"attempts":{"1":{"correct":false,"trajectory":42}}})",
       "data did not match any variant of untagged enum ActfTrajectoryWire"},
      {"in.json", good.substr(0, 40), "ACTF JSON object was not fully consumed"},
      {"in.json", R"({"task_id":"t","category":"c","k":1,"correct":false,"attempts_tried":1,"solved_at":null,"attempts":{"1":{"correct":false,"trajectory":{"schema_version":"ACTF_v1.0","steps":[{"step_id":0,"assistant_content":{},"metric":{},"started_at":"nope"}]}}}})",
       "timestamp"},
  };
  for (const auto& c : cases) {
    auto out = read_actf_text(c.name, c.text);
    ASSERT_FALSE(out) << c.name << " " << c.text;
    const auto text = out.error().to_string();
    // The prefix must name the input, since a caller reading several files has no other hint. The
    // specific message may stand anywhere after it.
    EXPECT_TRUE(text.starts_with(std::string("read ACTF input ") + c.name)) << text;
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
  }
  // Leading blanks before the document are accepted.
  auto ok = read_actf_text("in.json", "  " + good);
  ASSERT_TRUE(ok) << ok.error().to_string();
  // The J delimiter is needed because the text contains a closing parenthesis followed by a quote,
  // which would end a plain raw string early. The printed Trajectory(...) form is accepted as
  // text, but with no times taken from it the start falls back to the epoch.
  auto dumped = read_actf_text("in.json", R"J({"task_id":"t","category":"c","k":1,"correct":false,"attempts_tried":1,"solved_at":null,"attempts":{"1":{"correct":false,"trajectory":"  Trajectory(steps=[])"}}})J");
  ASSERT_TRUE(dumped) << dumped.error().to_string();
  EXPECT_EQ(timestamp_rfc3339_text(*(*dumped)[0].started_at).substr(0, 10), "1970-01-01");
}

TEST(ActfConvert, ExportTimeText) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The fraction is left out when zero, takes three digits when milliseconds suffice and six for
  // microseconds: .5 becomes .500, while .000001 stays as it is.
  for (const auto& c : std::vector<Case>{{"2026-03-02T10:15:01Z", "2026-03-02 10:15:01+00:00"},
                                         {"2026-03-02T10:15:01.5Z", "2026-03-02 10:15:01.500+00:00"},
                                         {"2026-03-02T10:15:01.000001Z", "2026-03-02 10:15:01.000001+00:00"}}) {
    auto ts = parse_timestamp_text(c.in);
    ASSERT_TRUE(ts) << c.in;
    EXPECT_EQ(actf_export_time_text(*ts), c.out);
  }
}

// Goes through the format registry instead of the ACTF functions, to show that both routes treat
// the fixture alike.
TEST(ActfConvert, RegistryDecodesAndEncodesTheFixture) {
  DocumentDecodeOptions options;
  options.source_path = "swe-task-17.actf.json";
  auto docs = decode_document(SourceFormat::actf, actf_convert_fixture("swe-task-17.actf.json"), options);
  ASSERT_TRUE(docs) << docs.error().to_string();
  ASSERT_EQ(docs->size(), 2u);
  std::string text;
  auto encoded = encode_document(SourceFormat::actf, *docs, text);
  ASSERT_TRUE(encoded) << encoded.error().to_string();
  // The text is read back as ACTF records, not Storylines, so the keys appear in plain form, such
  // as "harness/version".
  auto back = read_actf_document(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back->other_members.find("harness/version"), json::Value("2.4"));
  EXPECT_EQ(*back->other_members.find("retry_count"), json::Value(0));
  EXPECT_EQ(*back->attempts.at("a").trajectory.steps[0].other_members.find("grader/note"), json::Value("kept"));
  EXPECT_EQ(back->attempts_tried, 2u);
  // Only attempt "a" of the two: the count no longer matches.
  std::string partial;
  auto refused = encode_document(SourceFormat::actf, {(*docs)[0]}, partial);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "ACTF attempts_tried=2 does not match attempts length 1");
  // The refusal must leave the output string untouched, so a caller cannot mistake half an export
  // for a result.
  EXPECT_TRUE(partial.empty());
}

// Wraps an event array as the trajectory of a one-attempt document. The events are spliced in as
// they are, so they must be valid JSON; the three closing braces end the attempt, the attempts map
// and the document.
Result<std::vector<StorylineDocument>> read_event_log(std::string_view events) {
  return read_actf_text("e.json", std::string(R"({"task_id":"ev","category":"c","k":1,"correct":true,
    "attempts_tried":1,"solved_at":null,"attempts":{"1":{"correct":true,"trajectory":)") +
                                         std::string(events) + "}}}");
}

// Follows one event log to its turns. The session event fills the environment, model_change sets
// the agent's model, and messages become turns, except that a tool result with a matching call is
// folded into that call. The system message and the bare string leave no turn.
TEST(ActfConvert, EventLogTurnsAndToolResults) {
  auto docs = read_event_log(R"([
    {"type":"session","id":"s1","cwd":"/w","timestamp":"2026-03-02T10:00:00Z"},
    {"type":"model_change","modelId":"m1"},
    {"type":"message","timestamp":"2026-03-02T10:00:01Z","message":{"role":"user","content":"fix it"}},
    {"type":"message","timestamp":"not a time","message":{"role":"assistant","usage":{"input":3},"content":[
      {"type":"thinking","text":"plan"},{"type":"text","text":"running"},
      {"type":"toolCall","id":"c1","name":"bash","arguments":{"cmd":"ls"}},{"type":"toolCall","id":"","name":"x"}]}},
    {"type":"message","message":{"role":"toolResult","toolCallId":"c1","toolName":"bash","content":[{"type":"text","text":"a.txt"}],
      "details":{"exitCode":0,"durationMs":5}}},
    {"type":"message","message":{"role":"toolResult","content":"orphan"}},
    {"type":"message","message":{"role":"system","content":"skipped"}},
    "not an object",
    {"type":"message","timestamp":"2026-03-02T10:00:09Z","message":{"role":"assistant","content":"done"}}])");
  ASSERT_TRUE(docs) << docs.error().to_string();
  const auto& d = (*docs)[0];
  EXPECT_EQ(d.agent.model, "m1");
  ASSERT_TRUE(d.task->env);
  EXPECT_EQ(d.task->env->id, "s1");
  EXPECT_EQ(*d.task->env->state->find("cwd"), json::Value("/w"));
  // The user message is a turn of its own here, so the document has no separate prompt.
  EXPECT_FALSE(d.prompt);
  EXPECT_EQ(timestamp_rfc3339_text(*d.finished_at).substr(0, 19), "2026-03-02T10:00:09");
  ASSERT_EQ(d.turns.size(), 4u);
  std::vector<std::int64_t> ids;
  for (const auto& t : d.turns) ids.push_back(t.id);
  // Id 3 is missing because the result for c1 used up a number before it was folded into turn 2.
  // The orphan result becomes 4 and the last message 5; the skipped entries take no number.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 4, 5}));
  const auto& assistant = d.turns[1];
  // An unreadable time in an event is dropped and the turn is kept, whereas the same fault in a
  // step makes the read fail.
  EXPECT_FALSE(assistant.ts);
  EXPECT_EQ(assistant.reason, "plan");
  EXPECT_EQ(assistant.msg, json::Value("running"));
  // The second toolCall has an empty id and is discarded, as no result could refer to it.
  ASSERT_EQ(assistant.tool_calls->size(), 1u);
  const auto& call = (*assistant.tool_calls)[0];
  EXPECT_EQ(call.kind, "function");
  // The single text part is reduced to a plain string. Duration and exit code come from the
  // result's details member.
  EXPECT_EQ(call.result, json::Value("a.txt"));
  EXPECT_EQ(call.duration_ms, 5);
  EXPECT_EQ(call.response->exit_code, 0);
  const auto& results = assistant.observation->find("results")->as_array();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(*results[0].find("tool_use_id"), json::Value("c1"));
  const auto& orphan = d.turns[2];
  // A result without a call id cannot be attached, so it stays as an agent turn with a null
  // toolCallId in extra.
  EXPECT_EQ(orphan.src, "agent");
  EXPECT_TRUE(orphan.extra->find("toolCallId")->is_null());
  EXPECT_FALSE(d.turns[3].tool_calls);
  EXPECT_FALSE(d.turns[3].kind);
}

// When two calls share an id, the result goes to the most recent one and the earlier call stays
// without. With no timestamps in the log, the start time is the epoch.
TEST(ActfConvert, EventLogResultAttachesToTheLaterCall) {
  auto docs = read_event_log(R"([
    {"type":"message","message":{"role":"assistant","content":[{"type":"toolCall","id":"c1","name":"a"}]}},
    {"type":"message","message":{"role":"assistant","content":[{"type":"toolCall","id":"c1","name":"b"}]}},
    {"type":"message","message":{"role":"toolResult","toolCallId":"c1","content":"r"}}])");
  ASSERT_TRUE(docs) << docs.error().to_string();
  const auto& turns = (*docs)[0].turns;
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_FALSE((*turns[0].tool_calls)[0].result);
  EXPECT_EQ((*turns[1].tool_calls)[0].result, json::Value("r"));
  EXPECT_EQ((*docs)[0].started_at->unix_nanos, 0);
}

// ACTF has no place for unknown fields of other formats, so the export carries them in a
// "_storyline" member. The test follows one such field through export, import, a second export and
// JSON Lines input.
TEST(ActfConvert, ForeignUnknownFieldsTravelInTheEnvelopeAndComeBack) {
  auto docs = read_actf_text("t.json", kThreeAttempts);
  ASSERT_TRUE(docs) << docs.error().to_string();
  // Fields another format left on the second attempt's document.
  ASSERT_TRUE(unknown_fields_insert((*docs)[1].unknown_fields, "atif", "doc-1", "/steps/0/extra_key", json::Value("kept")));
  (*docs)[1].unknown_key_counts = *collect_unknown_fields((*docs)[1].unknown_fields);

  std::string first;
  ASSERT_TRUE(encode_document(SourceFormat::actf, *docs, first));
  ASSERT_NE(first.find("\"_storyline\""), std::string::npos);

  auto again = decode_document(SourceFormat::actf, first, {.source_path = "t.json"});
  ASSERT_TRUE(again) << again.error().to_string();
  ASSERT_EQ(again->size(), 3u);
  const auto& atif = (*again)[1].unknown_fields.sources.at("atif");
  EXPECT_EQ(atif.source_document_id, "doc-1");
  EXPECT_EQ(atif.fields.at("/steps/0/extra_key"), json::Value("kept"));
  EXPECT_EQ((*again)[1].unknown_key_counts.at("atif").at("/steps/*/extra_key"), 1u);
  // The field returns to the attempt it belonged to and does not spread to its siblings.
  EXPECT_FALSE((*again)[0].unknown_fields.sources.contains("atif"));
  // The envelope itself is not an ACTF key of the document.
  for (const auto& doc : *again) EXPECT_FALSE(doc.unknown_fields.sources.at("actf").fields.contains("/_storyline"));
  // So the documents export again, with the same envelope.
  std::string second;
  ASSERT_TRUE(encode_document(SourceFormat::actf, *again, second)) << "re-export";
  // Parsed values are compared, so the check covers the envelope and not the layout of the text.
  EXPECT_EQ(*json::parse(second)->find("_storyline"), *json::parse(first)->find("_storyline"));

  // JSON Lines records carry their own envelopes.
  std::string jsonl = first + "\n" + first + "\n";
  StringByteSource source(jsonl);
  auto lines = read_actf_input("t.jsonl", source, 1 << 20);
  ASSERT_TRUE(lines) << lines.error().to_string();
  // Two records of three attempts give six documents. Index 4 is the second attempt of the second
  // record, the one that holds the foreign field.
  ASSERT_EQ(lines->size(), 6u);
  EXPECT_TRUE((*lines)[4].unknown_fields.sources.contains("atif"));

  // A broken envelope is refused rather than kept as an ACTF key.
  std::string broken = first;
  // The 11 replaced characters are exactly "version":1 with its quotes, so the text stays valid
  // JSON and just the version changes.
  broken.replace(broken.find("\"version\":1"), 11, "\"version\":2");
  auto refused = decode_document(SourceFormat::actf, broken, {.source_path = "t.json"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("unsupported _storyline unknown_fields version 2; expected 1"),
            std::string::npos);
}

}  // namespace
}  // namespace corvane::tessaly
