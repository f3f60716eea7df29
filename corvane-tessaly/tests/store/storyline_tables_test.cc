/*
 * Checks the mapping between Storyline documents and their Lance tables in both directions. A
 * document is flattened into a row group of one run, its steps and its tool calls; the rows are
 * encoded as Arrow batches with fixed schemas; and a row group is rebuilt into the document. The
 * steps of that path are tested separately, and the last test runs all of it through tables on
 * disk. Some values are stored next to what they derive from, such as a call's results beside the
 * step's observation, and the rebuild refuses rows in which the two disagree.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "corvane-arrow/src/arrow.h"
#include "corvane-base/src/json/parse.h"
#include "corvane-lance/src/table/dataset.h"
#include "corvane-tessaly/src/store/storyline/batch_cells.h"
#include "corvane-tessaly/src/store/storyline/storyline_rows.h"
#include "corvane-tessaly/src/store/storyline/document_rows.h"
#include "corvane-tessaly/src/store/storyline/import_chunks.h"
#include "corvane-tessaly/src/store/storyline/table_batches.h"
#include "corvane-tessaly/src/store/storyline/table_schemas.h"
#include "corvane-tessaly/tests/support/temp_files.h"
#include "corvane-tessaly/tests/store/storyline_test_fixtures.h"

namespace corvane::tessaly {
namespace {

// Text that does not parse marks the test failed but still yields a value, JSON null, because a
// function with a return value cannot use the fatal assertions.
json::Value tables_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// The tests that use this look at call ids and results, not at arguments, so a fixed 1 will do.
StorylineToolCall tool_call(std::string tcid, std::string fn) {
  StorylineToolCall call;
  call.tcid = std::move(tcid);
  call.fn = std::move(fn);
  call.args = json::Value(1);
  return call;
}

// Sets both limits; a test of one passes kNoUnknownFieldLimit for the other so that only the one
// under test can trigger.
StorylineRowOptions unknown_limits(std::uint64_t count, std::uint64_t bytes) {
  StorylineRowOptions options;
  options.unknown_field_count_limit = count;
  options.unknown_field_byte_limit = bytes;
  return options;
}

// Gives each caller its own row group of the fixture document, free to be changed. On failure the
// test is marked failed and an empty group comes back, so a failed result is not dereferenced.
StorylineRowGroup fixture_rows() {
  auto rows = storyline_document_to_rows(storyline_fixture_document());
  EXPECT_TRUE(rows.has_value()) << rows.error().to_string();
  return rows ? std::move(*rows) : StorylineRowGroup{};
}

// ---- schemas ----

struct ExpectedColumn {
  const char* name;
  arrow::DataType type;
  bool nullable;
  // Set for columns that carry the lance.json extension in their metadata. It defaults to false,
  // so the plain columns in the tables below list three values.
  bool lance_json = false;
};

// Compares by position, so moving a column fails even if its name and type stay the same.
void expect_schema(const arrow::SchemaPtr& schema, const std::vector<ExpectedColumn>& expected) {
  EXPECT_TRUE(schema->metadata.empty());
  // Fatal, because the loop indexes the schema's fields by the expected count.
  ASSERT_EQ(schema->num_fields(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const arrow::Field& f = schema->fields[i];
    SCOPED_TRACE(f.name);
    EXPECT_EQ(f.name, expected[i].name);
    EXPECT_EQ(f.type, expected[i].type);
    EXPECT_EQ(f.nullable, expected[i].nullable);
    if (expected[i].lance_json) {
      // Compares the whole metadata, so an additional key fails just as a missing extension name
      // does; plain columns must have none.
      EXPECT_EQ(f.metadata, (arrow::Metadata{{"ARROW:extension:name", "lance.json"}}));
    } else {
      EXPECT_TRUE(f.metadata.empty());
    }
  }
}

const arrow::DataType kUtf8 = arrow::utf8();
const arrow::DataType kI64 = arrow::int64();
const arrow::DataType kBool = arrow::boolean();
// JSON columns are stored as large binary, and only the field metadata sets them apart from
// ordinary bytes. That is why each kJson column below also sets the fourth value.
const arrow::DataType kJson = arrow::large_binary();
const arrow::DataType kNanos = arrow::timestamp(arrow::TimeUnit::nanosecond, "UTC");

// Not all structured values use the JSON type: agent_tool_definitions and unknown_key_counts, for
// example, are plain text columns. The encoder and the row readers have to agree with this schema
// on which is which.
TEST(StorylineTableSchemas, RunsColumnsTypesNullabilityAndMetadata) {
  expect_schema(runs_table_schema(),
                {{"schema_version", kUtf8, false},        {"origin", kUtf8, true},
                 {"document_id", kUtf8, false},           {"storage_ordinal", kI64, false},
                 {"trajectory_id_explicit", kBool, false}, {"run_id", kUtf8, true},
                 {"attempt_id", kUtf8, true},             {"session_id", kUtf8, false},
                 {"agent_id", kUtf8, false},              {"agent_name", kUtf8, true},
                 {"agent_version", kUtf8, true},          {"agent_model_name", kUtf8, true},
                 {"agent_tool_definitions", kUtf8, true}, {"agent_extra", kJson, true, true},
                 {"parent", kUtf8, true},                 {"child_session_ids", kUtf8, true},
                 {"notes", kUtf8, true},                  {"final_metrics", kJson, true, true},
                 {"continued_trajectory_ref", kUtf8, true}, {"extra", kJson, true, true},
                 {"meta", kJson, true, true},             {"unknown_fields", kJson, true, true},
                 {"unknown_key_counts", kUtf8, true},     {"task", kUtf8, true},
                 {"started_at", kNanos, true},            {"finished_at", kNanos, true},
                 {"prompt", kUtf8, true}});
}

// A message takes two columns, its kind and its value as JSON text, and so does a reasoning
// effort. The message pair is required, while the effort pair is nullable because a turn may have
// no effort. The two required had_ flags record whether a list or observation was present at all,
// which an empty one could not show.
TEST(StorylineTableSchemas, StepsColumnsTypesNullabilityAndMetadata) {
  expect_schema(steps_table_schema(),
                {{"document_id", kUtf8, false},        {"run_id", kUtf8, true},
                 {"session_id", kUtf8, false},         {"step_id", kI64, false},
                 {"turn_ordinal", kI64, false},        {"kind", kUtf8, true},
                 {"effective_kind", kUtf8, false},     {"timestamp", kNanos, true},
                 {"source", kUtf8, false},             {"message_kind", kUtf8, false},
                 {"message_value", kUtf8, false},      {"reasoning_content", kUtf8, true},
                 {"reasoning_effort_kind", kUtf8, true}, {"reasoning_effort_value", kUtf8, true},
                 {"metrics", kJson, true, true},       {"model_name", kUtf8, true},
                 {"llm_call_count", kI64, true},       {"is_copied_context", kBool, true},
                 {"latency", kI64, true},              {"ttft", kI64, true},
                 {"had_tool_calls", kBool, false},     {"had_observation", kBool, false},
                 {"observation", kUtf8, true},         {"extra", kJson, true, true},
                 {"env", kUtf8, true},                 {"finished_at", kNanos, true},
                 {"prompt", kUtf8, true}});
}

TEST(StorylineTableSchemas, ToolCallsAndEventsColumns) {
  expect_schema(tool_calls_table_schema(),
                {{"document_id", kUtf8, false},  {"run_id", kUtf8, true},       {"session_id", kUtf8, false},
                 {"step_id", kI64, false},       {"call_index", kI64, false},   {"tool_call_id", kUtf8, false},
                 {"function_name", kUtf8, false}, {"arguments", kUtf8, false},  {"result", kUtf8, true},
                 {"results", kUtf8, false},      {"duration", kI64, true},      {"extra", kJson, true, true},
                 {"kind", kUtf8, true},          {"response", kJson, true, true}});
  // Event timestamps are in milliseconds, unlike the nanosecond timestamps of runs and steps, so
  // values cannot be carried over between them without scaling. The payload is required text, not
  // a lance.json column.
  expect_schema(canonical_events_schema(),
                {{"seq", kI64, false},
                 {"event_id", kUtf8, true},
                 {"timestamp", arrow::timestamp(arrow::TimeUnit::millisecond, "UTC"), false},
                 {"kind", kUtf8, false},
                 {"source", kUtf8, false},
                 {"agent_id", kUtf8, true},
                 {"session_id", kUtf8, true},
                 {"call_id", kUtf8, true},
                 {"trace_id", kUtf8, true},
                 {"parent_call_id", kUtf8, true},
                 {"model", kUtf8, true},
                 {"payload_json", kUtf8, false}});
}

// ---- flattening ----

TEST(StorylineDocumentToRows, FixtureFlattensIntoOneRunStepsAndToolCalls) {
  StorylineRowGroup g = fixture_rows();
  EXPECT_EQ(g.run.document_id, "traj-42");
  EXPECT_TRUE(g.run.trajectory_id_explicit);
  EXPECT_EQ(g.run.storage_ordinal, 0);
  ASSERT_EQ(g.steps.size(), 4u);
  std::vector<std::int64_t> ordinals, ids;
  for (auto& s : g.steps) ordinals.push_back(s.turn_ordinal), ids.push_back(s.step_id);
  EXPECT_EQ(ordinals, (std::vector<std::int64_t>{0, 1, 2, 3}));
  // The ordinal is the turn's position and the step id is the turn's own number, so ids may skip a
  // value (3, then 5) while ordinals may not.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3, 5}));
  EXPECT_EQ(g.steps[1].effective_kind, "autonomous");
  EXPECT_EQ(g.steps[2].effective_kind, "dialogue");  // agent turn with an empty tool_calls list
  // True although the turn's list is empty: the flag records that a list was present. The first
  // step has no list and gets false.
  EXPECT_TRUE(g.steps[2].had_tool_calls);
  EXPECT_EQ(g.steps[3].effective_kind, "note");
  EXPECT_FALSE(g.steps[0].had_tool_calls);
  ASSERT_EQ(g.tool_calls.size(), 2u);
  // Both calls belong to step 2 and are numbered within it, with call indexes 0 and 1.
  EXPECT_EQ(g.tool_calls[0].step_id, 2);
  EXPECT_EQ(g.tool_calls[1].call_index, 1);
  // Each call gets the observation results that name it; the stray one stays
  // only in the observation.
  EXPECT_EQ(g.tool_calls[0].results, tables_json(R"([{"source_call_id":"call-1","content":"def parse(): ..."}])"));
  EXPECT_EQ(g.tool_calls[1].results, tables_json(R"([{"tool_call_id":"call-2","content":"x"}])"));
}

// Shows which key decides when a result carries both, and that entries which name no call are
// passed over.
TEST(StorylineDocumentToRows, ResultSourceIdRules) {
  StorylineDocument doc = storyline_small_document("s", 0);
  StorylineTurn turn;
  turn.id = 0;
  turn.src = "agent";
  turn.tool_calls = std::vector<StorylineToolCall>{tool_call("a", "f"), tool_call("b", "f")};
  // A numeric source_call_id does not fall back to tool_call_id.
  turn.observation = tables_json(
      R"({"results":[{"source_call_id":7,"tool_call_id":"a"},{"source_call_id":"b","tool_call_id":"a"},"text"]})");
  doc.turns.push_back(turn);
  auto rows = storyline_document_to_rows(doc);
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  // Call `a` gets nothing: the first result has a source_call_id that is not a string, the second
  // belongs to `b` because source_call_id goes before tool_call_id, and the third is a bare string
  // with no ids.
  EXPECT_EQ(rows->tool_calls[0].results, tables_json("[]"));
  EXPECT_EQ(rows->tool_calls[1].results, tables_json(R"([{"source_call_id":"b","tool_call_id":"a"}])"));
}

// Each case changes a valid two-turn document and expects both flattening functions to refuse it
// with the same complete message.
TEST(StorylineDocumentToRows, Refusals) {
  struct Case {
    const char* name;
    std::function<void(StorylineDocument&)> change;
    StorylineRowOptions options;
    std::string message;
  };
  auto duplicate_call = [](StorylineDocument& d) {
    // The id is repeated in two different turns, not within one, so it shows that call ids must be
    // unique across the document.
    d.turns[0].tool_calls.emplace().push_back(tool_call("c1", "f"));
    d.turns[1].tool_calls.emplace().push_back(tool_call("c1", "g"));
    d.turns[0].src = d.turns[1].src = "agent";
  };
  auto unknown = [](StorylineDocument& d) {
    // Adds two unknown fields and then refreshes the counts. Without the refresh the mismatch
    // between counts and fields would be refused before a limit is reached. The limit cases then
    // see 2 fields against a limit of 1, or 18 bytes against a limit of 10.
    ASSERT_TRUE(unknown_fields_insert(d.unknown_fields, "atif", "x", "/a", json::Value("long value")));
    ASSERT_TRUE(unknown_fields_insert(d.unknown_fields, "atif", "x", "/b", json::Value(1)));
    ASSERT_TRUE(refresh_unknown_key_counts(d));
  };
  const std::vector<Case> cases = {
      // Validation runs first and already refuses a repeated tool-call id.
      {"duplicate tool call", duplicate_call, {}, "duplicate tool_call_id c1"},
      {"counts disagree",
       [](StorylineDocument& d) {
         // Leaves out the refresh on purpose: the counts still describe a document without unknown
         // fields.
         ASSERT_TRUE(unknown_fields_insert(d.unknown_fields, "atif", "x", "/a", json::Value(1)));
       },
       {},
       "storyline unknown_key_counts do not match unknown_fields"},
      {"count limit", unknown, unknown_limits(1, kNoUnknownFieldLimit), "unknown field count 2 exceeds configured limit 1"},
      {"byte limit", unknown, unknown_limits(kNoUnknownFieldLimit, 10), "unknown field byte size 18 exceeds configured limit 10"},
      {"invalid document", [](StorylineDocument& d) { d.agent.id.clear(); }, {}, "storyline.agent.id is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh document for each case, with two turns because the duplicate call case changes turns
    // 0 and 1.
    StorylineDocument doc = storyline_small_document("s", 2);
    c.change(doc);
    auto rows = storyline_document_to_rows(doc, c.options);
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error().to_string(), c.message);
    // Runs second because this variant may take the turns out of `doc`, while the copying call
    // before it has to see the changed document whole.
    auto taken = storyline_document_to_rows_taking_turns(doc, c.options);
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error().to_string(), c.message);
  }
}

// The import's flattening moves the turns into the rows instead of copying
// them: the same rows, and the document keeps everything but its turns.
TEST(StorylineDocumentToRows, TakingTheTurnsGivesTheSameRows) {
  StorylineDocument doc = storyline_fixture_document();
  auto rows = storyline_document_to_rows_taking_turns(doc);
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  EXPECT_TRUE(doc.turns.empty());
  // The expected remainder is a fresh fixture with only its turns removed, so a change to another
  // field of `doc` would show.
  StorylineDocument expected_rest = storyline_fixture_document();
  expected_rest.turns.clear();
  EXPECT_EQ(doc, expected_rest);
  auto rebuilt = storyline_document_from_rows(*rows);
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().to_string();
  // Compared with a new fixture, since `doc` has lost its turns by now.
  EXPECT_EQ(*rebuilt, storyline_fixture_document());
  // Also compares single cells with those of the copying variant, including derived ones such as
  // effective_kind and results, which are computed while the turns are being moved from.
  StorylineRowGroup copied = fixture_rows();
  // Fatal, as the loop uses the same index into both lists.
  ASSERT_EQ(rows->tool_calls.size(), copied.tool_calls.size());
  for (std::size_t i = 0; i < copied.tool_calls.size(); ++i) {
    EXPECT_EQ(rows->tool_calls[i].results, copied.tool_calls[i].results) << i;
    EXPECT_EQ(rows->tool_calls[i].arguments, copied.tool_calls[i].arguments) << i;
  }
  ASSERT_EQ(rows->steps.size(), copied.steps.size());
  for (std::size_t i = 0; i < copied.steps.size(); ++i) {
    EXPECT_EQ(rows->steps[i].message, copied.steps[i].message) << i;
    EXPECT_EQ(rows->steps[i].observation, copied.steps[i].observation) << i;
    EXPECT_EQ(rows->steps[i].effective_kind, copied.steps[i].effective_kind) << i;
    EXPECT_EQ(rows->steps[i].had_observation, copied.steps[i].had_observation) << i;
  }
}

// ---- rebuilding ----

TEST(StorylineDocumentFromRows, ShuffledRowsRebuildTheDocument) {
  StorylineRowGroup g = fixture_rows();
  // Puts the last turn first. The rebuild has to order the turns by turn_ordinal, since a table
  // scan need not return the steps in document order.
  std::reverse(g.steps.begin(), g.steps.end());
  auto doc = storyline_document_from_rows(g);
  ASSERT_TRUE(doc.has_value()) << doc.error().to_string();
  EXPECT_EQ(*doc, storyline_fixture_document());
  // The empty tool-call list comes back as an empty list, not absent.
  ASSERT_TRUE(doc->turns[2].tool_calls.has_value());
  EXPECT_TRUE(doc->turns[2].tool_calls->empty());
}

// Unlike steps, tool calls are not put back in index order. After the swap the rows carry call
// indexes 1 and 0, which still count as contiguous, and call-2 comes first in the rebuilt list.
TEST(StorylineDocumentFromRows, ToolCallsKeepTheirRowOrder) {
  StorylineRowGroup g = fixture_rows();
  std::swap(g.tool_calls[0], g.tool_calls[1]);
  auto doc = storyline_document_from_rows(g);
  ASSERT_TRUE(doc.has_value()) << doc.error().to_string();
  EXPECT_EQ((*doc->turns[1].tool_calls)[0].tcid, "call-2");
}

// Each case breaks one cell of a valid row group, so the message shows which rule caught it.
TEST(StorylineDocumentFromRows, BrokenInvariants) {
  struct Case {
    const char* name;
    std::function<void(StorylineRowGroup&)> change;
    std::string message;
  };
  // The messages name steps by step_id, not by position: steps[1] is step 2. The fixture's ids are
  // 1, 2, 3, 5 and its ordinals 0 to 3, so giving steps[3] the id 1 or the ordinal 0 collides with
  // steps[0], and the ordinal 7 leaves a gap after 2. A result that names another call is refused
  // by itself, whereas an empty results list is well formed and fails only when compared with the
  // observation.
  const std::vector<Case> cases = {
      {"foreign step", [](StorylineRowGroup& g) { g.steps[1].session_id = "other"; },
       "step 2 does not belong to document/session traj-42/sess-1"},
      {"duplicate step", [](StorylineRowGroup& g) { g.steps[3].step_id = 1; }, "duplicate step (sess-1, 1)"},
      {"duplicate ordinal", [](StorylineRowGroup& g) { g.steps[3].turn_ordinal = 0; },
       "invalid or duplicate turn ordinal 0 in session sess-1"},
      {"gap in ordinals", [](StorylineRowGroup& g) { g.steps[3].turn_ordinal = 7; },
       "turn ordinals must be contiguous from zero in session sess-1"},
      {"observation flag", [](StorylineRowGroup& g) { g.steps[0].had_observation = true; },
       "step 1 observation presence does not match observation"},
      {"calls without list", [](StorylineRowGroup& g) { g.steps[1].had_tool_calls = false; },
       "step 2 has tool-call rows but tool_calls was absent"},
      {"missing step", [](StorylineRowGroup& g) { g.tool_calls[0].step_id = 99; },
       "tool_call call-1 references missing step 99 in session sess-1"},
      {"duplicate call", [](StorylineRowGroup& g) { g.tool_calls[1].tool_call_id = "call-1"; },
       "duplicate tool_call (sess-1, call-1)"},
      {"duplicate index", [](StorylineRowGroup& g) { g.tool_calls[1].call_index = 0; },
       "invalid or duplicate call index 0 for step 2"},
      {"index gap", [](StorylineRowGroup& g) { g.tool_calls[1].call_index = 5; },
       "call indexes must be contiguous from zero for step 2"},
      {"foreign result",
       [](StorylineRowGroup& g) { g.tool_calls[0].results = tables_json(R"([{"tool_call_id":"call-2"}])"); },
       "result in tool_call 'call-1' has a mismatched source_call_id"},
      {"results differ", [](StorylineRowGroup& g) { g.tool_calls[0].results = tables_json("[]"); },
       "derived results for tool_call 'call-1' do not match observation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, so the change made by one does not carry over into the next.
    StorylineRowGroup g = fixture_rows();
    c.change(g);
    auto doc = storyline_document_from_rows(g);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().to_string(), c.message);
  }
}

// ---- batches ----

TEST(StorylineTableBatches, ValueKindWords) {
  // The two functions sort the same JSON value differently. An array is "parts" as a message but
  // "json" as an effort, a number is "json" as a message but "number" as an effort, and booleans
  // and objects are "json" for both.
  struct Case {
    const char* json;
    const char* message_kind;
    const char* effort_kind;
  };
  for (const Case& c : std::vector<Case>{{"null", "null", "null"},
                                         {"\"hi\"", "text", "text"},
                                         {"[1]", "parts", "json"},
                                         {"3", "json", "number"},
                                         {"true", "json", "json"},
                                         {"{\"a\":1}", "json", "json"}}) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(storyline_message_kind(tables_json(c.json)), c.message_kind);
    EXPECT_EQ(storyline_reasoning_effort_kind(tables_json(c.json)), c.effort_kind);
  }
}

TEST(StorylineTableBatches, StepCellsAndEmptyResults) {
  StorylineRowGroup g = fixture_rows();
  g.steps[3].reasoning_effort = json::Value();  // a JSON null effort, not an absent one
  auto steps = build_steps_lance_batch(g.steps);
  ASSERT_TRUE(steps.has_value()) << steps.error().to_string();
  EXPECT_EQ(steps->schema(), steps_table_schema());
  // An empty optional stands for a null cell, which the checks below need in order to tell an
  // absent value from a stored JSON null.
  auto text = [&](const char* column, std::int64_t row) { return batch_optional_text_cell(*steps, column, row).value(); };
  EXPECT_EQ(text("message_kind", 0), "text");
  // The value column holds JSON text, so a string message keeps its quotes.
  EXPECT_EQ(text("message_value", 0), R"("Fix the bug in parser.py")");
  EXPECT_EQ(text("message_kind", 1), "parts");
  // No effort at all leaves the cell null. The JSON null set on steps[3] is stored instead as the
  // word "null" in both the kind and the value column, so the two can be told apart on reading.
  EXPECT_EQ(text("reasoning_effort_kind", 0), std::nullopt);
  EXPECT_EQ(text("reasoning_effort_kind", 2), "number");
  EXPECT_EQ(text("reasoning_effort_kind", 3), "null");
  EXPECT_EQ(text("reasoning_effort_value", 3), "null");

  StorylineToolCallRow bare = g.tool_calls[0];
  bare.results = json::Value();  // made without results
  auto calls = build_tool_calls_lance_batch(std::span(&bare, 1));
  ASSERT_TRUE(calls.has_value()) << calls.error().to_string();
  // The results column is not nullable, so a row without results is written as an empty list.
  EXPECT_EQ(batch_required_text_cell(*calls, "results", 0).value(), "[]");
}

// An empty list still gives a batch with the full set of 27 columns of the runs schema, so a table
// can be made from it.
TEST(StorylineTableBatches, EmptyRowListsGiveEmptyBatches) {
  auto runs = build_runs_lance_batch({});
  ASSERT_TRUE(runs.has_value()) << runs.error().to_string();
  EXPECT_EQ(runs->num_rows(), 0);
  EXPECT_EQ(runs->num_columns(), 27u);
}

// Documents -> import chunk -> batches -> Lance tables on disk -> scanned
// batches -> rows (the row readers) -> documents.
TEST(StorylineTableBatches, DocumentsRoundTripThroughLanceTables) {
  std::vector<StorylineDocument> docs;
  // Fills `docs` with the documents behind the chunk; they are what the rebuilt ones are compared
  // with at the end.
  StorylineImportChunk chunk = storyline_fixture_chunk(docs);
  TempDir dir;
  write_storyline_chunk_tables(dir.path(), chunk);
  // A fatal assertion in the helper ends only the helper, so the test has to stop itself before it
  // opens tables that may not be there.
  if (HasFatalFailure()) return;
  std::map<std::string, std::vector<arrow::RecordBatch>> scanned;
  for (const auto& [name, schema] : {std::pair{"runs", runs_table_schema()}, std::pair{"steps", steps_table_schema()},
                                     std::pair{"tool_calls", tool_calls_table_schema()}}) {
    SCOPED_TRACE(name);
    auto opened = lance::Dataset::open((dir.path() / (std::string(name) + ".lance")).string());
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    // The schema read back from disk must equal the declared one, or the row readers below would
    // meet columns they do not expect.
    EXPECT_EQ(*opened->schema(), *schema);
    auto batches = opened->scan_all();
    ASSERT_TRUE(batches.has_value()) << batches.error().to_string();
    scanned[name] = std::move(*batches);
  }

  std::map<std::string, StorylineRowGroup> groups;
  std::vector<std::string> run_order;
  for (auto& b : scanned["runs"]) {
    auto rows = read_storyline_runs_batch(b);
    ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
    for (auto& r : *rows) {
      // Records the order in which the rows lie in the table, which the map loses because it sorts
      // by id.
      run_order.push_back(r.document_id);
      groups[r.document_id].run = r;
    }
  }
  for (auto& b : scanned["steps"]) {
    auto rows = read_storyline_steps_batch(b);
    ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
    // Steps are assigned by document id, so this works however the rows of different documents are
    // spread over the batches.
    for (auto& r : *rows) groups[r.document_id].steps.push_back(r);
  }
  for (auto& b : scanned["tool_calls"]) {
    auto rows = read_storyline_tool_calls_batch(b);
    ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
    for (auto& r : *rows) groups[r.document_id].tool_calls.push_back(r);
  }
  // The rows lie in document id order, while storage_ordinal keeps a separate order: traj-42 is 0,
  // plain-session is 1 and traj-01 is 2. Code that needs that second order has to use the ordinal,
  // not the row position.
  EXPECT_EQ(run_order, (std::vector<std::string>{"plain-session", "traj-01", "traj-42"}));
  // A step or tool call with an id that no run has would have added a fourth group.
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups["traj-42"].run.storage_ordinal, 0);
  EXPECT_EQ(groups["plain-session"].run.storage_ordinal, 1);
  EXPECT_EQ(groups["traj-01"].run.storage_ordinal, 2);
  EXPECT_FALSE(groups["plain-session"].run.trajectory_id_explicit);
  for (std::size_t i = 0; i < docs.size(); ++i) {
    std::string id(storyline_document_identity(docs[i]));
    SCOPED_TRACE(id);
    auto rebuilt = storyline_document_from_rows(groups[id]);
    ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().to_string();
    EXPECT_EQ(*rebuilt, docs[i]);
    // Equal documents are not taken as enough: the text written from both must match as well.
    EXPECT_EQ(write_storyline_document_text(*rebuilt), write_storyline_document_text(docs[i]));
  }
}

}  // namespace
}  // namespace corvane::tessaly
