/*
 * Checks the ACTF parser: which values it normalises, which documents it refuses, and the exact
 * message, location and kind of a refusal. The table cases start from a small valid document, edit
 * it as a JSON value and write it back to text, so the parser's text entry point is what gets
 * tested. One loop drives that table. Input that does not fit the table, such as a repeated object
 * key or a trajectory given as a string, is built in a separate test.
 */
#include "corvane-tessaly/src/formats/actf/actf_validate.h"

#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/write.h"

namespace corvane::tessaly {
namespace {

// Reads the bytes without newline translation. A fixture that cannot be opened gives an empty
// string, so the mistake shows up in the caller's assertion on the parse.
std::string actf_fixture_text(const std::string& name) {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/corvane-tessaly/tests/formats/fixtures/exchange2/" + name,
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The counts agree, with one attempt, attempts_tried 1 and k 3, so a case only has to break one
// thing. Neither tool call has an id, yet the observation may name step-4-tool-1, while
// step-4-tool-2 is refused below. That fits ids made from the step id and a position counted from
// zero: tool-0 and tool-1 for two calls.
json::Value actf_base_json() {
  return *json::parse(R"({"task_id":"t","category":"c","k":3,"correct":false,"attempts_tried":1,"solved_at":null,
    "attempts":{"1":{"correct":false,"trajectory":{"schema_version":"ACTF_v1.0","steps":[
      {"step_id":4,"assistant_content":{"tool_calls":[{"type":"x"},{"type":"y"}]},"metric":{},
       "observation":[{"tool_use_id":"step-4-tool-1"}]}]}}}})");
}

// Returns a reference into doc, so edits land in the document itself. Attempt "1" with at least
// one step must exist, and growing the steps array can invalidate the reference.
json::Value& actf_step(json::Value& doc) {
  return doc.as_object().find("attempts")->as_object().find("1")->as_object().find("trajectory")->as_object().find(
      "steps")->as_array()[0];
}

TEST(ActfValidate, FixtureParsesWithNormalisation) {
  auto doc = parse_actf_document(actf_fixture_text("swe-task-17.actf.json"));
  ASSERT_TRUE(doc) << input_issue_text(doc.error());
  EXPECT_EQ(doc->solved_at, json::Value("1"));
  EXPECT_EQ(doc->attempts.size(), 2u);
  const auto& a = doc->attempts.at("a").trajectory;
  EXPECT_EQ(a.started_at, "2026-03-02T10:15:01Z");
  EXPECT_EQ(a.finished_at, "2026-03-02T10:15:03Z");
  EXPECT_EQ(doc->attempts.at("b").trajectory.started_at, "1970-01-01T00:00:00Z");
  EXPECT_TRUE(doc->other_members.contains("harness/version"));
  EXPECT_EQ(actf_sniff(actf_fixture_text("swe-task-17.actf.json"), std::nullopt), FormatRecognition::by_content);
  // Text that is not JSON can still be recognised by its path, and the upper-case ACTF shows that
  // letter case does not matter there.
  EXPECT_EQ(actf_sniff("not json", std::string_view("x/T.ACTF.json")), FormatRecognition::by_name);
}

// An empty message means the mutated document must parse; location and kind are then not looked
// at.
struct ActfCase {
  std::string name;
  std::function<void(json::Value&)> mutate;
  std::string message;
  std::optional<std::string> location;
  InputIssue::Kind kind = InputIssue::Kind::invalid;
};

TEST(ActfValidate, MessagesInOrder) {
  // key and v are captured by value because the returned lambda is stored in the table and runs
  // after this call has ended.
  auto set = [](std::string key, json::Value v) {
    return [key, v](json::Value& d) { d.as_object().set(key, v); };
  };
  std::vector<ActfCase> cases = {
      {"valid", [](json::Value&) {}, "", std::nullopt},
      {"blank task", set("task_id", json::Value("")), "ACTF task_id is required", std::nullopt},
      {"blank category", set("category", json::Value("")), "ACTF category is required", std::nullopt},
      {"solved_at object", set("solved_at", json::Object()), "ACTF solved_at must be a string or null", std::nullopt},
      {"solved_at true", set("solved_at", json::Value(true)), "", std::nullopt},
      {"k zero", set("k", json::Value(0)), "ACTF k must be positive", std::nullopt},
      {"no attempts", set("attempts", json::Object()), "ACTF attempts must not be empty", std::nullopt},
      {"tried mismatch", set("attempts_tried", json::Value(2)), "ACTF attempts_tried=2 does not match attempts length 1",
       std::nullopt},
      {"tried exceeds k",
       [](json::Value& d) {
         // Two attempts with attempts_tried 2 get past the mismatch check, so 2 against k=1 is
         // what remains to be reported.
         d.as_object().set("k", json::Value(1));
         auto attempt = d.find("attempts")->find("1");
         json::Value copy = *attempt;
         d.as_object().find("attempts")->as_object().set("2", copy);
         d.as_object().set("attempts_tried", json::Value(2));
       },
       "ACTF attempts_tried=2 exceeds k=1", std::nullopt},
      {"schema", [](json::Value& d) {
         d.as_object().find("attempts")->as_object().find("1")->as_object().find("trajectory")->as_object().set(
             "schema_version", json::Value("ACTF_v2"));
       },
       "unsupported ACTF schema_version 'ACTF_v2'; expected ACTF_v1.0", "attempts.1.trajectory",
       InputIssue::Kind::unsupported},
      {"negative step", [](json::Value& d) { actf_step(d).as_object().set("step_id", json::Value(-1)); },
       "ACTF step_id must be non-negative, got -1", "attempts.1.trajectory"},
      {"repeated step", [](json::Value& d) {
         auto& steps = d.as_object().find("attempts")->as_object().find("1")->as_object().find("trajectory")
                           ->as_object().find("steps")->as_array();
         json::Value copy = steps[0];
         // With no observation the copy has no tool references to resolve. Its id is the fault: 4
         // after 4 does not increase.
         copy.as_object().set("observation", json::Array{});
         steps.push_back(copy);
       },
       "ACTF step_id 4 is not strictly increasing", "attempts.1.trajectory"},
      {"string metric",
       [](json::Value& d) {
         json::Object m;
         m.set("prompt_tokens_len", json::Value("12"));
         actf_step(d).as_object().set("metric", json::Value(m));
       },
       "ACTF step 4 token and latency metrics must be numbers or null", "attempts.1.trajectory"},
      {"unknown tool id",
       [](json::Value& d) {
         json::Object o;
         // The base document names its tool under tool_use_id. This case shows that a plain id key
         // is read as a reference too.
         o.set("id", json::Value("step-4-tool-2"));
         actf_step(d).as_object().set("observation", json::Array{json::Value(o)});
       },
       "ACTF step 4 observation references unknown tool id 'step-4-tool-2'", "attempts.1.trajectory"},
  };
  for (const auto& c : cases) {
    json::Value doc = actf_base_json();
    c.mutate(doc);
    auto parsed = parse_actf_document(json::to_string(doc));
    if (c.message.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful parse.
      EXPECT_TRUE(parsed) << c.name << ": " << input_issue_text(parsed.error());
      continue;
    }
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error().message, c.message) << c.name;
    EXPECT_EQ(parsed.error().location, c.location) << c.name;
    EXPECT_EQ(parsed.error().kind, c.kind) << c.name;
  }
}

TEST(ActfValidate, DuplicateAttemptKeysAndPreferredTools) {
  std::string text = json::to_string(actf_base_json());
  std::string attempt = R"("1":{"correct":false,"trajectory":null})";
  // Setting a key on a JSON object replaces its value, so the duplicate has to be spliced into the
  // text, just inside the opening brace. The search relies on the writer putting no spaces around
  // the colon, and the closing quote in the needle keeps it from matching attempts_tried.
  auto pos = text.find("\"attempts\":{") + std::string("\"attempts\":{").size();
  std::string dup = text.substr(0, pos) + attempt + "," + text.substr(pos);
  auto parsed = parse_actf_document(dup);
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().message.find("duplicate key `1`"), std::string::npos) << parsed.error().message;

  json::Value doc = actf_base_json();
  json::Object tool;
  tool.set("id", json::Value("real"));
  actf_step(doc).as_object().set("tools", json::Array{json::Value(tool)});
  json::Object obs;
  obs.set("tool_use_id", json::Value("real"));
  actf_step(doc).as_object().set("observation", json::Array{json::Value(obs)});
  auto preferred = parse_actf_document(json::to_string(doc));
  ASSERT_TRUE(preferred) << input_issue_text(preferred.error());
  const auto& step = preferred->attempts.at("1").trajectory.steps[0];
  // The step's own tools list takes the place of the two calls in assistant_content, which is why
  // the id "real" resolves.
  EXPECT_EQ(step.assistant_content.tool_calls, step.tools);

  json::Value n = actf_base_json();
  n.as_object().set("solved_at", json::Value(false));
  EXPECT_EQ(parse_actf_document(json::to_string(n))->solved_at, json::Value());
  // The second piece needs the x delimiter because its content contains a parenthesis followed by
  // a quote, which would end a plain raw string. A NaN score and a trajectory given as text are
  // both accepted.
  const std::string dump_text =
      R"({"task_id":"t","category":"c","k":1,"correct":true,"attempts_tried":1,"solved_at":null,)"
      R"x("attempts":{"1":{"correct":true,"score":NaN,"trajectory":"  Trajectory(steps=[])"}}})x";
  auto dump = parse_actf_document(dump_text);
  EXPECT_TRUE(dump.has_value());
}

}  // namespace
}  // namespace corvane::tessaly
