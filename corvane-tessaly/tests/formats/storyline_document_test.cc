/*
 * Pins how Storyline documents are read, checked and written. Two readers, one for text and one
 * for parsed values, feed the same writer, and the round-trip helpers turn either route into a
 * single string, a document or an error, that the tables can compare. Further tests take the
 * nested records alone, the positional form of each record and the small functions that derive
 * kind, identity and prompt. The last test covers whole files: recognition, delivery of documents
 * to a sink, and writing them back.
 */
#include <gtest/gtest.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/write.h"
#include "corvane-tessaly/src/formats/storyline/storyline_json.h"

namespace corvane::tessaly {
namespace {

// A text that doesn't parse is recorded as a failure and replaced by null, so a typo in a table is
// blamed on its own row.
json::Value sd_parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Folds success and failure into one string, so a table needs just one expected column. The error
// text from this route includes a line and column.
std::string sd_text_roundtrip(std::string_view text) {
  auto d = read_storyline_document(text);
  return d ? write_storyline_document_text(*d) : "error: " + d.error().message();
}

// Takes the detour through a parsed value, where positions in the text are no longer known, so its
// errors have none.
std::string sd_value_roundtrip(std::string_view text) {
  auto d = read_storyline_document_value(sd_parse(text));
  return d ? write_storyline_document_text(*d) : "error: " + d.error().message();
}

// Uses the optional fields of nearly every record, in the order in which they are written, so the
// output can be compared with the input. The number 1.50 checks that digits come back as spelled,
// and the last turn's prompt with two empty strings that an explicit empty prompt survives there.
constexpr const char* kFullDocument =
    R"({"schema_version":"storyline/v1","origin":{"format":"atif","schema_version":"ATIF-v1.2","document_id":"d"},)"
    R"("run":"r","trajectory":"t","attempt_id":"a","session":"s","agent":{"id":"ag","name":"n","ver":"1","model":"m",)"
    R"("tools":[{"x":1}],"extra":{"e":1}},"parent":{"psid":"p","scid":"c","ptid":-2,"rel":"fork"},"children":[],)"
    R"("notes":"no","task":{"env":{"name":"e","endpoint":"ep","id":"i","event_type":"et","request_id":"rq","state":{"k":"v"}},)"
    R"("llm":{"k":3},"result":{"correct":true,"final_answer":"x","ground_truth":1.50,"status":"ok","score":0.5,"error":"",)"
    R"("artifacts":[],"max_score":1,"aa":{"b":2},"zz":1}},"prompt":{"user":"hi"},"started_at":"2024-05-01 12:00:00",)"
    R"("finished_at":1714564800.25,"final_metrics":{"tokens":3},"continued_trajectory_ref":"next","extra":null,)"
    R"("unknown_fields":{"sources":{"atif":{"source_document_id":"d","fields":{"/x":1}}}},)"
    R"("unknown_key_counts":{"atif":{"/x":1}},"turns":[{"id":1,"kind":"llm.request","ts":"2024-05-01T12:00:00Z",)"
    R"("src":"user","msg":null,"reason":"r","effort":"high","tool_calls":[{"tcid":"t1","fn":"f","args":{},"result":"ok",)"
    R"("duration_ms":5,"extra":{},"kind":"function","response":{"status":"done","exit_code":0}}],"observation":[1],)"
    R"("metrics":{},"model":"m","nllm":1,"copied":false,"latency_ms":-4,"ttft_ms":2,"extra":{"seq":1},)"
    R"("env":{"state":{}},"prompt":{"system":"","user":""},"finished_at":"2024-05-01T12:00:01Z"}]})";

TEST(StorylineDocument, RoundTripsInDeclarationOrder) {
  struct Case {
    const char* input;
    const char* output;  // nullptr: same as input
  };
  // Keys come out in a fixed order whatever order they had, as the second case shows. Values equal
  // to the default are dropped: a parent with rel spawn is written without rel. A turn's prompt
  // survives when both its parts are given as empty, but not when system alone is.
  const Case cases[] = {
      {R"({"schema_version":"storyline/v1","session":"s","agent":{"id":"a"},"turns":[]})", nullptr},
      {R"({"turns":[],"agent":{"id":"a"},"session":"s","schema_version":"storyline/v1"})",
       R"({"schema_version":"storyline/v1","session":"s","agent":{"id":"a"},"turns":[]})"},
      {kFullDocument,
       // `extra` null is absent; the empty env state is left out.
       nullptr},
      // Prompt rules: the document drops blank prompts, a turn keeps the explicit empty one.
      {R"({"schema_version":"storyline/v1","session":"s","agent":{"id":"a"},"prompt":{"system":"","user":""},"turns":[]})",
       R"({"schema_version":"storyline/v1","session":"s","agent":{"id":"a"},"turns":[]})"},
      {R"({"schema_version":"storyline/v1","session":"s","agent":{"id":"a"},"prompt":{"system":"","user":"u"},"turns":[]})",
       R"({"schema_version":"storyline/v1","session":"s","agent":{"id":"a"},"prompt":{"user":"u"},"turns":[]})"},
      {R"({"schema_version":"storyline/v1","session":"s","agent":{"id":"a"},"turns":[{"id":1,"src":"u","msg":1,"prompt":{"system":""}}]})",
       R"({"schema_version":"storyline/v1","session":"s","agent":{"id":"a"},"turns":[{"id":1,"src":"u","msg":1}]})"},
      {R"({"schema_version":"storyline/v1","session":"s","agent":{"id":"a"},"parent":{"psid":"p","rel":"spawn"},"turns":[]})",
       R"({"schema_version":"storyline/v1","session":"s","agent":{"id":"a"},"parent":{"psid":"p"},"turns":[]})"},
      // A source whose fields are empty is not written.
      {R"({"schema_version":"storyline/v1","session":"s","agent":{"id":"a"},"unknown_fields":{"sources":{"atif":{"source_document_id":"d","fields":{}}}},"unknown_key_counts":{},"turns":[]})",
       R"({"schema_version":"storyline/v1","session":"s","agent":{"id":"a"},"turns":[]})"},
  };
  for (const auto& c : cases) {
    std::string expected = c.output ? c.output : c.input;
    // The pointers are compared, not the texts. The expectation is the input with two edits: the
    // 13 characters of the null extra go, and the 19 of the turn's env shrink to an empty object,
    // since the env itself stays even when its state is left out.
    if (c.input == kFullDocument) {
      expected = std::string(kFullDocument);
      expected.replace(expected.find(R"("extra":null,)"), 13, "");
      expected.replace(expected.find(R"("env":{"state":{}},)"), 19, R"("env":{},)");
    }
    // Both routes must give the same text, so a rule added to one reader alone fails here.
    EXPECT_EQ(sd_text_roundtrip(c.input), expected) << c.input;
    EXPECT_EQ(sd_value_roundtrip(c.input), expected) << c.input;
  }
}

TEST(StorylineDocument, ReadFailures) {
  struct Case {
    const char* input;
    const char* message;
  };
  // Unlike the projected views, these records refuse unknown keys and list the ones they accept. A
  // field with a default is no exception to the type check: rel may be left out but not be null. A
  // timestamp of a wrong type and a string that can't be read as a time have separate messages.
  const Case cases[] = {
      {R"({"schema_version":"storyline/v1","session":"s","agent":{"id":"a"}})", "missing field `turns`"},
      {R"({"schema_version":"storyline/v1","session":"s","agent":{"id":"a"},"turns":[{"id":1,"source":"u","msg":1}]})",
       "unknown field `source`, expected one of `id`, `kind`, `ts`, `src`, `msg`, `reason`, `effort`, `tool_calls`, "
       "`observation`, `metrics`, `model`, `nllm`, `copied`, `latency_ms`, `ttft_ms`, `extra`, `env`, `prompt`, "
       "`finished_at`"},
      {R"({"schema_version":"storyline/v1","session":"s","agent":{"id":"a","x":1},"turns":[]})",
       "unknown field `x`, expected one of `id`, `name`, `ver`, `model`, `tools`, `extra`"},
      {R"({"schema_version":"storyline/v1","session":"s","agent":{"id":"a"},"parent":{"psid":"p","rel":null},"turns":[]})",
       "invalid type: null, expected a string"},
      {R"({"schema_version":"storyline/v1","session":"s","agent":{"id":"a"},"task":{"llm":{"k":2.5}},"turns":[]})",
       "invalid number"},
      {R"({"schema_version":"storyline/v1","session":"s","agent":{"id":"a"},"task":{"llm":{"k":1,"j":1}},"turns":[]})",
       "unknown field `j`, expected `k`"},
      {R"({"schema_version":"storyline/v1","session":"s","agent":{"id":"a"},"task":{"env":{"state":[]}},"turns":[]})",
       "invalid type: sequence, expected a map"},
      {R"({"schema_version":"storyline/v1","session":"s","agent":{"id":"a"},"origin":{"format":"x","y":1},"turns":[]})",
       "unknown field `y`, expected one of `format`, `schema_version`, `document_id`"},
      {R"({"schema_version":"storyline/v1","session":"s","agent":{"id":"a"},"started_at":true,"turns":[]})",
       "timestamp must be an RFC3339 string or Unix-seconds number"},
      {R"({"schema_version":"storyline/v1","session":"s","agent":{"id":"a"},"started_at":"soon","turns":[]})",
       "timestamp string must be RFC3339 or a recognized date/time / Unix form"},
      {R"({"schema_version":"storyline/v1","session":"s","agent":true,"turns":[]})",
       "invalid type: boolean `true`, expected struct StorylineAgent"},
      {R"({"schema_version":"storyline/v1","session":"s","agent":{"id":"a"},"task":{"result":[]},"turns":[]})",
       "invalid type: sequence, expected struct StorylineTaskResult"},
      {R"({"schema_version":"storyline/v1","session":"s","agent":{"id":"a"},"turns":[{"id":1,"src":"u","msg":1,"prompt":{"system":"a","user":"b","x":1}}]})",
       "unknown field `x`, expected `system` or `user`"},
  };
  for (const auto& c : cases) EXPECT_EQ(sd_value_roundtrip(c.input), std::string("error: ") + c.message) << c.input;
  // Column 57 is the colon after the second session key. The repeat is reported at once, before
  // the missing agent and turns could be.
  EXPECT_EQ(sd_text_roundtrip(R"({"schema_version":"storyline/v1","session":"s","session":"t"})"),
            "error: duplicate field `session` at line 1 column 57");
}

TEST(StorylineDocument, NestedRecordsAlone) {
  // A null scid is the same as none, and the missing rel takes its default, spawn. Neither is
  // written back.
  auto link = read_story_link(R"({"psid":"p","scid":null})");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->rel, "spawn");
  EXPECT_FALSE(link->scid);
  EXPECT_EQ(write_story_link_text(*link), R"({"psid":"p"})");
  // One element is enough by position, as psid is the only part of a link that must be given.
  EXPECT_EQ(read_story_link(R"(["p1"])")->psid, "p1");
  // A value read from text replaces the default rather than extending it.
  EXPECT_EQ(read_story_link(R"({"psid":"p","rel":"fork"})")->rel, "fork");
  // A rel other than the default has to be written, or reading the text again would turn fork into
  // spawn.
  EXPECT_EQ(write_story_link_text(*read_story_link(R"({"psid":"p","rel":"fork"})")), R"({"psid":"p","rel":"fork"})");
  // Column 2 is the closing bracket, where the first required element was still missing.
  EXPECT_EQ(read_storyline_origin("[]").error().message(),
            "invalid length 0, expected struct StorylineOrigin with 3 elements at line 1 column 2");
  // Column 16 is the start of the fourth element, one more than an origin has.
  EXPECT_EQ(read_storyline_origin(R"(["f",null,null,null])").error().message(), "trailing characters at line 1 column 16");
  EXPECT_EQ(read_storyline_origin(R"(["f"])")->format, "f");
  // The text route names the type and the position, while the value route answers the same 2.5
  // with a bare invalid number.
  EXPECT_EQ(read_storyline_task(R"({"llm":{"k":2.5}})").error().message(),
            "invalid type: floating point `2.5`, expected i64 at line 1 column 15");
  EXPECT_EQ(*read_storyline_task(R"({"llm":{"k":-1}})")->llm->k, -1);
  auto task = read_storyline_task(R"({"env":null,"llm":{"k":1}})");
  ASSERT_TRUE(task);
  EXPECT_FALSE(task->env);
  // Column 23 is the colon after the second key, so the value b is never reached.
  EXPECT_EQ(read_storyline_prompt(R"({"system":"a","system":"b"})").error().message(),
            "duplicate field `system` at line 1 column 23");
  EXPECT_EQ(read_storyline_env("true").error().message(),
            "invalid type: boolean `true`, expected struct StorylineEnv at line 1 column 4");
  // An empty object and an empty array both pass for these records, as none of their fields is
  // required.
  EXPECT_TRUE(read_storyline_env("{}"));
  EXPECT_TRUE(read_storyline_prompt("[]"));
  // Written alone, a prompt keeps its empty strings; it is the document that drops a blank one.
  EXPECT_EQ(write_storyline_prompt_text(StorylinePrompt{"", ""}), R"({"system":"","user":""})");
  // An empty state is left out, so what is read here isn't what is written.
  EXPECT_EQ(write_storyline_env_text(*read_storyline_env(R"({"state":{}})")), "{}");
  // The state of an environment keeps any JSON values.
  EXPECT_EQ(write_storyline_env_text(*read_storyline_env(R"({"state":{"b":[1],"a":"x"}})")),
            R"({"state":{"a":"x","b":[1]}})");
  // A state nested 125 deep (127 levels with the record and the state) reads; one more fails.
  auto nested = [](int n) { return std::string(R"({"state":{"x":)") + std::string(n, '[') + std::string(n, ']') + "}}"; };
  // The record and its state take two levels, so 125 arrays make 127 and 126 make 128, which is
  // too deep.
  EXPECT_TRUE(read_storyline_env(nested(125)));
  // The first 24 characters are exactly the message, which cuts off the position after it.
  EXPECT_EQ(read_storyline_env(nested(126)).error().message().substr(0, 24), "recursion limit exceeded");
  EXPECT_EQ(read_storyline_tool_response(R"({"exit_code":1})")->exit_code, 1);
}

TEST(StorylineDocument, PositionalForms) {
  struct Case {
    const char* input;
    // Either the written document or the error with its prefix, as the round-trip helper returns
    // it.
    const char* result;
  };
  // The length in an error is the index of the first required element that is missing, not the
  // size of the input: three elements are reported as 5 because session is the sixth. In the same
  // way a turn stops at 4 without msg, and a tool call at 2 without args. Optional elements at the
  // end may be left off, but an explicit null isn't the same: a parent of three elements gets the
  // default rel, while a null in fourth place is refused. The result of a task must be an object.
  const Case cases[] = {
      {R"(["storyline/v1",null,null])", "error: invalid length 5, expected struct StorylineDocument with 21 elements"},
      {R"(["storyline/v1",null,null,null,null,"s",["a1"],null,null,null,null,null,null,null,null,null,null,null,{"sources":{}},{}])",
       "error: invalid length 20, expected struct StorylineDocument with 21 elements"},
      {R"(["storyline/v1",null,null,null,null,"s",["a1"],null,null,null,null,null,null,null,null,null,null,null,{"sources":{}},{},[]])",
       R"({"schema_version":"storyline/v1","session":"s","agent":{"id":"a1"},"turns":[]})"},
      {R"({"schema_version":"storyline/v1","session":"s","agent":["a1"],"turns":[[1,null,null,"u",null]]})",
       R"({"schema_version":"storyline/v1","session":"s","agent":{"id":"a1"},"turns":[{"id":1,"src":"u","msg":null}]})"},
      {R"({"schema_version":"storyline/v1","session":"s","agent":["a1"],"turns":[[1,null,null,"u"]]})",
       "error: invalid length 4, expected struct StorylineTurn with 19 elements"},
      {R"({"schema_version":"storyline/v1","session":"s","agent":["a1"],"turns":[[2.5,null,null,"u",1]]})",
       "error: invalid number"},
      {R"({"schema_version":"storyline/v1","session":"s","agent":["a1"],"parent":["p1",null,null,null],"turns":[]})",
       "error: invalid type: null, expected a string"},
      {R"({"schema_version":"storyline/v1","session":"s","agent":["a1"],"parent":["p1",null,null],"turns":[]})",
       R"({"schema_version":"storyline/v1","session":"s","agent":{"id":"a1"},"parent":{"psid":"p1"},"turns":[]})"},
      {R"({"schema_version":"storyline/v1","session":"s","agent":["a1"],"parent":[],"turns":[]})",
       "error: invalid length 0, expected struct StoryLink with 4 elements"},
      {R"({"schema_version":"storyline/v1","session":"s","agent":["a1"],"parent":["p",null,null,"x",1],"turns":[]})",
       "error: invalid length 5, expected fewer elements in array"},
      {R"({"schema_version":"storyline/v1","session":"s","agent":["a1"],"parent":["p",null,[1]],"turns":[]})",
       "error: invalid type: sequence, expected i64"},
      {R"({"schema_version":"storyline/v1","session":"s","agent":["a1"],"task":[[],[],[]],"turns":[]})",
       "error: invalid type: sequence, expected struct StorylineTaskResult"},
      {R"({"schema_version":"storyline/v1","session":"s","agent":["a1"],"task":[],"turns":[]})",
       R"({"schema_version":"storyline/v1","session":"s","agent":{"id":"a1"},"task":{},"turns":[]})"},
      {R"({"schema_version":"storyline/v1","session":"s","agent":["a1"],"unknown_fields":null,"turns":[]})",
       "error: invalid type: null, expected struct StorylineUnknownFields"},
      {R"({"schema_version":"storyline/v1","session":"s","agent":["a1"],"turns":[{"id":1,"src":"u","msg":1,"tool_calls":[["t","f",{},null,null,null,null,[null,3]]]}]})",
       R"({"schema_version":"storyline/v1","session":"s","agent":{"id":"a1"},"turns":[{"id":1,"src":"u","msg":1,"tool_calls":[{"tcid":"t","fn":"f","args":{},"response":{"exit_code":3}}]}]})"},
      {R"({"schema_version":"storyline/v1","session":"s","agent":["a1"],"turns":[{"id":1,"src":"u","msg":1,"tool_calls":[["t","f"]]}]})",
       "error: invalid length 2, expected struct StorylineToolCall with 8 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(sd_value_roundtrip(c.input), c.result) << c.input;
}

TEST(StorylineDocument, EffectiveKindAndIdentity) {
  // One turn is changed step by step, so each check builds on the state left by those before it.
  StorylineTurn t;
  t.src = "agent";
  EXPECT_EQ(storyline_turn_effective_kind(t), "dialogue");
  // A list that is present but empty doesn't count as tool use, so the kind stays dialogue.
  t.tool_calls.emplace();
  EXPECT_EQ(storyline_turn_effective_kind(t), "dialogue");
  StorylineToolCall call;
  call.tcid = "t";
  call.fn = "f";
  t.tool_calls->push_back(call);
  // With one call in the list, an agent's turn becomes autonomous.
  EXPECT_EQ(storyline_turn_effective_kind(t), "autonomous");
  // The call is still in the turn from here on, so these checks show that for system and user the
  // source decides, not the tools.
  t.src = "system";
  EXPECT_EQ(storyline_turn_effective_kind(t), "internal");
  t.src = "user";
  EXPECT_EQ(storyline_turn_effective_kind(t), "dialogue");
  // A kind that is set wins over the derived one, even when it is empty.
  t.kind = "";
  EXPECT_EQ(storyline_turn_effective_kind(t), "");

  StorylineDocument d;
  d.session = "s";
  EXPECT_EQ(storyline_document_identity(d), "s");
  // An empty trajectory is treated like an unset one, so the identity falls back to the session.
  d.trajectory = "";
  EXPECT_EQ(storyline_document_identity(d), "s");
  d.trajectory = "t";
  EXPECT_EQ(storyline_document_identity(d), "t");
  // Two blank parts make no prompt at all, and a single blank part becomes unset. The pair goes
  // the other way and gives an empty string for an unset part.
  EXPECT_FALSE(storyline_prompt_from_parts("", ""));
  EXPECT_EQ(storyline_prompt_from_parts("", "u")->system, std::nullopt);
  EXPECT_EQ(storyline_prompt_text_pair(StorylinePrompt{std::nullopt, "u"}), std::make_pair(std::string(), std::string("u")));
}

TEST(StorylineJsonFile, RecognitionReadAndWrite) {
  const std::string doc = R"({"schema_version":"storyline/v1","session":"s","agent":{"id":"a"},"turns":[]})";
  struct Case {
    std::string bytes;
    std::optional<std::string_view> path;
    FormatRecognition expected;
  };
  std::string lines33;
  for (int i = 0; i < 32; ++i) lines33 += "{\"x\":1}\n\n";
  // Content is tried without regard to the name, so a plain x.json is still recognized by what it
  // holds. The name counts when the content says nothing, needs the double extension and ignores
  // case. The document may also be a later line of a file, but not follow other characters on its
  // line.
  const Case cases[] = {
      {doc, std::nullopt, FormatRecognition::by_content},
      {"[" + doc + "," + doc + "]", "x.json", FormatRecognition::by_content},
      {"not json", "dir/A.Storyline.JSON", FormatRecognition::by_name},
      {"not json", "a.json", FormatRecognition::not_recognized},
      {"  \n{\"a\":1}\n" + doc + "\n", std::nullopt, FormatRecognition::by_content},
      {lines33 + doc + "\n", std::nullopt, FormatRecognition::not_recognized},
      {"x" + doc, std::nullopt, FormatRecognition::not_recognized},
      {R"({"schema_version":"atif/v1"})", std::nullopt, FormatRecognition::not_recognized},
  };
  for (const auto& c : cases) EXPECT_EQ(recognize_storyline_json(c.bytes, c.path), c.expected) << c.bytes.substr(0, 40);

  // The sink takes over each document and returns a status. The list grows over several reads
  // until it is cleared below.
  std::vector<StorylineDocument> got;
  auto sink = [&](StorylineDocument d) -> Status {
    got.push_back(std::move(d));
    return {};
  };
  auto one = read_storyline_json(doc, sink);
  ASSERT_TRUE(one);
  // The result is the number of documents handed to the sink, not the size of the list.
  EXPECT_EQ(*one, 1u);
  auto three = read_storyline_json("[" + doc + "," + doc + "," + doc + "]", sink);
  ASSERT_TRUE(three);
  EXPECT_EQ(*three, 3u);
  auto empty = read_storyline_json("[]", sink);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Storyline document cannot be empty");
  EXPECT_EQ(empty.error().kind(), ErrorKind::unsupported);
  // Stops at the first invalid document; the first stays handed over.
  got.clear();
  // The second document parses but has an empty session, so the failure comes from validation,
  // after the first one has been delivered.
  auto bad = read_storyline_json("[" + doc + R"(,{"schema_version":"storyline/v1","session":"","agent":{"id":"a"},"turns":[]}])", sink);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "storyline.session is required");
  EXPECT_EQ(got.size(), 1u);

  // One document is written as a bare object and not as an array of one. The keys are sorted here,
  // agent before schema_version, unlike the declaration order of the document writer.
  EXPECT_EQ(write_storyline_json(got), R"({"agent":{"id":"a"},"schema_version":"storyline/v1","session":"s","turns":[]})");
  got.push_back(got.front());
  EXPECT_EQ(write_storyline_json(got).front(), '[');
  // No documents still give valid JSON, though the reader above refuses an empty array, so this
  // output can't be read back.
  EXPECT_EQ(write_storyline_json({}), "[]");

  // Unknown fields and their counts survive a write and read of the file.
  StorylineDocument with_fields = got.front();
  // Each field is filed under its source format, document and path. Using two formats checks that
  // neither replaces the other.
  ASSERT_TRUE(unknown_fields_insert(with_fields.unknown_fields, "codex", "c", "/events/3/x", json::Value("v")));
  ASSERT_TRUE(unknown_fields_insert(with_fields.unknown_fields, "atif", "d", "/steps/0/y", json::Value(1.5)));
  // The counts are derived from the fields, so they have to be collected after both inserts to
  // cover both sources.
  with_fields.unknown_key_counts = *collect_unknown_fields(with_fields.unknown_fields);
  std::vector<StorylineDocument> back;
  auto n = read_storyline_json(write_storyline_json({with_fields}, true), [&](StorylineDocument d) -> Status {
    back.push_back(std::move(d));
    return {};
  });
  ASSERT_TRUE(n) << n.error().message();
  ASSERT_EQ(back.size(), 1u);
  // Compares the whole document, so a lost field, a changed count or an altered number such as 1.5
  // would show.
  EXPECT_EQ(back.front(), with_fields);
}

}  // namespace
}  // namespace corvane::tessaly
