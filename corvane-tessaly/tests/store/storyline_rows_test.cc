/*
 * Tests the decoding of Arrow record batches into run, step and tool-call rows. A test takes a
 * complete set of valid columns, removes or swaps a few by name, assembles them into a batch and
 * hands it to a reader. It then checks either the decoded fields or a substring of the rendered
 * error. The column sets are built anew on each call and passed by value, so no test can disturb
 * another.
 */
#include <algorithm>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corvane-arrow/src/arrow.h"
#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/write.h"
#include "corvane-lance/src/format/jsonb.h"
#include "corvane-tessaly/src/store/storyline/batch_cells.h"
#include "corvane-tessaly/src/store/storyline/storyline_rows.h"
#include "corvane-lance/src/table/json_column.h"

namespace corvane::tessaly {
namespace {

using OptText = std::optional<std::string>;
using OptInt = std::optional<std::int64_t>;

// Keeps a column's field and data together, so that removing or swapping a column by name cannot
// leave the schema out of step with the arrays. The field's type has to agree with the array's
// type; rows_batch splits the pair again.
struct RowsCol {
  arrow::Field field;
  arrow::Array array;
};

// Uses EXPECT_TRUE because the fatal ASSERT macros return without a value and so need a void
// function. The same holds for the other helpers here that return columns or batches.
arrow::Array rows_finish(arrow::ArrayBuilder& b) {
  auto a = b.finish();
  EXPECT_TRUE(a.has_value());
  return *a;
}

// An empty optional becomes a null cell. The text "null" is something else: a present cell of four
// characters that parses as JSON null, a difference the message and reasoning-effort cases depend
// on.
RowsCol utf8_col(std::string name, std::vector<OptText> cells) {
  arrow::StringBuilder b;
  for (auto& c : cells) c ? b.append(*c) : b.append_null();
  return {arrow::field(name, arrow::utf8()), rows_finish(b)};
}

// Lance JSON cells from JSON texts.
RowsCol lance_json_col(std::string name, std::vector<OptText> texts) {
  // The cells hold encoded binary rather than JSON text, hence a binary builder. An empty optional
  // still becomes a null cell and skips the encoding.
  arrow::LargeBinaryBuilder b;
  for (auto& t : texts) {
    if (!t) {
      b.append_null();
      continue;
    }
    auto cell = lance::jsonb_from_text(*t);
    EXPECT_TRUE(cell.has_value()) << *t;
    b.append(*cell);
  }
  // The extension metadata is what marks the column as Lance JSON. Without it this would be an
  // ordinary large_binary column, which the readers refuse, as the "plain binary" case in
  // RunErrors shows.
  auto f = arrow::field(name, arrow::large_binary())
               .with_metadata(std::string(arrow::kExtensionNameKey), std::string(lance::kLanceJsonExtension));
  return {f, rows_finish(b)};
}

// Passes each optional straight to the builder, so an empty one ends up as a null cell.
RowsCol i64_col(std::string name, std::vector<OptInt> cells) {
  arrow::Int64Builder b;
  for (auto& c : cells) b.append(c);
  return {arrow::field(name, arrow::int64()), rows_finish(b)};
}

// Takes no nulls; its purpose is to supply a column of the wrong integer width where the readers
// want Int64.
RowsCol i32_col(std::string name, std::vector<std::int32_t> cells) {
  arrow::Int32Builder b;
  for (auto c : cells) b.append(c);
  return {arrow::field(name, arrow::int32()), rows_finish(b)};
}

// Cells have three states: true, false and null. Null must not be confused with false, since a
// required flag refuses it and an optional one keeps it as absent.
RowsCol bool_col(std::string name, std::vector<std::optional<bool>> cells) {
  arrow::BooleanBuilder b;
  for (auto c : cells) b.append(c);
  return {arrow::field(name, arrow::boolean()), rows_finish(b)};
}

// The same type object goes to the builder and the field, so unit and time zone agree in both. The
// defaults give nanoseconds in UTC, as the run columns use; step_cols overrides them with
// milliseconds and an empty zone.
RowsCol ts_col(std::string name, std::vector<OptInt> cells, arrow::TimeUnit unit = arrow::TimeUnit::nanosecond,
               std::string tz = "UTC") {
  auto type = arrow::timestamp(unit, tz);
  arrow::TimestampBuilder b(type);
  for (auto c : cells) b.append(c);
  return {arrow::field(name, type), rows_finish(b)};
}

using RowsCols = std::vector<RowsCol>;

// The columns of a record batch must all have the same length, so a column swapped in by a test
// needs as many cells as the ones around it.
arrow::RecordBatch rows_batch(const RowsCols& cols) {
  std::vector<arrow::Field> fields;
  std::vector<arrow::Array> arrays;
  for (auto& c : cols) fields.push_back(c.field), arrays.push_back(c.array);
  auto b = arrow::RecordBatch::make(arrow::make_schema(std::move(fields)), std::move(arrays));
  EXPECT_TRUE(b.has_value()) << b.error().to_string();
  return *b;
}

// Works on its own copy, so the caller's columns stay whole. A name that matches nothing is
// silently ignored, which means a misspelt name leaves the batch complete.
RowsCols without(RowsCols cols, std::vector<std::string> names) {
  std::erase_if(cols, [&](const RowsCol& c) { return std::ranges::find(names, c.field.name) != names.end(); });
  return cols;
}

// Swaps a column in place and keeps its position. It never adds one: if no name matches, the
// columns come back unchanged, so tests that need an extra column use push_back instead.
RowsCols replaced(RowsCols cols, RowsCol col) {
  for (auto& c : cols)
    if (c.field.name == col.field.name) c = col;
  return cols;
}

// One valid row with every run column present. JSON values arrive in both accepted forms, as plain
// UTF-8 text and as Lance JSON, and several cells are null so that the absent path is covered as
// well.
RowsCols run_cols() {
  return {
      utf8_col("schema_version", {"storyline/v1"}),
      utf8_col("origin", {R"({"format":"atif","schema_version":"1"})"}),
      utf8_col("document_id", {"doc-1"}),
      i64_col("storage_ordinal", {7}),
      bool_col("trajectory_id_explicit", {true}),
      utf8_col("run_id", {"run-1"}),
      utf8_col("attempt_id", {std::nullopt}),
      utf8_col("session_id", {"s-1"}),
      utf8_col("agent_id", {"agent"}),
      utf8_col("agent_name", {"Agent"}),
      utf8_col("agent_version", {std::nullopt}),
      utf8_col("agent_model_name", {"m"}),
      lance_json_col("agent_tool_definitions", {R"([{"name":"ls"}])"}),
      utf8_col("agent_extra", {std::nullopt}),
      utf8_col("parent", {R"({"psid":"p-1","rel":"spawn"})"}),
      utf8_col("child_session_ids", {R"(["c1","c2"])"}),
      utf8_col("notes", {"n"}),
      lance_json_col("final_metrics", {R"({"b":2,"a":1})"}),
      utf8_col("continued_trajectory_ref", {std::nullopt}),
      lance_json_col("extra", {std::nullopt}),
      lance_json_col("meta", {R"({"k":true})"}),
      utf8_col("unknown_fields", {R"({"sources":{}})"}),
      utf8_col("unknown_key_counts", {R"({"atif":{"/x":2}})"}),
      utf8_col("task", {R"({"env":{"name":"e"}})"}),
      ts_col("started_at", {1'700'000'000'000'000'000}),
      ts_col("finished_at", {std::nullopt}),
      utf8_col("prompt", {R"({"system":"sys"})"}),
  };
}

// Builds as many valid step rows as message_value has cells. message_kind must have the same
// length, because only message_value is measured; the other columns repeat one cell to fit.
RowsCols step_cols(std::vector<OptText> message_value = {R"("hi")"}, std::vector<OptText> message_kind = {"text"}) {
  auto n = message_value.size();
  // These three repeat a single cell n times. With two messages, for example, rep_t("doc-1") gives
  // two "doc-1" cells.
  auto rep_t = [n](OptText v) { return std::vector<OptText>(n, v); };
  auto rep_i = [n](OptInt v) { return std::vector<OptInt>(n, v); };
  auto rep_b = [n](std::optional<bool> v) { return std::vector<std::optional<bool>>(n, v); };
  return {
      utf8_col("document_id", rep_t("doc-1")),
      utf8_col("run_id", rep_t(std::nullopt)),
      utf8_col("session_id", rep_t("s-1")),
      i64_col("step_id", rep_i(3)),
      i64_col("turn_ordinal", rep_i(0)),
      utf8_col("kind", rep_t("agent")),
      utf8_col("effective_kind", rep_t("agent")),
      ts_col("timestamp", rep_i(1'500), arrow::TimeUnit::millisecond, ""),
      utf8_col("source", rep_t("agent")),
      utf8_col("message_kind", message_kind),
      utf8_col("message_value", message_value),
      utf8_col("reasoning_content", rep_t(std::nullopt)),
      utf8_col("reasoning_effort_kind", rep_t(std::nullopt)),
      utf8_col("reasoning_effort_value", rep_t(std::nullopt)),
      lance_json_col("metrics", rep_t(R"({"tokens":5})")),
      utf8_col("model_name", rep_t("m")),
      i64_col("llm_call_count", rep_i(1)),
      bool_col("is_copied_context", rep_b(std::nullopt)),
      i64_col("latency", rep_i(std::nullopt)),
      i64_col("ttft", rep_i(9)),
      bool_col("had_tool_calls", rep_b(true)),
      bool_col("had_observation", rep_b(false)),
      utf8_col("observation", rep_t(std::nullopt)),
      lance_json_col("extra", rep_t(std::nullopt)),
      utf8_col("env", rep_t(R"({"name":"sandbox"})")),
      ts_col("finished_at", rep_i(std::nullopt)),
      utf8_col("prompt", rep_t(std::nullopt)),
  };
}

// One valid tool-call row. The JSON columns here are plain UTF-8 text, and result is null while
// results holds an array, so the two can be told apart after decoding.
RowsCols tool_call_cols() {
  return {
      utf8_col("document_id", {"doc-1"}),
      utf8_col("run_id", {"r"}),
      utf8_col("session_id", {"s-1"}),
      i64_col("step_id", {3}),
      i64_col("call_index", {0}),
      utf8_col("tool_call_id", {"call-1"}),
      utf8_col("function_name", {"ls"}),
      utf8_col("arguments", {R"({"path":"/"})"}),
      utf8_col("result", {std::nullopt}),
      utf8_col("results", {R"([{"content":"x"}])"}),
      i64_col("duration", {12}),
      utf8_col("extra", {std::nullopt}),
      utf8_col("kind", {"function"}),
      utf8_col("response", {R"({"status":"ok","exit_code":0})"}),
  };
}

// Keeps an absent value apart from a present JSON null: the first prints "<absent>", the second
// "null".
std::string rows_json(const std::optional<json::Value>& v) { return v ? json::to_string(*v) : "<absent>"; }

// Gives a printable string for success too, so error() is not called on a good result. None of the
// expected messages occurs in "<ok>", so an unexpected success makes the substring search fail.
template <class T>
std::string rows_error(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error().to_string();
}

TEST(StorylineRows, DecodesFullRunRow) {
  auto rows = read_storyline_runs_batch(rows_batch(run_cols()));
  // Fatal, because the lines below dereference the result. The other ASSERT checks in these tests
  // guard later accesses in the same way.
  ASSERT_TRUE(rows) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 1u);
  const auto& r = rows->front();
  EXPECT_EQ(r.schema_version, "storyline/v1");
  ASSERT_TRUE(r.origin);
  EXPECT_EQ(r.origin->format, "atif");
  EXPECT_EQ(r.document_id, "doc-1");
  EXPECT_EQ(r.storage_ordinal, 7);
  EXPECT_TRUE(r.trajectory_id_explicit);
  EXPECT_EQ(r.run_id, "run-1");
  EXPECT_EQ(r.attempt_id, std::nullopt);
  EXPECT_EQ(r.session_id, "s-1");
  EXPECT_EQ(r.agent_model_name, "m");
  EXPECT_EQ(rows_json(r.agent_tool_definitions), R"([{"name":"ls"}])");
  EXPECT_EQ(rows_json(r.agent_extra), "<absent>");
  ASSERT_TRUE(r.parent);
  EXPECT_EQ(r.parent->psid, "p-1");
  EXPECT_EQ(r.child_session_ids, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(r.notes, "n");
  // The cell was written with b before a and comes back with a first, so the comparison needs the
  // keys in sorted order.
  EXPECT_EQ(rows_json(r.final_metrics), R"({"a":1,"b":2})");
  EXPECT_EQ(rows_json(r.extra), "<absent>");
  EXPECT_EQ(rows_json(r.meta), R"({"k":true})");
  ASSERT_TRUE(r.unknown_fields);
  ASSERT_TRUE(r.unknown_key_counts);
  // The counts are nested: the outer key is "atif", the inner key is the path "/x".
  EXPECT_EQ(r.unknown_key_counts->at("atif").at("/x"), 2u);
  ASSERT_TRUE(r.task && r.task->env);
  EXPECT_EQ(r.task->env->name, "e");
  ASSERT_TRUE(r.started_at);
  // The column is already in nanoseconds, so the value passes through unscaled.
  EXPECT_EQ(r.started_at->unix_nanos, 1'700'000'000'000'000'000);
  EXPECT_FALSE(r.finished_at);
  ASSERT_TRUE(r.prompt);
  EXPECT_EQ(r.prompt->system, "sys");
}

// These five columns may be missing from the batch altogether, and each then reads as an absent
// value. Other columns get no such leeway: RunErrors shows that a missing notes column is an
// error.
TEST(StorylineRows, RunOptionalColumnsMayBeMissing) {
  auto rows = read_storyline_runs_batch(
      rows_batch(without(run_cols(), {"meta", "unknown_fields", "unknown_key_counts", "task", "prompt"})));
  ASSERT_TRUE(rows) << rows.error().to_string();
  const auto& r = rows->front();
  EXPECT_FALSE(r.meta);
  EXPECT_FALSE(r.unknown_fields);
  EXPECT_FALSE(r.unknown_key_counts);
  EXPECT_FALSE(r.task);
  EXPECT_FALSE(r.prompt);
}

// Shared by the run and step error tests. The columns come from a function, so each case builds
// its own set when the loop reaches it.
struct RunErrorCase {
  std::string name;
  std::function<RowsCols()> cols;
  std::string expected;  // substring of the rendered error
};

// Each case spoils exactly one column of a valid row, so the error can be tied to that column. The
// cases cover missing columns, nulls in required ones, wrong Arrow types, an unsupported time
// unit, and text that is not valid JSON or does not fit the record.
TEST(StorylineRows, RunErrors) {
  std::vector<RunErrorCase> cases = {
      {"missing notes", [] { return without(run_cols(), {"notes"}); }, "batch missing column 'notes'"},
      {"null session", [] { return replaced(run_cols(), utf8_col("session_id", {std::nullopt})); },
       "null required column 'session_id'"},
      {"null ordinal", [] { return replaced(run_cols(), i64_col("storage_ordinal", {std::nullopt})); },
       "null required column 'storage_ordinal'"},
      {"int32 ordinal", [] { return replaced(run_cols(), i32_col("storage_ordinal", {7})); },
       "expected Int64 column 'storage_ordinal'"},
      {"int flag", [] { return replaced(run_cols(), i64_col("trajectory_id_explicit", {1})); },
       "expected Boolean column 'trajectory_id_explicit'"},
      {"null flag", [] { return replaced(run_cols(), bool_col("trajectory_id_explicit", {std::nullopt})); },
       "null required column 'trajectory_id_explicit'"},
      {"int text", [] { return replaced(run_cols(), i64_col("agent_id", {1})); },
       "expected Utf8 or Lance JSON column 'agent_id'"},
      {"plain binary", [] {
         // Has the same storage type as a Lance JSON column but carries no extension metadata, so
         // the type check has to look beyond the storage type.
         arrow::LargeBinaryBuilder b;
         b.append(std::string_view("x"));
         return replaced(run_cols(), RowsCol{arrow::field("notes", arrow::large_binary()), rows_finish(b)});
       },
       "expected Utf8 or Lance JSON column 'notes'"},
      {"text timestamp", [] { return replaced(run_cols(), utf8_col("started_at", {"2024"})); },
       "expected Timestamp column 'started_at'"},
      {"second timestamp",
       [] { return replaced(run_cols(), ts_col("started_at", {1}, arrow::TimeUnit::second, "UTC")); },
       "expected Timestamp column 'started_at'"},
      {"bad json", [] { return replaced(run_cols(), utf8_col("final_metrics", {"{oops"})); }, "column 'final_metrics'"},
      {"bad record", [] { return replaced(run_cols(), utf8_col("parent", {R"({"nope":1})"})); }, "column 'parent'"},
  };
  for (const auto& c : cases) {
    auto r = read_storyline_runs_batch(rows_batch(c.cols()));
    // Fatal, since error() below needs a failed result; an unexpected success therefore ends the
    // test and skips the remaining cases. A wrong message is only recorded, and the loop goes on.
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().to_string().find(c.expected), std::string::npos) << c.name << ": " << r.error().to_string();
  }
}

TEST(StorylineRows, DecodesStepRow) {
  auto rows = read_storyline_steps_batch(rows_batch(step_cols()));
  ASSERT_TRUE(rows) << rows.error().to_string();
  const auto& s = rows->front();
  EXPECT_EQ(s.document_id, "doc-1");
  EXPECT_EQ(s.step_id, 3);
  EXPECT_EQ(s.kind, "agent");
  ASSERT_TRUE(s.timestamp);  // older millisecond form
  // The cell holds 1,500 milliseconds without a time zone; times 1,000,000 that gives
  // 1,500,000,000 nanoseconds.
  EXPECT_EQ(s.timestamp->unix_nanos, 1'500'000'000);
  EXPECT_EQ(json::to_string(s.message), R"("hi")");
  EXPECT_FALSE(s.reasoning_effort);
  EXPECT_EQ(rows_json(s.metrics), R"({"tokens":5})");
  EXPECT_EQ(s.llm_call_count, 1);
  // A null flag stays absent instead of turning into false.
  EXPECT_EQ(s.is_copied_context, std::nullopt);
  EXPECT_EQ(s.latency, std::nullopt);
  EXPECT_EQ(s.ttft, 9);
  EXPECT_TRUE(s.had_tool_calls);
  EXPECT_FALSE(s.had_observation);
  ASSERT_TRUE(s.env);
  EXPECT_EQ(s.env->name, "sandbox");
  EXPECT_FALSE(s.prompt);
}

// One message cell with its kind. If ok is true, expected is compared in full; otherwise it only
// has to occur in the error.
struct MessageCase {
  std::string value;
  std::string kind;
  std::string expected;  // compact JSON or the error substring
  bool ok;
};

// The kind must agree with the JSON type of the value: text goes with a string, parts with an
// array, null with null, and json with numbers, booleans and objects. An array labelled json is
// refused because arrays belong to parts. Kind names are case-sensitive, so "Json" is unknown.
TEST(StorylineRows, MessageKinds) {
  std::vector<MessageCase> cases = {
      {R"("hi")", "text", R"("hi")", true},
      {R"("hi")", "parts", "message_kind does not match message_value at row 0", false},
      {"null", "null", "null", true},
      {R"([{"type":"text"}])", "parts", R"([{"type":"text"}])", true},
      {"3", "json", "3", true},
      {"3", "number", "unknown message_kind 'number'", false},
      {"true", "json", "true", true},
      {R"({"a":1})", "json", R"({"a":1})", true},
      {R"({"a":1})", "Json", "unknown message_kind 'Json'", false},
      {"[]", "json", "message_kind does not match message_value at row 0", false},
      {"{bad", "json", "column 'message_value'", false},
  };
  for (const auto& c : cases) {
    auto r = read_storyline_steps_batch(rows_batch(step_cols({c.value}, {c.kind})));
    if (c.ok) {
      ASSERT_TRUE(r) << c.value << " " << r.error().to_string();
      EXPECT_EQ(json::to_string(r->front().message), c.expected);
    } else {
      ASSERT_FALSE(r) << c.value << " " << c.kind;
      EXPECT_NE(r.error().to_string().find(c.expected), std::string::npos) << r.error().to_string();
    }
  }
}

// A step batch carries its message either as message_value with message_kind or, in the older
// form, as a single message_json column without a kind.
TEST(StorylineRows, MessageOlderFormAndMissingColumns) {
  auto older = without(step_cols(), {"message_value", "message_kind"});
  older.push_back(utf8_col("message_json", {R"(["a"])"}));
  auto r = read_storyline_steps_batch(rows_batch(older));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(json::to_string(r->front().message), R"(["a"])");

  // With message_value gone the reader turns to the older form, so the error names message_json.
  auto neither = read_storyline_steps_batch(rows_batch(without(step_cols(), {"message_value", "message_kind"})));
  ASSERT_FALSE(neither);
  EXPECT_NE(neither.error().to_string().find("batch missing column 'message_json'"), std::string::npos);

  // Once message_value is present the newer form applies, and message_kind becomes mandatory.
  auto no_kind = read_storyline_steps_batch(rows_batch(without(step_cols(), {"message_kind"})));
  ASSERT_FALSE(no_kind);
  EXPECT_NE(no_kind.error().to_string().find("batch missing column 'message_kind'"), std::string::npos);

  // Here the kind column exists but its cell is null, which gives a different error from a missing
  // column.
  auto null_kind = read_storyline_steps_batch(rows_batch(step_cols({R"("hi")"}, {std::nullopt})));
  ASSERT_FALSE(null_kind);
  EXPECT_NE(null_kind.error().to_string().find("null required column 'message_kind'"), std::string::npos);
}

// Both vectors need the same length, one entry per row, so that a case can place its fault in a
// later row.
struct EffortCase {
  std::vector<OptText> kinds;
  std::vector<OptText> values;
  std::string expected;  // compact JSON of the last row, "<absent>", or the error substring
  bool ok;
};

// Unlike messages, effort values may be absent, have a number kind of their own, and use json for
// arrays. Two null cells mean absent, while kind "null" with the text "null" is a present JSON
// null. One null cell without the other is an error that names the first such row: in the
// three-row case rows 0 and 1 pass and row 2 has a kind but no value.
TEST(StorylineRows, ReasoningEffortKinds) {
  std::vector<EffortCase> cases = {
      {{std::nullopt}, {std::nullopt}, "<absent>", true},
      {{"null"}, {"null"}, "null", true},
      {{"text"}, {R"("high")"}, R"("high")", true},
      {{"number"}, {"3"}, "3", true},
      {{"json"}, {"3"}, "reasoning_effort_kind does not match reasoning_effort_value at row 0", false},
      {{"json"}, {R"({"level":2})"}, R"({"level":2})", true},
      {{"json"}, {"[1]"}, "[1]", true},
      {{"json"}, {"false"}, "false", true},
      {{"parts"}, {"[1]"}, "unknown reasoning_effort_kind 'parts'", false},
      {{"null", "null", "text"},
       {"null", "null", std::nullopt},
       "reasoning_effort_kind and reasoning_effort_value must be present together at row 2",
       false},
      {{std::nullopt, std::nullopt}, {"null", "1"},
       "reasoning_effort_kind and reasoning_effort_value must be present together at row 0", false},
  };
  for (const auto& c : cases) {
    auto n = c.kinds.size();
    // The message columns set the row count, so they are repeated to match the effort columns that
    // are swapped in next.
    auto cols = step_cols(std::vector<OptText>(n, R"("hi")"), std::vector<OptText>(n, "text"));
    cols = replaced(cols, utf8_col("reasoning_effort_kind", c.kinds));
    cols = replaced(cols, utf8_col("reasoning_effort_value", c.values));
    auto r = read_storyline_steps_batch(rows_batch(cols));
    if (c.ok) {
      ASSERT_TRUE(r) << c.expected << " " << r.error().to_string();
      // Looks at the last row; the successful cases have just one, so it is also the first.
      EXPECT_EQ(rows_json(r->back().reasoning_effort), c.expected);
    } else {
      ASSERT_FALSE(r) << c.expected;
      EXPECT_NE(r.error().to_string().find(c.expected), std::string::npos) << r.error().to_string();
    }
  }
}

TEST(StorylineRows, ReasoningEffortOlderForm) {
  auto base = without(step_cols(), {"reasoning_effort_kind", "reasoning_effort_value"});
  // With neither form present the effort is simply absent, whereas a missing message is an error.
  auto absent = read_storyline_steps_batch(rows_batch(base));
  ASSERT_TRUE(absent) << absent.error().to_string();
  EXPECT_FALSE(absent->front().reasoning_effort);

  base.push_back(utf8_col("reasoning_effort_json", {R"("low")"}));
  auto older = read_storyline_steps_batch(rows_batch(base));
  ASSERT_TRUE(older) << older.error().to_string();
  EXPECT_EQ(rows_json(older->front().reasoning_effort), R"("low")");

  // Only the value column decides the form: a lone kind column is ignored.
  auto lone_kind = without(step_cols(), {"reasoning_effort_value"});
  auto r = read_storyline_steps_batch(rows_batch(lone_kind));
  ASSERT_TRUE(r) << r.error().to_string();
}

// Nulls in required columns, missing columns and wrong types are reported for steps in the same
// words as for runs. The env case gives valid JSON of the wrong shape, an array where a record is
// expected, and checks only that the column is named.
TEST(StorylineRows, StepErrorsNameTheColumn) {
  std::vector<RunErrorCase> cases = {
      {"missing had_observation", [] { return without(step_cols(), {"had_observation"}); },
       "batch missing column 'had_observation'"},
      {"null step_id", [] { return replaced(step_cols(), i64_col("step_id", {std::nullopt})); },
       "null required column 'step_id'"},
      {"int32 latency", [] { return replaced(step_cols(), i32_col("latency", {1})); },
       "expected Int64 column 'latency'"},
      {"text copied", [] { return replaced(step_cols(), utf8_col("is_copied_context", {"yes"})); },
       "expected Boolean column 'is_copied_context'"},
      {"bad env", [] { return replaced(step_cols(), utf8_col("env", {"[1,2,3,4,5,6,7,8]"})); }, "column 'env'"},
  };
  for (const auto& c : cases) {
    auto r = read_storyline_steps_batch(rows_batch(c.cols()));
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().to_string().find(c.expected), std::string::npos) << c.name << ": " << r.error().to_string();
  }
}

TEST(StorylineRows, DecodesToolCallRows) {
  auto rows = read_storyline_tool_calls_batch(rows_batch(tool_call_cols()));
  ASSERT_TRUE(rows) << rows.error().to_string();
  const auto& t = rows->front();
  EXPECT_EQ(t.tool_call_id, "call-1");
  EXPECT_EQ(t.function_name, "ls");
  EXPECT_EQ(json::to_string(t.arguments), R"({"path":"/"})");
  EXPECT_FALSE(t.result);
  EXPECT_EQ(json::to_string(t.results), R"([{"content":"x"}])");
  EXPECT_EQ(t.duration, 12);
  EXPECT_EQ(t.kind, "function");
  ASSERT_TRUE(t.response);
  EXPECT_EQ(t.response->exit_code, 0);

  // kind and response may be missing from the batch and then read as absent. The later checks show
  // that results may not be missing and arguments may not be null.
  auto bare = read_storyline_tool_calls_batch(rows_batch(without(tool_call_cols(), {"kind", "response"})));
  ASSERT_TRUE(bare) << bare.error().to_string();
  EXPECT_FALSE(bare->front().kind);
  EXPECT_FALSE(bare->front().response);

  auto null_args = read_storyline_tool_calls_batch(rows_batch(replaced(tool_call_cols(), utf8_col("arguments", {std::nullopt}))));
  EXPECT_NE(rows_error(null_args).find("null required column 'arguments'"), std::string::npos) << rows_error(null_args);
  auto no_results = read_storyline_tool_calls_batch(rows_batch(without(tool_call_cols(), {"results"})));
  EXPECT_NE(rows_error(no_results).find("batch missing column 'results'"), std::string::npos);
}

// Tests the cell readers directly. They differ in what they tolerate: the required one refuses a
// null cell, the optional one accepts a null cell but not a missing column, and the
// optional-column one accepts a missing column.
TEST(StorylineRows, LanceJsonCellsReadAsCompactText) {
  auto batch = rows_batch({lance_json_col("j", {R"({"z":[1,"a"],"a":null})", std::nullopt})});
  auto text = batch_required_text_cell(batch, "j", 0);
  ASSERT_TRUE(text) << text.error().to_string();
  // The text comes back without spaces and with sorted keys, so a precedes z; the order inside the
  // array is kept.
  EXPECT_EQ(*text, R"({"a":null,"z":[1,"a"]})");
  EXPECT_NE(rows_error(batch_required_text_cell(batch, "j", 1)).find("null required column 'j'"), std::string::npos);
  auto opt = batch_optional_text_cell(batch, "j", 1);
  // The result wraps an optional: this line checks that the read succeeded, the next that the cell
  // was empty.
  ASSERT_TRUE(opt);
  EXPECT_FALSE(*opt);
  auto missing = batch_optional_column_text_cell(batch, "other", 0);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_NE(rows_error(batch_optional_text_cell(batch, "other", 0)).find("batch missing column 'other'"),
            std::string::npos);
}

}  // namespace
}  // namespace corvane::tessaly
