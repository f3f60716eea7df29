/*
 * Checks reading ATIF trajectory JSON into typed records and writing those records back. Accepted
 * texts go from reader to writer and must match their own bytes, then take a second route through
 * a JSON value tree that must rebuild equal records. Rejected texts are judged by the opening
 * words of the reader's error message. The last test separates known optional members, where null
 * means absent, from unknown ones, whose null is data to keep.
 */
#include <gtest/gtest.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-tessaly/src/formats/atif/atif_records.h"

namespace corvane::tessaly {
namespace {

// Gives "<ok>" for text that was accepted, so a bad input that slips through fails the prefix
// comparison with a readable value, and error() is not called on a successful result.
std::string atif_test_error(std::string_view text) {
  auto r = read_atif_trajectory(text);
  return r ? std::string("<ok>") : r.error().message();
}

// Inputs written with keys sorted at every level come back byte for byte.
TEST(AtifRecords, SortedInputRoundTripsByteForByte) {
  // The comparison is on raw text, so a new case needs its keys sorted in nested objects too.
  // Numbers must keep their spelling, as 1.50 and 12.50 keep the last zero, and the empty
  // "tool_calls" and "subagent_trajectories" lists must come back as empty lists, not vanish.
  const std::vector<std::string> cases = {
      R"({"agent":{"name":"a","version":"1"},"schema_version":"ATIF-v1.7","steps":[]})",
      R"({"agent":{"name":"a","vendor_key":{"a":[1.50],"z":1},"version":"1"},"schema_version":"ATIF-v1.7","steps":[]})",
      R"({"agent":{"extra":[null],"model_name":"m","name":"a","tool_definitions":[{"n":1}],"version":"1"},"continued_trajectory_ref":"r","final_metrics":{"t":1},"notes":"n","schema_version":"ATIF-v1.7","session_id":"s","steps":[{"extra":{"e":1},"is_copied_context":false,"llm_call_count":-2,"message":null,"metrics":{"latency_ms":12.50},"model_name":"m","observation":{"results":[1,"x",null],"zz":true},"reasoning_content":"r","reasoning_effort":"high","source":"agent","step_id":1,"timestamp":"2024-01-01T00:00:00Z","tool_calls":[{"arguments":{"a":1},"extra":1,"function_name":"f","result":"ok","tool_call_id":"c1","vendor":null}],"unknown_null":null}],"trajectory_id":"t"})",
      R"({"agent":{"name":"a","version":"1"},"schema_version":"v","steps":[{"message":"hi","source":"user","step_id":1,"tool_calls":[]}],"subagent_trajectories":[{"agent":{"name":"b","version":"2"},"level":1,"schema_version":"v","steps":[],"subagent_trajectories":[{"agent":{"name":"c","version":"3"},"level":2,"schema_version":"v","steps":[]}]}]})",
      R"({"agent":{"name":"a","version":"1"},"schema_version":"v","steps":[],"subagent_trajectories":[]})",
  };
  for (const auto& text : cases) {
    auto t = read_atif_trajectory(text);
    ASSERT_TRUE(t) << text << " -> " << t.error().message();
    EXPECT_EQ(write_atif_trajectory(*t), text);
    // The value tree is a second way in and out that skips text, so records are compared here
    // instead of bytes.
    auto again = read_atif_trajectory_value(atif_trajectory_to_value(*t));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *t);
  }
}

TEST(AtifRecords, RejectsBadInputWithReaderMessages) {
  struct Case {
    std::string text;
    // Only the start of the message is compared, which leaves the reader free to add further
    // detail after it.
    std::string message_prefix;
  };
  // Each input breaks one rule at one depth: a missing or repeated member, or a wrong JSON type
  // for the document, the agent, a step or something inside a step. The quoted "1" for step_id
  // shows that numeric strings are not converted to integers.
  const std::vector<Case> cases = {
      {R"({"schema_version":"v","agent":{"name":"a","version":"1"}})", "missing field `steps`"},
      {R"({"schema_version":"v","agent":{"name":"a","version":"1"},"steps":[{"step_id":1,"source":"u"}]})",
       "missing field `message`"},
      {R"({"schema_version":"v","agent":{"name":"a","version":"1"},"steps":[{"step_id":"1","source":"u","message":1}]})",
       "invalid type: string \"1\", expected i64"},
      {R"({"schema_version":"v","agent":{"name":"a","version":"1"},"steps":[{"step_id":1,"source":"u","message":1,"observation":{"x":1}}]})",
       "missing field `results`"},
      {R"({"schema_version":"v","schema_version":"w","agent":{"name":"a","version":"1"},"steps":[]})",
       "duplicate field `schema_version`"},
      {R"({"schema_version":"v","agent":[],"steps":[]})", "invalid type: sequence, expected struct AtifAgent"},
      {R"([])", "invalid type: sequence, expected struct AtifTrajectory"},
      {R"({"schema_version":"v","agent":{"name":"a","version":"1"},"steps":[3]})",
       "invalid type: integer `3`, expected struct AtifStep"},
      {R"({"schema_version":"v","agent":{"name":"a","version":"1"},"steps":[{"step_id":1,"source":"u","message":1,"tool_calls":[true]}]})",
       "invalid type: boolean `true`, expected struct AtifToolCall"},
      {R"({"schema_version":"v","agent":{"name":"a","version":"1"},"steps":[{"step_id":1,"source":"u","message":1,"observation":"o"}]})",
       "invalid type: string \"o\", expected struct AtifObservation"},
  };
  for (const auto& c : cases) {
    std::string got = atif_test_error(c.text);
    EXPECT_TRUE(got.starts_with(c.message_prefix)) << c.text << "\n got: " << got;
  }
}

TEST(AtifRecords, NullOptionalIsAbsentButUnknownNullIsKept) {
  // "session_id" and "x-vendor" are both null here, but only the first is a member the records
  // know. "message" is known and required, so its null is a real value and not an absence.
  auto t = read_atif_trajectory(
      R"({"session_id":null,"schema_version":"v","agent":{"name":"a","version":"1","x-vendor":null},"steps":[{"step_id":1,"source":"u","message":null}]})");
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->session_id);
  EXPECT_TRUE(t->steps[0].message.is_null());
  EXPECT_FALSE(t->steps[0].tool_calls);
  // Looks for the key itself, since the stored value is null and could not prove presence.
  ASSERT_TRUE(t->agent.other_members.find("x-vendor"));
  // The input keys were unsorted, so this also shows that the writer does the sorting: "agent" now
  // comes first and the null "session_id" is gone.
  EXPECT_EQ(write_atif_trajectory(*t),
            R"({"agent":{"name":"a","version":"1","x-vendor":null},"schema_version":"v","steps":[{"message":null,"source":"u","step_id":1}]})");
}

}  // namespace
}  // namespace corvane::tessaly
