/*
 * Checks the conversion of ATIF trajectories into Storyline documents and back. Decoding flattens
 * a trajectory and its nested subagents into a list linked by parent and children ids, and keeps
 * unrecognised members in a map keyed by their path in the source record. Encoding follows the
 * children ids to rebuild the nesting, so it has to reject lists that do not form a proper graph.
 * Small helpers run either direction and reduce the outcome to an error text, and the content
 * probe is tested on its own with short snippets.
 */
#include <gtest/gtest.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/write.h"
#include "corvane-tessaly/src/formats/atif/atif_codec.h"
#include "corvane-tessaly/tests/support/format_fixtures.h"

namespace corvane::tessaly {
namespace {

using formats_test::parse_json_or_null;
using formats_test::read_fixture;

// Collects the documents in the order the decoder hands them over. Returning an empty Status lets
// decoding go on; if it fails later, the documents gathered so far are dropped and just the error
// is returned.
Result<std::vector<StorylineDocument>> decode_atif_text(std::string_view text) {
  std::vector<StorylineDocument> docs;
  auto n = decode_atif_stream(text, 1 << 20, [&](StorylineDocument d) -> Status {
    docs.push_back(std::move(d));
    return {};
  });
  if (!n) return std::unexpected(n.error());
  return docs;
}

std::string decode_error(std::string_view text) {
  auto r = decode_atif_text(text);
  return r ? std::string("<ok>") : r.error().to_string();
}

std::string encode_error(const std::vector<StorylineDocument>& docs) {
  std::string out;
  auto st = write_atif_document(docs, out);
  return st ? std::string("<ok>") : st.error().to_string();
}

TEST(AtifCodec, FixtureDecodesIntoDocumentTreeInPreOrder) {
  auto docs = decode_atif_text(read_fixture("atif_with_subagents.json"));
  ASSERT_TRUE(docs) << docs.error().to_string();
  ASSERT_EQ(docs->size(), 4u);
  // Pre-order puts each parent ahead of its descendants: traj-main at 0, traj-sub at 1, its child
  // traj-sub-sub at 2, then traj-sub-2 at 3.
  const auto& root = (*docs)[0];
  EXPECT_EQ(root.trajectory, "traj-main");
  EXPECT_EQ(root.session, "sess-refactor-42");
  EXPECT_EQ(root.origin->format, "atif");
  EXPECT_EQ(root.origin->schema_version, "ATIF-v1.5");
  EXPECT_EQ(root.children, (std::vector<std::string>{"traj-sub", "traj-sub-2"}));
  EXPECT_FALSE(root.parent);
  EXPECT_EQ(root.agent.id, "coder");
  EXPECT_EQ(root.agent.ver, "2.3.1");
  ASSERT_EQ(root.turns.size(), 3u);
  EXPECT_FALSE(root.turns[0].kind);
  EXPECT_EQ(root.turns[1].kind, "autonomous");
  EXPECT_EQ(root.turns[1].latency_ms, 1830);
  EXPECT_EQ((*root.turns[1].tool_calls)[0].duration_ms, 35);
  EXPECT_EQ(root.turns[1].ts->raw, json::Value("2026-03-01T09:00:04.250Z"));
  EXPECT_EQ(*root.turns[1].observation,
            parse_json_or_null(R"({"results":[{"source_call_id":"call-1","content":"int parse();"},{"source_call_id":"call-2","content":"spawned traj-sub"}]})"));
  // Unknown members are stored under JSON Pointer paths. The numbers in them are zero-based array
  // positions, not step ids, so /steps/1 is the second step, which is turns[1].
  const auto& fields = root.unknown_fields.sources.at("atif").fields;
  EXPECT_EQ(fields.at("/harness"), parse_json_or_null(R"({"name":"bench-runner","revision":7})"));
  EXPECT_EQ(fields.at("/agent/build"), json::Value("nightly"));
  EXPECT_EQ(fields.at("/steps/1/step_tag"), parse_json_or_null(R"(["planning"])"));
  EXPECT_EQ(fields.at("/steps/1/observation/truncated"), json::Value(false));
  EXPECT_EQ(fields.at("/steps/1/tool_calls/0/sandbox"), json::Value("ro"));
  EXPECT_EQ(root.unknown_key_counts.at("atif").size(), 5u);

  const auto& sub = (*docs)[1];
  EXPECT_EQ(sub.trajectory, "traj-sub");
  ASSERT_TRUE(sub.parent);
  EXPECT_EQ(sub.parent->psid, "traj-main");
  EXPECT_EQ(sub.children, (std::vector<std::string>{"traj-sub-sub"}));
  const auto& sub_fields = sub.unknown_fields.sources.at("atif");
  // Nested documents come from the same source record, so they share its id, and their paths start
  // at that record's root: hence the /subagent_trajectories/0 prefix instead of a path relative to
  // the subagent.
  EXPECT_EQ(sub_fields.source_document_id, root.unknown_fields.sources.at("atif").source_document_id);
  EXPECT_EQ(sub_fields.fields.at("/subagent_trajectories/0/priority"), json::Value("low"));
  EXPECT_EQ(sub_fields.fields.at("/subagent_trajectories/0/steps/1/cache_hit"), json::Value(true));
  EXPECT_EQ((*docs)[2].trajectory, "traj-sub-sub");
  EXPECT_EQ((*docs)[2].parent->psid, "traj-sub");
  EXPECT_EQ((*docs)[2].unknown_fields.sources.at("atif").fields.at("/subagent_trajectories/0/subagent_trajectories/0/agent/team"),
            json::Value("io"));
  EXPECT_EQ((*docs)[3].trajectory, "traj-sub-2");
  // A leaf gets an empty list, not an absent one; an optional without a value would not equal this
  // vector.
  EXPECT_EQ((*docs)[3].children, std::vector<std::string>{});
  EXPECT_EQ((*docs)[3].turns[0].ttft_ms, 120);
}

TEST(AtifCodec, FixtureRoundTripsToEqualJson) {
  const std::string input = read_fixture("atif_with_subagents.json");
  auto docs = decode_atif_text(input);
  ASSERT_TRUE(docs) << docs.error().to_string();
  std::string out;
  ASSERT_TRUE(write_atif_document(*docs, out));
  EXPECT_EQ(parse_json_or_null(out), parse_json_or_null(input)) << out;
  // Written compactly with sorted keys, a second pass is byte-identical.
  auto again = decode_atif_text(out);
  ASSERT_TRUE(again);
  std::string out2;
  ASSERT_TRUE(write_atif_document(*again, out2));
  EXPECT_EQ(out2, out);
}

TEST(AtifCodec, DocumentsInAnyOrderFoldIntoOneTree) {
  auto docs = decode_atif_text(read_fixture("atif_with_subagents.json"));
  ASSERT_TRUE(docs);
  // Reversal puts children before parents and swaps the two siblings. The equal result shows that
  // the nesting and the sibling order come from the children lists, not from positions in the
  // vector.
  std::vector<StorylineDocument> reversed(docs->rbegin(), docs->rend());
  std::string a, b;
  ASSERT_TRUE(write_atif_document(*docs, a));
  ASSERT_TRUE(write_atif_document(reversed, b));
  EXPECT_EQ(parse_json_or_null(a), parse_json_or_null(b));
}

TEST(AtifCodec, ForeignUnknownFieldsTravelInTheEnvelope) {
  auto docs = decode_atif_text(read_fixture("atif_with_subagents.json"));
  ASSERT_TRUE(docs);
  // An actf field has no place of its own in an ATIF record, so the writer stores it under
  // _storyline with the trajectory it belongs to. After decoding it has to be back on document 1
  // and not on the root.
  ASSERT_TRUE(unknown_fields_insert((*docs)[1].unknown_fields, "actf", "doc-9", "/attempts/1/x", json::Value(5)));
  std::string out;
  ASSERT_TRUE(write_atif_document(*docs, out));
  json::Value written = parse_json_or_null(out);
  ASSERT_TRUE(written.find("_storyline"));
  auto back = decode_atif_text(out);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ((*back)[1].unknown_fields.sources.at("actf").fields.at("/attempts/1/x"), json::Value(5));
  EXPECT_EQ((*back)[0].unknown_fields.sources.count("actf"), 0u);
}

TEST(AtifCodec, JsonLinesAndArraysYieldRecordsInOrder) {
  const std::string a = R"({"schema_version":"ATIF-v1.7","session_id":"s1","agent":{"name":"a","version":"1"},"steps":[]})";
  const std::string b = R"({"schema_version":"ATIF-v1.7","session_id":"s2","agent":{"name":"a","version":"1"},"steps":[]})";
  for (const std::string& text : {a + "\n\n" + b + "\n", "[" + a + "," + b + "]"}) {
    auto docs = decode_atif_text(text);
    ASSERT_TRUE(docs) << docs.error().to_string();
    ASSERT_EQ(docs->size(), 2u);
    EXPECT_EQ((*docs)[0].session, "s1");
    EXPECT_EQ((*docs)[1].session, "s2");
  }
}

TEST(AtifCodec, ConversionRules) {
  // The step ids run 3, 1, 7, and turns keep that input order, so turns[1] is step 1. The empty
  // session_id falls back to the trajectory id t, which the subagent then takes over as its
  // session.
  auto docs = decode_atif_text(R"({"schema_version":"ATIF-v1.7","session_id":"","trajectory_id":"t","agent":{"name":"a","version":"1"},
    "a/b":1,
    "steps":[
      {"step_id":3,"source":"agent","message":"x","tool_calls":[],"metrics":{"latency_ms":"slow","elapsed_ms":5}},
      {"step_id":1,"source":"tool","message":"y","metrics":{"elapsed_ms":12.9}},
      {"step_id":7,"source":"system","message":"z","metrics":{"duration_ms":-3},"timestamp":"not a time"}],
    "subagent_trajectories":[{"schema_version":"x","trajectory_id":"u","agent":{"name":"b","version":"2"},"steps":[]}]})");
  ASSERT_TRUE(docs) << docs.error().to_string();
  const auto& d = (*docs)[0];
  EXPECT_EQ(d.session, "t");
  EXPECT_FALSE(d.turns[0].kind);
  // latency_ms is present but is a string. The value is given up, and the elapsed_ms of 5 is not
  // used in its place.
  EXPECT_FALSE(d.turns[0].latency_ms);
  EXPECT_EQ(d.turns[1].kind, "dialogue");
  // With no latency_ms, elapsed_ms is used and its fraction cut: 12.9 becomes 12. The next turn
  // takes duration_ms, where a negative value passes through.
  EXPECT_EQ(d.turns[1].latency_ms, 12);
  EXPECT_EQ(d.turns[2].latency_ms, -3);
  EXPECT_FALSE(d.turns[2].ts);
  // JSON Pointer writes a slash inside a name as ~1, so the member a/b cannot be taken for two
  // levels.
  EXPECT_TRUE(d.unknown_fields.sources.at("atif").fields.contains("/a~1b"));
  EXPECT_EQ((*docs)[1].session, "t");
  EXPECT_EQ((*docs)[1].parent->psid, "t");
}

TEST(AtifCodec, BadInputGivesTheMessage) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::string agent = R"("agent":{"name":"a","version":"1"})";
  // Tool call ids must be unique over the whole trajectory, not just within a step, and an
  // embedded trajectory may not reuse the id of the one around it. Give a new case a single
  // defect, or its message will depend on the order of the checks.
  const std::vector<Case> cases = {
      {"", "ATIF document cannot be empty"},
      {"[]", "ATIF document cannot be empty"},
      {R"({"schema_version":"v",)" + agent + R"(,"steps":[]})", "ATIF trajectory requires session_id or trajectory_id"},
      {R"({"schema_version":"v","session_id":"s","agent":{"name":"","version":"1"},"steps":[]})", "agent.name is required"},
      {R"({"schema_version":"v","session_id":"s","agent":{"name":"a","version":""},"steps":[]})", "agent.version is required"},
      {R"({"schema_version":"v","session_id":"s",)" + agent + R"(,"steps":[{"step_id":0,"source":"u","message":1}]})", "step_id must start from 1, got 0"},
      {R"({"schema_version":"v","session_id":"s",)" + agent + R"(,"steps":[{"step_id":-4,"source":"u","message":1}]})", "step_id must start from 1, got -4"},
      {R"({"schema_version":"v","session_id":"s",)" + agent + R"(,"steps":[{"step_id":2,"source":"u","message":1},{"step_id":2,"source":"u","message":1}]})", "duplicate step_id 2"},
      {R"({"schema_version":"v","session_id":"s",)" + agent + R"(,"steps":[{"step_id":1,"source":"u","message":1,"tool_calls":[{"tool_call_id":"","function_name":"f","arguments":1}]}]})", "tool_call_id must be non-empty"},
      {R"({"schema_version":"v","session_id":"s",)" + agent + R"(,"steps":[{"step_id":1,"source":"u","message":1,"tool_calls":[{"tool_call_id":"c","function_name":"f","arguments":1}]},{"step_id":2,"source":"u","message":1,"tool_calls":[{"tool_call_id":"c","function_name":"f","arguments":1}]}]})", "duplicate tool_call_id c"},
      {R"({"schema_version":"v","session_id":"s",)" + agent + R"(,"steps":[],"subagent_trajectories":[{"schema_version":"v",)" + agent + R"(,"steps":[]}]})", "embedded ATIF trajectory requires trajectory_id"},
      {R"({"schema_version":"v","trajectory_id":"t",)" + agent + R"(,"steps":[],"subagent_trajectories":[{"schema_version":"v","trajectory_id":"t",)" + agent + R"(,"steps":[]}]})", "duplicate embedded trajectory_id 't'"},
      {R"({"schema_version":"v","session_id":"s",)" + agent + R"(,"steps":[],"_storyline":{"unknown_fields":{"version":2,"by_trajectory":{}}}})", "unsupported _storyline unknown_fields version 2; expected 1"},
  };
  // Record failures name the record they concern.
  for (const auto& c : cases) {
    // Empty input and an empty array hold no record, so their messages carry no record suffix. An
    // error inside an embedded trajectory still names record 1, the outer record.
    bool has_record = !c.text.empty() && c.text != "[]";
    EXPECT_EQ(decode_error(c.text), c.expected + (has_record ? " (record 1)" : "")) << c.text;
  }
  // Reader errors keep their own texts: missing and duplicate members, wrong types.
  EXPECT_NE(decode_error(R"({"schema_version":"v","session_id":"s","steps":[]})").find("missing field `agent`"), std::string::npos);
  EXPECT_NE(decode_error(R"({"schema_version":"v","schema_version":"w","session_id":"s",)" + agent + R"(,"steps":[]})").find("duplicate field `schema_version`"), std::string::npos)
      << decode_error(R"({"schema_version":"v","schema_version":"w","session_id":"s",)" + agent + R"(,"steps":[]})");
  EXPECT_NE(decode_error(R"({"schema_version":"v","session_id":"s",)" + agent + R"(,"steps":[{"step_id":"1","source":"u","message":1}]})").find("invalid type"), std::string::npos);
  EXPECT_NE(decode_error("[1,2]").find("JSON array element must be an object"), std::string::npos);
}

TEST(AtifCodec, ProbeRecognisesContentOnly) {
  // The version text alone is enough for a match, and so is an object with steps and agent. In the
  // line-based case the unrelated object and the unreadable line do not stop a later line with
  // step members from matching.
  EXPECT_EQ(probe_atif_content(R"({"schema_version":"ATIF-v1.2"})"), FormatRecognition::by_content);
  EXPECT_EQ(probe_atif_content(R"([{"steps":[],"agent":{}}])"), FormatRecognition::by_content);
  EXPECT_EQ(probe_atif_content("\n{\"x\":1}\nnot json\n{\"session_id\":\"s\",\"step_id\":1,\"agent_name\":\"a\"}\n"),
            FormatRecognition::by_content);
  // Not recognised are JSON behind a leading #, the version of another format, and content that is
  // not UTF-8, where the byte 0xFF cannot occur.
  EXPECT_EQ(probe_atif_content("# {\"schema_version\":\"ATIF\"}"), FormatRecognition::not_recognized);
  EXPECT_EQ(probe_atif_content("{\"schema_version\":\"storyline/v1\"}"), FormatRecognition::not_recognized);
  EXPECT_EQ(probe_atif_content("{\"a\":\"\xff\"}"), FormatRecognition::not_recognized);
}

StorylineTurn atif_test_turn(std::int64_t id, std::string src, std::string msg) {
  StorylineTurn t;
  t.id = id;
  t.src = std::move(src);
  t.msg = json::Value(std::move(msg));
  return t;
}

StorylineToolCall atif_test_call(std::string tcid, std::optional<std::int64_t> duration, std::optional<json::Value> extra) {
  StorylineToolCall c;
  c.tcid = std::move(tcid);
  c.fn = "f";
  c.args = json::Value(1);
  c.duration_ms = duration;
  c.extra = std::move(extra);
  return c;
}

// The agent id is set because the writer refuses an empty one. Children stays absent unless given,
// and its entries are the trajectory ids of other documents.
StorylineDocument simple_doc(std::string id, std::optional<std::vector<std::string>> children = std::nullopt) {
  StorylineDocument d;
  d.session = "s";
  d.trajectory = std::move(id);
  d.agent.id = "agent";
  d.children = std::move(children);
  return d;
}

TEST(AtifCodec, WriterGraphChecks) {
  EXPECT_EQ(encode_error({simple_doc("a"), simple_doc("a")}), "duplicate Storyline document identity 'a'");
  EXPECT_EQ(encode_error({simple_doc("a", {{"c"}}), simple_doc("b", {{"c"}}), simple_doc("c")}), "Storyline child 'c' has multiple parents");
  // a and b name each other, so both have a parent and there is no root to start from.
  EXPECT_EQ(encode_error({simple_doc("a", {{"b"}}), simple_doc("b", {{"a"}})}), "Storyline child graph has no root document");
  EXPECT_EQ(encode_error({simple_doc("a", {{"x"}})}), "Storyline child 'x' has no matching document");
  // Here r is a root, but the cycle of a and b cannot be reached from it, so a check for a root
  // alone would miss it.
  EXPECT_EQ(encode_error({simple_doc("r"), simple_doc("a", {{"b"}}), simple_doc("b", {{"a"}})}),
            "Storyline child graph contains unreachable documents");
  auto bad_obs = simple_doc("a");
  bad_obs.turns.push_back(atif_test_turn(1, "agent", "m"));
  bad_obs.turns[0].observation = json::Value("text");
  EXPECT_EQ(encode_error({bad_obs}).rfind("decode ATIF step[0].observation from Storyline", 0), 0u);
  auto no_agent = simple_doc("a");
  no_agent.agent.id.clear();
  EXPECT_EQ(encode_error({no_agent}), "invalid Storyline identity for ATIF conversion");
  std::vector<StorylineDocument> chain;
  // Each document is the child of the one before, so the chain has 1101 levels and passes the
  // limit of 1000. The writer must answer such depth with an error instead of nesting further.
  for (int i = 0; i < 1100; ++i) chain.push_back(simple_doc("d" + std::to_string(i), {{"d" + std::to_string(i + 1)}}));
  chain.push_back(simple_doc("d1100"));
  EXPECT_EQ(encode_error(chain), "Storyline child graph nests deeper than 1000 levels");
  std::string out;
  ASSERT_TRUE(write_atif_document({}, out));
  EXPECT_EQ(out, "[]");
  auto foreign = simple_doc("b");
  ASSERT_TRUE(unknown_fields_insert(foreign.unknown_fields, "actf", "d", "/x", json::Value(1)));
  // Neither document is a child of the other, so there are two roots. The foreign field on b can
  // be kept only in a single tree, and the writer fails rather than drop it.
  EXPECT_EQ(encode_error({simple_doc("a"), foreign}),
            "the 2 documents do not form one trajectory tree, so one ATIF document cannot keep their unknown fields: "
            "'a', 'b' have no parent among them");
}

TEST(AtifCodec, WriterStepRules) {
  StorylineDocument d = simple_doc("a");
  d.agent.ver.reset();
  StorylineTurn t = atif_test_turn(1, "agent", "m");
  t.latency_ms = 40;
  // 1,700,000,000.5 seconds after the Unix epoch is 2023-11-14T22:13:20.500Z.
  t.ts = timestamp_from_unix_nanos(1'700'000'000'500'000'000);
  // Four ways duration and extra can meet: without extra, an object is made to hold 250; in an
  // existing object the field's 7 replaces the 1; a string cannot hold a member, so no extra is
  // written; with neither value there is none.
  t.tool_calls = std::vector<StorylineToolCall>{
      atif_test_call("c1", 250, std::nullopt), atif_test_call("c2", 7, parse_json_or_null(R"({"duration_ms":1})")),
      atif_test_call("c3", 7, json::Value("s")), atif_test_call("c4", std::nullopt, std::nullopt)};
  // raw is now a number, but the ATIF timestamp is text, so the output is formatted from the time
  // value.
  t.ts->raw = json::Value(1700000000.5);
  StorylineTurn t2 = atif_test_turn(2, "agent", "n");
  t2.metrics = json::Value(7);
  d.turns = {t, t2};
  auto tr = storyline_to_atif_trajectory(d, std::nullopt);
  ASSERT_TRUE(tr);
  EXPECT_EQ(tr->schema_version, "ATIF-v1.7");
  EXPECT_EQ(tr->agent.version, "unknown");
  EXPECT_EQ(tr->steps[0].timestamp, "2023-11-14T22:13:20.500Z");
  EXPECT_EQ(tr->steps[0].metrics, parse_json_or_null(R"({"latency_ms":40})"));
  const auto& calls = *tr->steps[0].tool_calls;
  EXPECT_EQ(calls[0].extra, parse_json_or_null(R"({"duration_ms":250})"));
  EXPECT_EQ(calls[1].extra, parse_json_or_null(R"({"duration_ms":7})"));
  EXPECT_FALSE(calls[2].extra);
  EXPECT_FALSE(calls[3].extra);
  EXPECT_FALSE(tr->steps[1].metrics);
}

}  // namespace
}  // namespace corvane::tessaly
