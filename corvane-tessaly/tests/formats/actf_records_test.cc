/*
 * Tests the ACTF record types below the Storyline conversion: JSON text is read into an
 * ActfDocument, written again and compared as text. The reader accepts several trajectory forms
 * and fills in defaults, while the writer produces one fixed form, so most expectations are exact
 * strings. Two small helpers build a one-attempt document and turn a read into its error message.
 */
#include <gtest/gtest.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/write.h"
#include "corvane-tessaly/src/formats/actf/actf_records.h"

namespace corvane::tessaly {
namespace {

// Doubled braces are fmt escapes for single ones. attempt_extra is pasted right after the
// trajectory, so it must bring its own leading comma, as in ,"status":5.
std::string actf_doc_with_trajectory(std::string_view trajectory, std::string_view attempt_extra = "") {
  return fmt::format(
      R"({{"task_id":"t1","category":"c","k":1,"correct":true,"attempts_tried":1,"solved_at":null,"attempts":{{"a1":{{"correct":true,"trajectory":{}{}}}}}}})",
      trajectory, attempt_extra);
}

// A successful read returns "<ok>", so a case that should have failed shows up as a plain
// mismatch.
std::string actf_test_error(std::string_view text) {
  auto r = read_actf_document(text);
  return r ? std::string("<ok>") : r.error().message();
}

// Built from adjacent raw strings, so it contains no line breaks and can be compared with the
// writer's output character by character. Odd values are deliberate: 2.50 and 0.50 must keep their
// trailing zero, and " 2024-01-01T00:00:00Z" its leading blank.
constexpr std::string_view kFullActfDocument =
    R"({"task_id":"t1","category":"math","k":3,"correct":true,"attempts_tried":2,"solved_at":1,"attempts":{)"
    R"("a":{"correct":false,"final_answer":"4","ground_truth":{"v":5},"trajectory":{"schema_version":"ACTF_v1.0","steps":[)"
    R"({"step_id":-1,"assistant_content":{"content":"c","reasoning_content":"r","tool_calls":[{"type":"function","id":"x","function":{"name":"f"}}],"zz":1},)"
    R"("metric":{"prompt_tokens_len":1,"completion_tokens_len":2.50,"llm_infer_ms":"slow","env_action_ms":null,"stop_reason":"stop","other":[]},)"
    R"("system_prompt":"s","user_content":"u","tools":[{"function":"g"}],"observation":[{"type":"text","text":"o"},{}],)"
    R"("started_at":" 2024-01-01T00:00:00Z","finished_at":"2024-01-01T00:00:01Z","vendor":true}],)"
    R"("started_at":"2024-01-01T00:00:00Z","finished_at":"2024-01-01T00:00:02Z","events":[{"timestamp":"x"}],"extra_key":"e"},)"
    R"("status":"done","score":0.50,"error":"","artifacts":null,"extra":{"e":1},"analysis_result":null,"meta":[1],"max_score":0,"note":"n"},)"
    R"("b":{"correct":true,"final_answer":null,"ground_truth":null,"trajectory":{"schema_version":"ACTF_v1.0","steps":[],"started_at":"1970-01-01T00:00:00Z","finished_at":"1970-01-01T00:00:00Z"},)"
    R"("status":"","score":null,"error":"","artifacts":null,"extra":null,"analysis_result":null,"meta":null}},)"
    R"("source":"bench","alpha":1})";

TEST(ActfRecords, FullDocumentRoundTripsInDeclarationOrder) {
  auto doc = read_actf_document(kFullActfDocument);
  ASSERT_TRUE(doc) << doc.error().message();
  // Declared keys first in declaration order, other members after, sorted.
  std::string expected(kFullActfDocument);
  // The source and alpha members are undeclared and come out sorted, so they are swapped in the
  // expected text. Both forms are 26 characters long.
  expected.replace(expected.find(R"("source":"bench","alpha":1)"), 26, R"("alpha":1,"source":"bench")");
  EXPECT_EQ(write_actf_document(*doc), expected);
  auto again = read_actf_document(write_actf_document(*doc));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *doc);
  // The route through a JSON value has to give the same document as the route through text.
  auto from_value = read_actf_document_value(actf_document_to_value(*doc));
  ASSERT_TRUE(from_value);
  EXPECT_EQ(*from_value, *doc);
  // Metric members accept any JSON type, so the string "slow" is kept as it is rather than refused
  // as a number.
  EXPECT_EQ(doc->attempts.at("a").trajectory.steps[0].metric.llm_infer_ms, json::Value("slow"));
  EXPECT_TRUE(doc->attempts.at("a").other_members.find("note"));
}

// Pairs each accepted form of the trajectory member with the normal form that is written for it.
// Null, an empty object and the two string dumps all end as an empty log dated at the epoch.
TEST(ActfRecords, TrajectoryMemberForms) {
  struct Case {
    std::string trajectory;
    std::string written;
  };
  const std::string empty_log =
      R"({"schema_version":"ACTF_v1.0","steps":[],"started_at":"1970-01-01T00:00:00Z","finished_at":"1970-01-01T00:00:00Z"})";
  // An array is taken as an event log: its times run from the first timestamp to the last, here t1
  // to t2, and event keys are written sorted. An empty events list is omitted. In the three-step
  // case the start is " s2 " trimmed to "s2", which fills the blank start of step 1, while step 2
  // keeps its own blanks. No step has an end, so the trajectory's end falls back to its start, and
  // step 3 runs from s3 to s2.
  const std::vector<Case> cases = {
      {"null", empty_log},
      {"{}", empty_log},
      {R"x("  Trajectory(steps=[...])")x", empty_log},
      {R"("dump of ACTF_v1.0 data")", empty_log},
      {R"([{"timestamp":"t1","e":1},{"x":2},{"timestamp":"t2"}])",
       R"({"schema_version":"ACTF_v1.0","steps":[],"started_at":"t1","finished_at":"t2","events":[{"e":1,"timestamp":"t1"},{"x":2},{"timestamp":"t2"}]})"},
      {R"([{"timestamp":"only"}])",
       R"({"schema_version":"ACTF_v1.0","steps":[],"started_at":"only","finished_at":"only","events":[{"timestamp":"only"}]})"},
      {R"({"schema_version":"v"})",
       R"({"schema_version":"v","steps":[],"started_at":"1970-01-01T00:00:00Z","finished_at":"1970-01-01T00:00:00Z"})"},
      {R"({"schema_version":"v","events":[]})",
       R"({"schema_version":"v","steps":[],"started_at":"1970-01-01T00:00:00Z","finished_at":"1970-01-01T00:00:00Z"})"},
      // Blank times come from the steps: the first non-blank start, trimmed.
      {R"({"schema_version":"v","started_at":" ","steps":[)"
       R"({"step_id":1,"assistant_content":{},"metric":{}},)"
       R"({"step_id":2,"assistant_content":{},"metric":{},"started_at":" s2 "},)"
       R"({"step_id":3,"assistant_content":{},"metric":{},"started_at":"s3"}]})",
       R"({"schema_version":"v","steps":[)"
       R"({"step_id":1,"assistant_content":{"content":"","reasoning_content":"","tool_calls":[]},"metric":{"prompt_tokens_len":null,"completion_tokens_len":null,"llm_infer_ms":null,"env_action_ms":null,"stop_reason":null},"system_prompt":"","user_content":"","tools":[],"observation":[],"started_at":"s2","finished_at":"s2"},)"
       R"({"step_id":2,"assistant_content":{"content":"","reasoning_content":"","tool_calls":[]},"metric":{"prompt_tokens_len":null,"completion_tokens_len":null,"llm_infer_ms":null,"env_action_ms":null,"stop_reason":null},"system_prompt":"","user_content":"","tools":[],"observation":[],"started_at":" s2 ","finished_at":"s2"},)"
       R"({"step_id":3,"assistant_content":{"content":"","reasoning_content":"","tool_calls":[]},"metric":{"prompt_tokens_len":null,"completion_tokens_len":null,"llm_infer_ms":null,"env_action_ms":null,"stop_reason":null},"system_prompt":"","user_content":"","tools":[],"observation":[],"started_at":"s3","finished_at":"s2"}],)"
       R"("started_at":"s2","finished_at":"s2"})"},
      // The last non-blank step end becomes the trajectory's end.
      {R"({"schema_version":"v","started_at":"s","steps":[{"step_id":1,"assistant_content":{},"metric":{},"finished_at":"f1"},{"step_id":2,"assistant_content":{},"metric":{}}]})",
       R"({"schema_version":"v","steps":[)"
       R"({"step_id":1,"assistant_content":{"content":"","reasoning_content":"","tool_calls":[]},"metric":{"prompt_tokens_len":null,"completion_tokens_len":null,"llm_infer_ms":null,"env_action_ms":null,"stop_reason":null},"system_prompt":"","user_content":"","tools":[],"observation":[],"started_at":"s","finished_at":"f1"},)"
       R"({"step_id":2,"assistant_content":{"content":"","reasoning_content":"","tool_calls":[]},"metric":{"prompt_tokens_len":null,"completion_tokens_len":null,"llm_infer_ms":null,"env_action_ms":null,"stop_reason":null},"system_prompt":"","user_content":"","tools":[],"observation":[],"started_at":"s","finished_at":"f1"}],)"
       R"("started_at":"s","finished_at":"f1"})"},
  };
  for (const auto& c : cases) {
    auto doc = read_actf_document(actf_doc_with_trajectory(c.trajectory));
    ASSERT_TRUE(doc) << c.trajectory << " -> " << doc.error().message();
    std::string written = write_actf_document(*doc);
    // The input attempt holds just correct and trajectory, so this text also fixes the defaults of
    // the other members: empty strings for status and error, null for the rest, and no max_score.
    std::string expected_attempt = fmt::format(
        R"("a1":{{"correct":true,"final_answer":null,"ground_truth":null,"trajectory":{},"status":"","score":null,"error":"","artifacts":null,"extra":null,"analysis_result":null,"meta":null}})",
        c.written);
    // A substring search leaves the surrounding document out of the comparison.
    EXPECT_NE(written.find(expected_attempt), std::string::npos) << c.trajectory << "\n" << written;
  }
}

TEST(ActfRecords, RejectsBadInputWithReaderMessages) {
  // The smallest non-empty object taken as a trajectory: schema_version is required, so
  // {"steps":[]} is refused although {} is accepted.
  const std::string ok_traj = R"({"schema_version":"v"})";
  struct Case {
    std::string text;
    std::string message_prefix;
  };
  // The duplicate case works because the helper already writes correct, so the extra one is the
  // second. Repeated struct fields are an error, unlike repeated attempt ids, where the later
  // entry wins. Note also that solved_at may be null but may not be left out.
  const std::vector<Case> cases = {
      {actf_doc_with_trajectory(R"("plain text")"), "ACTF trajectory string is not a Trajectory(...) / ACTF dump"},
      {actf_doc_with_trajectory("42"), "data did not match any variant of untagged enum ActfTrajectoryWire"},
      {actf_doc_with_trajectory("true"), "data did not match any variant of untagged enum ActfTrajectoryWire"},
      {actf_doc_with_trajectory(R"({"steps":[]})"),
       "data did not match any variant of untagged enum ActfTrajectoryWire"},
      {R"({"task_id":"t","k":1,"correct":true,"attempts_tried":1,"solved_at":null,"attempts":{}})",
       "missing field `category`"},
      {R"({"task_id":"t","category":[1],"k":1,"correct":true,"attempts_tried":1,"solved_at":null,"attempts":{}})",
       "expected string, number, bool, or null; got [1]"},
      {R"({"task_id":"t","category":"c","k":1,"correct":true,"attempts_tried":1,"attempts":{}})",
       "missing field `solved_at`"},
      {R"({"task_id":"t","category":"c","k":1,"correct":true,"attempts_tried":1,"solved_at":null,"attempts":[]})",
       "invalid type: sequence, expected a map"},
      {R"({"task_id":"t","category":"c","k":-1,"correct":true,"attempts_tried":1,"solved_at":null,"attempts":{}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"task_id":"t","category":"c","k":1,"correct":true,"attempts_tried":1,"solved_at":null,"attempts":{"a":{"correct":true}}})",
       "missing field `trajectory`"},
      {actf_doc_with_trajectory(ok_traj, R"(,"status":5)"), "invalid type: integer `5`, expected a string"},
      {actf_doc_with_trajectory(ok_traj, R"(,"correct":false)"), "duplicate field `correct`"},
      {R"([])", "invalid type: sequence, expected struct ActfDocument"},
  };
  for (const auto& c : cases) {
    std::string got = actf_test_error(c.text);
    // Matching on the prefix leaves room for further detail after the message.
    EXPECT_TRUE(got.starts_with(c.message_prefix)) << c.text << "\n got: " << got;
  }
}

TEST(ActfRecords, FieldRulesAndOmissions) {
  // A scalar category reads as its text; a null status reads as empty.
  auto doc = read_actf_document(
      R"({"task_id":"t","category":7,"k":1,"correct":true,"attempts_tried":1,"solved_at":null,"attempts":{)"
      R"("b":{"correct":true,"trajectory":null,"status":null,"max_score":null,"vendor":1},)"
      R"("a":{"correct":false,"trajectory":null,"max_score":0},"b":{"correct":true,"trajectory":null,"status":null}}})");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->category, "7");
  ASSERT_EQ(doc->attempts.size(), 2u);
  // Attempts are ordered by id, not by their place in the input, where "b" came first. The written
  // text follows the same order.
  EXPECT_EQ(doc->attempts.begin()->first, "a");
  // The later of two equal attempt ids wins.
  EXPECT_TRUE(doc->attempts.at("b").other_members.empty());
  EXPECT_EQ(doc->attempts.at("b").status, "");
  std::string written = write_actf_document(*doc);
  EXPECT_LT(written.find(R"("a":)"), written.find(R"("b":)"));
  // A max_score of 0 is a real value and is written, while null counts as absent and is left out.
  EXPECT_NE(written.find(R"("meta":null,"max_score":0})"), std::string::npos) << written;
  EXPECT_EQ(written.find(R"("max_score":null)"), std::string::npos) << written;

  auto tool = json::decode_text<ActfToolCall>(R"({"type":"","id":"","function":{"name":"f"}})");
  ASSERT_TRUE(tool);
  // Empty type and id strings are omitted on writing, and the observation below likewise gains no
  // members. Steps behave differently and have their defaults written out.
  EXPECT_EQ(json::encode_text(*tool), R"({"function":{"name":"f"}})");
  auto obs = json::decode_text<ActfObservation>(R"({"text":"x"})");
  ASSERT_TRUE(obs);
  EXPECT_EQ(json::encode_text(*obs), R"({"text":"x"})");
}

// The metric object itself takes one level, so 126 arrays inside it make 127 open levels and pass,
// while 127 arrays make 128 and fail.
TEST(ActfRecords, NestingBudgetOf127OpenLevels) {
  auto nested = [](int arrays) {
    return R"({"stop_reason":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  EXPECT_TRUE(json::decode_text<ActfMetric>(nested(126)));
  auto deep = json::decode_text<ActfMetric>(nested(127));
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().message().starts_with("recursion limit exceeded")) << deep.error().message();
}

TEST(ActfRecords, EventLogHeaderAndTimeFilling) {
  // Neither event has a timestamp that is a string: one is a bare number and the other holds 5.
  // The times therefore fall back to the epoch, yet both events are kept.
  auto header = actf_event_log_header({json::Value(1), *json::parse(R"({"timestamp":5})")});
  EXPECT_EQ(header.started_at, "1970-01-01T00:00:00Z");
  EXPECT_EQ(header.finished_at, "1970-01-01T00:00:00Z");
  EXPECT_EQ(header.events.size(), 2u);

  ActfTrajectory t;
  t.schema_version = "v";
  // Fills the times in place. With no steps to take them from, both become the epoch.
  actf_fill_trajectory_times(t);
  EXPECT_EQ(t.started_at, "1970-01-01T00:00:00Z");
  EXPECT_EQ(t.finished_at, "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace corvane::tessaly
