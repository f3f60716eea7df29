// Test data: one Dataset `dataset` (also the default Dataset) with the
// trajectory tables as in-memory providers and the `trajectories` view.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane-arrow/src/builder/builder.h"
#include "corvane-sql/src/engine/provider.h"
#include "corvane-sql/src/engine/session.h"

namespace corvane::sql::testing {

using OptStr = std::optional<std::string_view>;
using OptInt = std::optional<std::int64_t>;

// In these helpers std::nullopt writes a null cell, which is different from an empty string: the
// steps table below has both in message_value.
inline arrow::Array strings(const std::vector<OptStr>& v) { return arrow::make_string_array(v); }
inline arrow::Array ints(const std::vector<OptInt>& v) { return arrow::make_int64_array(v); }
inline arrow::Array bools(const std::vector<std::optional<bool>>& v) { return arrow::make_boolean_array(v); }

// Builds a table that holds a single batch. If the columns do not fit the schema,
// RecordBatch::make fails and the error is thrown, because the helper returns a plain pointer and
// has no other way to report it.
inline std::shared_ptr<MemoryTable> table(std::vector<arrow::Field> fields, std::vector<arrow::Array> columns) {
  auto schema = arrow::make_schema(std::move(fields));
  auto batch = arrow::RecordBatch::make(schema, std::move(columns));
  if (!batch) throw std::runtime_error(batch.error().to_string());
  return std::make_shared<MemoryTable>(schema, std::vector<arrow::RecordBatch>{*batch});
}

// The view text the catalog registers for every Dataset.
inline std::string trajectories_view_sql(const std::string& d) {
  // Child rows are matched on both _file_ and document_id, since a document_id can repeat across
  // files. The ORDER BY inside each array_agg fixes the element order whatever order the rows are
  // stored in: for a.json and d1, tool_names is bash then read, although the read row is stored
  // first. A run with no child rows gets a count of 0.
  std::string t =
      "CREATE VIEW {}.trajectories AS SELECT r.*, (SELECT COUNT(*) FROM {}.steps s WHERE s._file_ = r._file_ AND "
      "s.document_id = r.document_id) AS step_count, (SELECT array_agg(s.step_id ORDER BY s.step_id) FROM {}.steps s "
      "WHERE s._file_ = r._file_ AND s.document_id = r.document_id) AS step_ids, (SELECT array_agg(s.source ORDER BY "
      "s.step_id) FROM {}.steps s WHERE s._file_ = r._file_ AND s.document_id = r.document_id) AS step_sources, "
      "(SELECT array_agg(s.message_value ORDER BY s.step_id) FROM {}.steps s WHERE s._file_ = r._file_ AND "
      "s.document_id = r.document_id) AS messages_value, (SELECT COUNT(*) FROM {}.tool_calls t WHERE t._file_ = "
      "r._file_ AND t.document_id = r.document_id) AS tool_call_count, (SELECT array_agg(t.function_name ORDER BY "
      "t.step_id, t.call_index) FROM {}.tool_calls t WHERE t._file_ = r._file_ AND t.document_id = r.document_id) AS "
      "tool_names, (SELECT array_agg(t.arguments ORDER BY t.step_id, t.call_index) FROM {}.tool_calls t WHERE "
      "t._file_ = r._file_ AND t.document_id = r.document_id) AS tool_arguments_json, (SELECT array_agg(t.results "
      "ORDER BY t.step_id, t.call_index) FROM {}.tool_calls t WHERE t._file_ = r._file_ AND t.document_id = "
      "r.document_id) AS tool_results_json FROM {}.runs r";
  std::string out;
  // Puts the name in place of each "{}", so with "ds_1" the text "{}.runs" becomes "ds_1.runs".
  // The name goes in unquoted and must therefore be a valid bare SQL identifier.
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t.compare(i, 2, "{}") == 0) {
      out += d;
      // Steps onto the closing brace; the loop's own increment then moves past it.
      ++i;
    } else {
      out += t[i];
    }
  }
  return out;
}

// The pointers are shared, so one set of tables can be registered under many schema names without
// copying rows.
struct DatasetTables {
  std::shared_ptr<MemoryTable> runs, steps, tool_calls, sources, events;
};

inline DatasetTables make_dataset_tables() {
  using arrow::field;
  using arrow::utf8;
  DatasetTables t;
  // Three runs in two files. Document d1 occurs in both a.json and b.json, so a lookup by
  // document_id alone would mix runs r1 and r3.
  t.runs = table(
      {field("_file_", utf8(), false), field("document_id", utf8(), false), field("run_id", utf8()),
       field("session_id", utf8()), field("agent_id", utf8()), field("agent_name", utf8()),
       field("agent_version", utf8()), field("agent_model_name", utf8()), field("task", utf8()),
       field("prompt", utf8()), field("notes", utf8()), field("status", utf8()),
       field("trajectory_id_explicit", arrow::boolean()), arrow::arrow_json_field("extra")},
      {strings({"a.json", "a.json", "b.json"}), strings({"d1", "d2", "d1"}), strings({"r1", "r2", "r3"}),
       strings({"s1", "s2", "s3"}), strings({"agent-x", "agent-x", "agent-y"}), strings({"Xer", "Xer", std::nullopt}),
       strings({"1.0", "1.0", std::nullopt}), strings({"gpt-4", std::nullopt, "claude"}),
       strings({"task one", std::nullopt, std::nullopt}), strings({std::nullopt, "prompt two", std::nullopt}),
       strings({std::nullopt, std::nullopt, "n"}), strings({"ok", "ok", "failed"}), bools({true, false, false}),
       strings({"{\"k\":1}", std::nullopt, "{\"k\":[1,2]}"})});
  // Four steps, stored for a.json in the order 2, 1, 3, so a result that comes out sorted proves
  // that something sorted it. Step 1 occurs in both files, and run r2 has no steps. Expected rows
  // and counts in the tests depend on this order and these values.
  t.steps = table(
      {field("_file_", utf8(), false), field("document_id", utf8(), false), field("run_id", utf8()),
       field("session_id", utf8()), field("step_id", arrow::int64()), field("source", utf8()),
       field("effective_kind", utf8()), field("timestamp", utf8()), field("message_value", utf8()),
       field("reasoning_content", utf8()), field("observation", utf8()), field("prompt", utf8()),
       field("model_name", utf8())},
      {strings({"a.json", "a.json", "a.json", "b.json"}), strings({"d1", "d1", "d1", "d1"}),
       strings({"r1", "r1", "r1", "r3"}), strings({"s1", "s1", "s1", "s3"}), ints({2, 1, 3, 1}),
       strings({"agent", "user", "agent", "user"}), strings({"message", "message", "tool", "message"}),
       strings({"2024-01-01T00:00:02Z", "2024-01-01T00:00:01Z", "2024-01-01T00:00:03Z", "2024-02-01T10:00:00Z"}),
       strings({"", "hello", std::nullopt, "Hi there"}), strings({"thinking", std::nullopt, std::nullopt, std::nullopt}),
       strings({std::nullopt, std::nullopt, "obs", std::nullopt}), strings({std::nullopt, std::nullopt, std::nullopt, std::nullopt}),
       strings({"gpt-4", std::nullopt, "gpt-4", std::nullopt})});
  // Both a.json calls belong to step 3 and are stored with call_index 1 before 0, which makes the
  // ordering by call_index visible.
  t.tool_calls = table(
      {field("_file_", utf8(), false), field("document_id", utf8(), false), field("step_id", arrow::int64()),
       field("call_index", arrow::int64()), field("function_name", utf8()), field("arguments", utf8()),
       field("results", utf8()), field("duration", arrow::int64())},
      {strings({"a.json", "a.json", "b.json"}), strings({"d1", "d1", "d1"}), ints({3, 3, 1}), ints({1, 0, 0}),
       strings({"read", "bash", "bash"}), strings({"{\"p\":\"x\"}", "{\"cmd\":\"ls\"}", "{}"}),
       strings({std::nullopt, "ok", "fine"}), ints({std::nullopt, 12, 30})});
  // The source c.json has status "error" and no rows in the other tables.
  t.sources = table({field("_file_", utf8(), false), field("format", utf8()), field("status", utf8()), field("error", utf8())},
                    {strings({"a.json", "b.json", "c.json"}), strings({"atif", "atif", std::nullopt}),
                     strings({"ready", "ready", "error"}), strings({std::nullopt, std::nullopt, "boom"})});
  // No rows, but the columns still exist, so statements that name them can be planned.
  t.events = table({field("_file_", utf8(), false), field("event_id", utf8())}, {strings({}), strings({})});
  return t;
}

// Registers one Dataset the way the catalog does: schema, tables, the view,
// and for the default Dataset the bare names and bare view.
inline void register_dataset(Session& session, const std::string& name, const DatasetTables& t, bool is_default) {
  // Turns a failed Status into an exception. The function returns void, and carrying on after a
  // failed step would leave a half-registered Dataset behind.
  auto check = [](const Status& s) {
    if (!s) throw std::runtime_error(s.error().to_string());
  };
  // IF NOT EXISTS lets a caller pass the name of a schema that is already there.
  check(session.execute_ddl("CREATE SCHEMA IF NOT EXISTS " + name));
  const std::vector<std::pair<std::string, TableProviderPtr>> tables = {
      {"sources", t.sources}, {"runs", t.runs}, {"steps", t.steps}, {"tool_calls", t.tool_calls}, {"events", t.events}};
  for (const auto& [table_name, provider] : tables) {
    check(session.register_table(name, table_name, provider));
    // The same provider is registered again under public, so the bare name and the qualified name
    // read the same rows.
    if (is_default) check(session.register_table("public", table_name, provider));
  }
  // The view has to follow the tables: execute_ddl plans a view when it creates it unless told to
  // defer, and the plan needs the tables the view reads.
  check(session.execute_ddl(trajectories_view_sql(name)));
  // Reads through the qualified view created just above, so this step must come last.
  if (is_default) check(session.execute_ddl("CREATE VIEW trajectories AS SELECT * FROM " + name + ".trajectories"));
}

// The texts an application named "App" gives the statement gate.
inline const StatementGateMessages kAppGateMessages{"parse App SQL", "App query accepts exactly one SQL statement",
                                                    "App query only accepts SELECT/VALUES/DESCRIBE/EXPLAIN statements"};

// Builds a session with the whole fixture mounted. Passing std::nullopt leaves memory_limit_bytes
// unset, while a number sets it. Failures are thrown, so a caller gets a usable session or none.
inline SessionPtr make_session(std::optional<std::uint64_t> memory_limit = std::nullopt) {
  QueryRuntimeOptions options;
  options.memory_limit_bytes = memory_limit;
  options.catalog_name = "app";
  options.gate_messages = kAppGateMessages;
  auto session = build_query_runtime(options);
  if (!session) throw std::runtime_error(session.error().to_string());
  // As the default Dataset, its tables answer both to "steps" and to "dataset.steps".
  register_dataset(**session, "dataset", make_dataset_tables(), true);
  return *session;
}

}  // namespace corvane::sql::testing
