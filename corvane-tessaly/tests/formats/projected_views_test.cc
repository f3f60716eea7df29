/*
 * Tests readers that pull only the requested columns out of ATIF and ACTF JSON. A projected read
 * takes the text and a set of column names, fills the identifying fields in any case and leaves
 * the other step fields unset. Metrics come back as JSON text, which a second small reader then
 * turns into numbers. The tables of failures pin the error wording, and the last test decodes the
 * declared records alone, in both their object and their positional form.
 */
#include <gtest/gtest.h>

#include "corvane-tessaly/src/formats/atif/atif_records.h"
#include "corvane-tessaly/src/formats/views/projected_views.h"

namespace corvane::tessaly {
namespace {

// Success gives the marker <ok>, so a record that decodes against expectation shows up as a plain
// mismatch with the wanted message.
template <class T>
std::string view_record_error(std::string_view text) {
  auto r = json::decode_text<T>(text);
  return r ? std::string("<ok>") : r.error().message();
}

// Built for contrasts: the first step carries every optional field, while the second has an empty
// tool_calls and a null observation. The step ids run 2, 1, so a reader that sorted the steps
// would be noticed. The nested trajectory has a null message and null tool_calls.
constexpr std::string_view kAtifForViews =
    R"({"schema_version":"ATIF-v1.7","session_id":"s1","agent":{"name":"a","version":"1","model_name":"m"},"notes":"x",)"
    R"("steps":[{"step_id":2,"source":"agent","message":{"big":[1,2,3,{"deep":"text"}]},"observation":{"results":["r"]},)"
    R"("tool_calls":[{"tool_call_id":"c","function_name":"f","arguments":{}}],"metrics":{ "latency_ms" : 12.5 },"timestamp":"t",)"
    R"("model_name":"m","reasoning_effort":"low","reasoning_content":"why","extra":{"b":1,"a":2},"llm_call_count":3,"is_copied_context":true},)"
    R"({"step_id":1,"source":"user","message":"hi","tool_calls":[],"observation":null}],)"
    R"("subagent_trajectories":[{"schema_version":"v","trajectory_id":"sub","agent":{"name":"b","version":"2"},"steps":[{"step_id":1,"source":"agent","message":null,"tool_calls":null}]}]})";

TEST(ProjectedViews, AtifStepsDecodeOnlyWhatIsRequested) {
  // An empty request is the baseline. The full reader supplies the expected ids and sources, so
  // the two readers are held to the same steps in the same order.
  auto minimal = read_projected_atif_trajectory(kAtifForViews, {});
  ASSERT_TRUE(minimal) << minimal.error().message();
  auto full = read_atif_trajectory(kAtifForViews);
  ASSERT_TRUE(full);
  ASSERT_EQ(minimal->steps.size(), full->steps.size());
  for (std::size_t i = 0; i < full->steps.size(); ++i) {
    EXPECT_EQ(minimal->steps[i].step_id, full->steps[i].step_id);
    EXPECT_EQ(minimal->steps[i].source, full->steps[i].source);
    EXPECT_FALSE(minimal->steps[i].message);
    EXPECT_FALSE(minimal->steps[i].metrics_json);
    // The first step does have a tool call, so false here can also mean that no requested column
    // needed the answer.
    EXPECT_FALSE(minimal->steps[i].has_tool_calls);
  }
  // These come back without being named in the request, as do the nested trajectories.
  EXPECT_EQ(minimal->session_id, "s1");
  EXPECT_EQ(minimal->agent.name, "a");
  EXPECT_EQ(minimal->step_count, 2u);
  ASSERT_EQ(minimal->subagent_trajectories.size(), 1u);
  EXPECT_EQ(minimal->subagent_trajectories[0].trajectory_id, "sub");

  AtifProjectionRequest all;
  // Column names needn't match the fields they fill: reasoning_effort_json fills reasoning_effort,
  // and message_json fills message.
  all.columns = {"timestamp", "model_name", "reasoning_effort_json", "message_json", "reasoning_content", "kind",
                 "had_observation", "metrics", "extra", "llm_call_count", "is_copied_context"};
  auto rich = read_projected_atif_trajectory(kAtifForViews, all);
  ASSERT_TRUE(rich) << rich.error().message();
  const auto& s = rich->steps[0];
  EXPECT_EQ(s.message, full->steps[0].message);
  EXPECT_EQ(s.timestamp, "t");
  EXPECT_EQ(s.model_name, "m");
  // The effort is held as a JSON value and not as a string, hence the wrapped expectation.
  EXPECT_EQ(s.reasoning_effort, json::Value("low"));
  EXPECT_EQ(s.reasoning_content, "why");
  EXPECT_TRUE(s.has_tool_calls);
  EXPECT_TRUE(s.has_observation);
  // The text is written anew and not cut from the input: the spaces around latency_ms are gone,
  // and in extra the key a now comes before b.
  EXPECT_EQ(s.metrics_json, R"({"latency_ms":12.5})");
  EXPECT_EQ(s.extra_json, R"({"a":2,"b":1})");
  EXPECT_EQ(s.llm_call_count, 3);
  EXPECT_EQ(s.is_copied_context, true);
  EXPECT_FALSE(rich->steps[1].has_tool_calls);   // []
  EXPECT_FALSE(rich->steps[1].has_observation);  // null
  EXPECT_FALSE(rich->subagent_trajectories[0].steps[0].has_tool_calls);  // null
  // A null message that was requested is present and holds JSON null, unlike the unset message of
  // the minimal read. It also shows that the request reaches nested trajectories.
  EXPECT_EQ(rich->subagent_trajectories[0].steps[0].message, json::Value());

  // The metrics column is decoded in a second pass from the text of the first. Numbers are given
  // by their digits, and a metric that the text doesn't name stays unset.
  auto metrics = read_metrics_projection(*s.metrics_json);
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->latency_ms, json::Number{"12.5"});
  EXPECT_FALSE(metrics->ttft_ms);
}

TEST(ProjectedViews, AtifSessionPruningOnlyCountsSteps) {
  AtifProjectionRequest request;
  // The document's session is s1, so this filter turns it down and the steps are dropped. The
  // count of 2 must then come from walking the array without keeping its elements.
  request.keep_session = [](std::string_view s) { return s == "other"; };
  auto pruned = read_projected_atif_trajectory(kAtifForViews, request);
  ASSERT_TRUE(pruned) << pruned.error().message();
  EXPECT_TRUE(pruned->steps_pruned);
  EXPECT_TRUE(pruned->steps.empty());
  EXPECT_EQ(pruned->step_count, 2u);
  // A malformed step is still refused while counting.
  auto bad = read_projected_atif_trajectory(
      R"({"schema_version":"v","session_id":"s1","agent":{"name":"a","version":"1"},"steps":[{"x":tru}]})", request);
  EXPECT_FALSE(bad);
}

TEST(ProjectedViews, AtifViewFailures) {
  struct Case {
    std::string text;
    // Just the start is compared, so whatever follows it, such as a position, isn't pinned.
    std::string message_prefix;
  };
  // All of these run with an empty request, so the checks don't depend on the columns asked for. A
  // step without message fails although nobody wanted its value, and the broken array under the
  // unknown key other is still a syntax error. Nested trajectories need their steps as the outer
  // one does, and text after the closing brace is refused.
  const std::vector<Case> cases = {
      {R"({"schema_version":"v","agent":{"name":"a","version":"1"},"steps":[{"step_id":1,"source":"u"}]})",
       "missing field `message`"},
      {R"({"schema_version":"v","agent":{"name":"a","version":"1"},"steps":[{"step_id":1,"step_id":1,"source":"u","message":1}]})",
       "duplicate field `step_id`"},
      {R"({"schema_version":"v","agent":{"name":"a","version":"1"},"steps":[{"step_id":1,"source":"u","message":1,"other":[1,}]})",
       "expected value"},
      {R"({"schema_version":"v","agent":{"name":"a"},"steps":[]})", "missing field `version`"},
      {R"({"agent":{"name":"a","version":"1"}})", "missing field `schema_version`"},
      {R"({"schema_version":"v","agent":{"name":"a","version":"1"},"steps":{}})",
       "invalid type: map, expected an ATIF steps array"},
      {R"({"schema_version":"v","agent":{"name":"a","version":"1"},"steps":[1]})",
       "invalid type: integer `1`, expected an ATIF step object"},
      {R"([])", "invalid type: sequence, expected an ATIF trajectory object"},
      {R"({"schema_version":"v","agent":{"name":"a","version":"1"},"steps":[],"subagent_trajectories":[{"schema_version":"v","agent":{"name":"a","version":"1"}}]})",
       "missing field `steps`"},
      {R"({"schema_version":"v","agent":{"name":"a","version":"1"},"steps":[]} x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = read_projected_atif_trajectory(c.text, {});
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().message().starts_with(c.message_prefix)) << c.text << "\n got: " << r.error().message();
  }
}

// Attempt b stands before a, and a occurs twice, so a reader that kept attempts in a map would
// reorder them and lose one. The three steps give the assistant content as text, as null and not
// at all.
constexpr std::string_view kActfForViews =
    R"({"task_id":"t","category":"c","attempts":{)"
    R"("b":{"correct":true,"trajectory":{"schema_version":"ACTF_v1.0","steps":[{"step_id":1,"started_at":"s1",)"
    R"("assistant_content":{"content":"hello","reasoning_content":""},"metric":{"llm_infer_ms":42},"tools":[],"observation":[{"type":"text"}]}]}},)"
    R"("a":{"trajectory":{"steps":[{"step_id":2,"started_at":"s2","assistant_content":{"content":null,"reasoning_content":"think"},)"
    R"("tools":[{"id":"x"}],"observation":[]}]}},)"
    R"("a":{"trajectory":{"steps":[{"step_id":3,"started_at":"s3"}]}}}})";

TEST(ProjectedViews, ActfDocumentInDocumentOrder) {
  auto doc = read_projected_actf_document(
      kActfForViews, {"message_json", "reasoning_content", "metrics", "kind", "had_observation"});
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->task_id, "t");
  ASSERT_EQ(doc->attempts.size(), 3u);
  EXPECT_EQ(doc->attempts[0].attempt_id, "b");
  EXPECT_EQ(doc->attempts[1].attempt_id, "a");
  EXPECT_EQ(doc->attempts[2].attempt_id, "a");  // a repeated id is a second pair
  const auto& b = doc->attempts[0].steps.at(0);
  EXPECT_EQ(b.content, "hello");
  EXPECT_FALSE(b.reasoning_content);  // empty text counts as absent
  EXPECT_EQ(b.metric_json, R"({"llm_infer_ms":42})");
  EXPECT_FALSE(b.has_tools);  // an empty array
  EXPECT_TRUE(b.has_observation);
  const auto& a = doc->attempts[1].steps.at(0);
  // An empty string means that the column was requested but the source had no text; an unset one
  // means it wasn't requested, as the bare read below shows.
  EXPECT_EQ(a.content, "");  // null content
  EXPECT_EQ(a.reasoning_content, "think");
  EXPECT_TRUE(a.has_tools);
  EXPECT_FALSE(a.has_observation);
  EXPECT_EQ(doc->attempts[2].steps.at(0).content, "");  // absent assistant content
  // As with ATIF, the step carries the metric as JSON text and this reader takes the number from
  // it.
  auto metric = read_actf_metric_projection(*b.metric_json);
  ASSERT_TRUE(metric);
  EXPECT_EQ(metric->llm_infer_ms, json::Number{"42"});

  auto bare = read_projected_actf_document(kActfForViews, {});
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->attempts[0].steps[0].content);
  EXPECT_FALSE(bare->attempts[0].steps[0].metric_json);
  // The start time is delivered even when no column is requested, and the failure table below
  // shows that a step without it is refused.
  EXPECT_EQ(bare->attempts[0].steps[0].started_at, "s1");
}

TEST(ProjectedViews, ActfViewFailures) {
  struct Case {
    std::string text;
    std::string message_prefix;
  };
  // The first fault met decides: the repeated task_id is reported although the empty attempts
  // after it would fail too. A trajectory given as an array is taken for an event log and sent to
  // the full decoder, and a step_id in quotes isn't converted. The case with Trajectory() needs
  // the x delimiter, because a bracket followed by a quote would end a plain raw string.
  const std::vector<Case> cases = {
      {R"({"task_id":"t","attempts":{}})", "ACTF attempts must not be empty"},
      {R"({"task_id":"t","attempts":[]})", "invalid type: sequence, expected an ACTF attempts map"},
      {R"({"task_id":"t","attempts":{"a":{"trajectory":[{"timestamp":"x"}]}}})",
       "ACTF trajectory is an event log; use full decode"},
      {R"({"task_id":"t","attempts":{"a":{"trajectory":{"steps":[]}}}})", "ACTF trajectory steps must not be empty"},
      {R"({"task_id":"t","attempts":{"a":{"trajectory":{}}}})", "missing field `steps`"},
      {R"({"task_id":"t","attempts":{"a":{}}})", "missing field `trajectory`"},
      {R"({"attempts":{"a":{"trajectory":{"steps":[{"step_id":1,"started_at":"s"}]}}}})", "missing field `task_id`"},
      {R"({"task_id":"t","attempts":{"a":{"trajectory":{"steps":[{"step_id":1}]}}}})", "missing field `started_at`"},
      {R"({"task_id":"t","task_id":"t","attempts":{}})", "duplicate field `task_id`"},
      {R"({"task_id":"t","attempts":{"a":{"trajectory":{"steps":[{"step_id":"1","started_at":"s"}]}}}})",
       "invalid type: string \"1\", expected i64"},
      {R"x({"task_id":"t","attempts":{"a":{"trajectory":"Trajectory()"}}})x",
       "invalid type: string \"Trajectory()\", expected an ACTF trajectory object"},
      {R"([])", "invalid type: sequence, expected an ACTF document object"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    auto r = read_projected_actf_document(c.text, {"kind"});
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().message().starts_with(c.message_prefix)) << c.text << "\n got: " << r.error().message();
  }
}

TEST(ProjectedViews, DeclaredProjectionRecords) {
  // The same record in two spellings: by name, where the undeclared message is skipped, and by
  // position, where the elements follow the declaration order.
  auto object = json::decode_text<SourceOnlyAtifStep>(R"({"step_id":3,"source":"agent","message":{"x":[1]}})");
  auto array = json::decode_text<SourceOnlyAtifStep>(R"([3,"agent"])");
  ASSERT_TRUE(object && array);
  EXPECT_EQ(*object, *array);
  auto negative = json::decode_text<SourceOnlyAtifStep>(R"({"step_id":-4,"source":"u"})");
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->step_id, -4);

  // Five of six elements are enough because the last one, the nested trajectories, may be left
  // off. Four are not, as the table below shows, since the steps would be missing.
  auto five = read_source_only_atif_trajectory(R"(["v",null,"t",{"name":"a","version":"1"},[[1,"u"]]])");
  ASSERT_TRUE(five) << five.error().message();
  EXPECT_FALSE(five->subagent_trajectories);
  // Both spellings may be mixed in one document: the outer agent is positional and the nested one
  // is an object.
  auto nested = read_source_only_atif_trajectory(
      R"({"schema_version":"v","agent":["a","1"],"steps":[],"subagent_trajectories":[{"schema_version":"w","agent":{"name":"b","version":"2"},"steps":[{"step_id":1,"source":"agent","message":1}]}]})");
  ASSERT_TRUE(nested) << nested.error().message();
  EXPECT_EQ(nested->subagent_trajectories->at(0).steps.at(0).source, "agent");

  // The undeclared x is read over and doesn't come back when the record is written.
  auto column = json::decode_text<CompactJsonlColumn>(R"({"name":"model","path":"$.model","x":1})");
  ASSERT_TRUE(column);
  EXPECT_EQ(json::encode_text(*column), R"({"name":"model","path":"$.model"})");

  struct Case {
    std::string got;
    std::string message_prefix;
  };
  // Positional records are stricter than they look: three metrics out of four fail, so an element
  // may be null but not left off there. An element too many is reported as trailing characters.
  // 9223372036854775808 is one above the largest signed 64-bit integer and is refused instead of
  // wrapping to a negative id.
  const std::vector<Case> cases = {
      {view_record_error<SourceOnlyAtifStep>(R"({"step_id":3,"message":"m"})"), "missing field `source`"},
      {view_record_error<SourceOnlyAtifStep>(R"({"step_id":9223372036854775808,"source":"u"})"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {view_record_error<SourceOnlyAtifStep>("[3]"), "invalid length 1, expected struct SourceOnlyAtifStep with 2 elements"},
      {view_record_error<SourceOnlyAtifStep>(R"([3,"a","extra"])"), "trailing characters"},
      {view_record_error<SourceOnlyAtifStep>(R"({"step_id":3,"step_id":3,"source":"u"})"), "duplicate field `step_id`"},
      {view_record_error<SourceOnlyAtifTrajectory>(R"(["v",null,"t",{"name":"a","version":"1"}])"),
       "invalid length 4, expected struct SourceOnlyAtifTrajectory with 6 elements"},
      {view_record_error<SourceOnlyAtifTrajectory>(R"({"schema_version":"v","agent":{"name":"a"},"steps":[]})"),
       "missing field `version`"},
      {view_record_error<MetricsProjection>("[1,2,3]"), "invalid length 3, expected struct MetricsProjection with 4 elements"},
      {view_record_error<MetricsProjection>(R"({"latency_ms":"12"})"), "invalid type: string \"12\", expected a number"},
      {view_record_error<ActfMetricProjection>("[]"), "invalid length 0, expected struct ActfMetricProjection with 1 element"},
      {view_record_error<CompactJsonlColumn>(R"({"name":"n"})"), "missing field `path`"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.got.starts_with(c.message_prefix)) << "got: " << c.got << "\nwant: " << c.message_prefix;
  }
  // The nulls hold the places of metrics without a value, so 2.50 lands in the third one,
  // duration_ms.
  auto metrics = read_metrics_projection(R"([1,null,2.50,null])");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->duration_ms, json::Number{"2.50"});
  EXPECT_FALSE(metrics->elapsed_ms);
}

}  // namespace
}  // namespace corvane::tessaly
