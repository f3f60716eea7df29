#include <gtest/gtest.h>

#include <random>

#include "corvane-sql/src/engine/session.h"
#include "corvane-sql/src/engine/value.h"
#include "corvane-sql/tests/engine_fixture.h"

namespace corvane::sql {
namespace {

using testing::make_session;

std::string run_jsonl(const SessionPtr& s, const std::string& sql) {
  auto out = s->to_jsonl(sql);
  EXPECT_TRUE(out.has_value()) << sql << "\n" << (out ? "" : out.error().to_string());
  return out ? *out : "<error>";
}

std::string lines(std::initializer_list<std::string_view> rows) {
  std::string out;
  for (auto r : rows) {
    out += r;
    out += "\n";
  }
  return out;
}

TEST(SqlEngine, RunsTheTrajectoriesView) {
  auto s = make_session();
  const std::string expected = lines({
      R"({"_file_":"a.json","document_id":"d1","run_id":"r1","session_id":"s1","agent_id":"agent-x","agent_name":"Xer","agent_version":"1.0","agent_model_name":"gpt-4","task":"task one","status":"ok","trajectory_id_explicit":true,"extra":{"k":1},"step_count":3,"step_ids":[1,2,3],"step_sources":["user","agent","agent"],"messages_value":["hello","",null],"tool_call_count":2,"tool_names":["bash","read"],"tool_arguments_json":["{\"cmd\":\"ls\"}","{\"p\":\"x\"}"],"tool_results_json":["ok",null]})",
      R"({"_file_":"a.json","document_id":"d2","run_id":"r2","session_id":"s2","agent_id":"agent-x","agent_name":"Xer","agent_version":"1.0","prompt":"prompt two","status":"ok","trajectory_id_explicit":false,"step_count":0,"tool_call_count":0})",
      R"({"_file_":"b.json","document_id":"d1","run_id":"r3","session_id":"s3","agent_id":"agent-y","agent_model_name":"claude","notes":"n","status":"failed","trajectory_id_explicit":false,"extra":{"k":[1,2]},"step_count":1,"step_ids":[1],"step_sources":["user"],"messages_value":["Hi there"],"tool_call_count":1,"tool_names":["bash"],"tool_arguments_json":["{}"],"tool_results_json":["fine"]})",
  });
  EXPECT_EQ(run_jsonl(s, "SELECT * FROM dataset.trajectories ORDER BY _file_, document_id"), expected);
  // The bare view of the default Dataset reads the same rows.
  EXPECT_EQ(run_jsonl(s, "SELECT * FROM trajectories ORDER BY _file_, document_id"), expected);
  EXPECT_EQ(run_jsonl(s, "SELECT t.run_id, t.step_count FROM trajectories t WHERE t.step_count = 0"),
            lines({R"({"run_id":"r2","step_count":0})"}));
}

TEST(SqlEngine, RunsTheStatsReports) {
  auto s = make_session();
  const std::string overview =
      "SELECT\n"
      "  (SELECT COUNT(*) FROM dataset.sources) AS sources,\n"
      "  (SELECT COUNT(*) FROM dataset.sources WHERE status = 'ready') AS ready_sources,\n"
      "  (SELECT COUNT(*) FROM dataset.sources WHERE status = 'error') AS error_sources,\n"
      "  (SELECT COUNT(*) FROM dataset.runs) AS trajectories,\n"
      "  (SELECT COUNT(*) FROM dataset.steps) AS steps,\n"
      "  (SELECT COUNT(*) FROM dataset.steps WHERE source = 'user') AS user_steps,\n"
      "  (SELECT COUNT(*) FROM dataset.steps WHERE source = 'agent') AS agent_steps,\n"
      "  (SELECT COUNT(*) FROM dataset.tool_calls) AS tool_calls,\n"
      "  (SELECT COUNT(DISTINCT agent_id) FROM dataset.runs) AS agents,\n"
      "  (SELECT COUNT(*) FROM (\n"
      "     SELECT agent_model_name AS model FROM dataset.runs WHERE agent_model_name IS NOT NULL\n"
      "     UNION\n"
      "     SELECT model_name AS model FROM dataset.steps WHERE model_name IS NOT NULL\n"
      "   ) models) AS models";
  EXPECT_EQ(run_jsonl(s, overview),
            lines({R"({"sources":3,"ready_sources":2,"error_sources":1,"trajectories":3,"steps":4,"user_steps":2,"agent_steps":2,"tool_calls":3,"agents":2,"models":2})"}));
  const std::string agents =
      "WITH step_stats AS (\n"
      "  SELECT _file_, document_id,\n"
      "         COUNT(*) AS steps,\n"
      "         SUM(CASE WHEN source = 'user' THEN 1 ELSE 0 END) AS user_steps,\n"
      "         SUM(CASE WHEN source = 'agent' THEN 1 ELSE 0 END) AS agent_steps\n"
      "  FROM dataset.steps\n"
      "  GROUP BY _file_, document_id\n"
      "), tool_stats AS (\n"
      "  SELECT _file_, document_id, COUNT(*) AS tool_calls\n"
      "  FROM dataset.tool_calls\n"
      "  GROUP BY _file_, document_id\n"
      ")\n"
      "SELECT r.agent_id,\n"
      "       COALESCE(r.agent_name, '') AS agent_name,\n"
      "       COALESCE(r.agent_version, '') AS agent_version,\n"
      "       COUNT(*) AS trajectories,\n"
      "       COUNT(DISTINCT r._file_) AS sources,\n"
      "       SUM(COALESCE(s.steps, 0)) AS steps,\n"
      "       SUM(COALESCE(s.user_steps, 0)) AS user_steps,\n"
      "       SUM(COALESCE(s.agent_steps, 0)) AS agent_steps,\n"
      "       SUM(COALESCE(t.tool_calls, 0)) AS tool_calls\n"
      "FROM dataset.runs r\n"
      "LEFT JOIN step_stats s ON r._file_ = s._file_ AND r.document_id = s.document_id\n"
      "LEFT JOIN tool_stats t ON r._file_ = t._file_ AND r.document_id = t.document_id\n"
      "GROUP BY r.agent_id, r.agent_name, r.agent_version\n"
      "ORDER BY trajectories DESC, r.agent_id ASC";
  EXPECT_EQ(run_jsonl(s, agents),
            lines({R"({"agent_id":"agent-x","agent_name":"Xer","agent_version":"1.0","trajectories":2,"sources":1,"steps":3,"user_steps":1,"agent_steps":2,"tool_calls":2})",
                   R"({"agent_id":"agent-y","agent_name":"","agent_version":"","trajectories":1,"sources":1,"steps":1,"user_steps":1,"agent_steps":0,"tool_calls":1})"}));
  const std::string models =
      "SELECT model,\n"
      "       SUM(declared_trajectories) AS declared_trajectories,\n"
      "       SUM(observed_steps) AS observed_steps\n"
      "FROM (\n"
      "  SELECT agent_model_name AS model, COUNT(*) AS declared_trajectories, 0 AS observed_steps\n"
      "  FROM dataset.runs\n"
      "  WHERE agent_model_name IS NOT NULL AND agent_model_name <> ''\n"
      "  GROUP BY agent_model_name\n"
      "  UNION ALL\n"
      "  SELECT model_name AS model, 0 AS declared_trajectories, COUNT(*) AS observed_steps\n"
      "  FROM dataset.steps\n"
      "  WHERE model_name IS NOT NULL AND model_name <> ''\n"
      "  GROUP BY model_name\n"
      ") usage\n"
      "GROUP BY model\n"
      "ORDER BY observed_steps DESC, declared_trajectories DESC, model ASC";
  EXPECT_EQ(run_jsonl(s, models),
            lines({R"({"model":"gpt-4","declared_trajectories":1,"observed_steps":2})",
                   R"({"model":"claude","declared_trajectories":1,"observed_steps":0})"}));
  const std::string tools =
      "WITH per_trajectory AS (\n"
      "  SELECT _file_, document_id, function_name,\n"
      "         COUNT(*) AS calls,\n"
      "         COUNT(duration) AS duration_samples,\n"
      "         SUM(COALESCE(duration, 0)) AS total_duration_ms\n"
      "  FROM dataset.tool_calls\n"
      "  GROUP BY _file_, document_id, function_name\n"
      ")\n"
      "SELECT function_name,\n"
      "       SUM(calls) AS calls,\n"
      "       COUNT(*) AS trajectories,\n"
      "       COUNT(DISTINCT _file_) AS sources,\n"
      "       SUM(duration_samples) AS duration_samples,\n"
      "       SUM(total_duration_ms) AS total_duration_ms\n"
      "FROM per_trajectory\n"
      "GROUP BY function_name\n"
      "ORDER BY calls DESC, function_name ASC";
  EXPECT_EQ(run_jsonl(s, tools),
            lines({R"({"function_name":"bash","calls":2,"trajectories":2,"sources":2,"duration_samples":2,"total_duration_ms":42})",
                   R"({"function_name":"read","calls":1,"trajectories":1,"sources":1,"duration_samples":0,"total_duration_ms":0})"}));
  const std::string counts =
      "SELECT (SELECT COUNT(*) FROM dataset.runs WHERE _file_ = 'a.json') AS runs, (SELECT COUNT(*) FROM "
      "dataset.steps WHERE _file_ = 'a.json') AS steps, (SELECT COUNT(*) FROM dataset.tool_calls WHERE _file_ = "
      "'a.json') AS tool_calls, (SELECT COUNT(*) FROM dataset.events WHERE _file_ = 'a.json') AS events";
  EXPECT_EQ(run_jsonl(s, counts), lines({R"({"runs":2,"steps":3,"tool_calls":2,"events":0})"}));
}

TEST(SqlEngine, RunsTheFindStatements) {
  auto s = make_session();
  const std::string steps_sql =
      "SELECT _file_ AS source_path, document_id, run_id, session_id, step_id, source AS step_source, effective_kind, "
      "timestamp, COALESCE(NULLIF(message_value, ''), NULLIF(reasoning_content, ''), NULLIF(observation, ''), "
      "NULLIF(prompt, ''), model_name) AS preview FROM dataset.steps WHERE session_id = 's1' AND ((_file_ = 'a.json' "
      "AND document_id = 'd1' AND step_id = 2) OR (_file_ = 'a.json' AND document_id = 'd1' AND step_id = 3 AND "
      "(source = 'agent'))) ORDER BY _file_, session_id, step_id LIMIT 101";
  EXPECT_EQ(run_jsonl(s, steps_sql),
            lines({R"({"source_path":"a.json","document_id":"d1","run_id":"r1","session_id":"s1","step_id":2,"step_source":"agent","effective_kind":"message","timestamp":"2024-01-01T00:00:02Z","preview":"thinking"})",
                   R"({"source_path":"a.json","document_id":"d1","run_id":"r1","session_id":"s1","step_id":3,"step_source":"agent","effective_kind":"tool","timestamp":"2024-01-01T00:00:03Z","preview":"obs"})"}));
  const std::string runs_sql =
      "SELECT _file_ AS source_path, document_id, run_id, session_id, CAST(NULL AS BIGINT) AS step_id, CAST(NULL AS "
      "VARCHAR) AS step_source, CAST(NULL AS VARCHAR) AS effective_kind, CAST(NULL AS VARCHAR) AS timestamp, "
      "COALESCE(NULLIF(task, ''), NULLIF(prompt, ''), NULLIF(notes, ''), NULLIF(agent_name, ''), agent_model_name) AS "
      "preview FROM dataset.runs WHERE (json_get_int(extra, 'k') = 1 OR json_array_length(extra, 'k') = 2) ORDER BY "
      "_file_, session_id LIMIT 3";
  EXPECT_EQ(run_jsonl(s, runs_sql),
            lines({R"({"source_path":"a.json","document_id":"d1","run_id":"r1","session_id":"s1","preview":"task one"})",
                   R"({"source_path":"b.json","document_id":"d1","run_id":"r3","session_id":"s3","preview":"n"})"}));
}

TEST(SqlEngine, RunsUserStyleQueries) {
  auto s = make_session();
  struct Case {
    std::string sql;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"SELECT 1 AS a, NULL AS b", lines({R"({"a":1})"})},
      {"VALUES (1, 'x'), (2, NULL)", lines({R"({"column1":1,"column2":"x"})", R"({"column1":2})"})},
      {"SELECT 1 = 1 AS t, 2 < 1 AS f, NOT TRUE AS n, CAST('true' AS BOOLEAN) AS c", lines({R"({"t":true,"f":false,"n":false,"c":true})"})},
      {"SELECT run_id FROM runs WHERE trajectory_id_explicit", lines({R"({"run_id":"r1"})"})},
      {"SELECT r.run_id, count(s.step_id) AS n FROM runs r LEFT JOIN steps s ON s._file_ = r._file_ AND s.document_id = "
       "r.document_id GROUP BY r.run_id ORDER BY r.run_id",
       lines({R"({"run_id":"r1","n":3})", R"({"run_id":"r2","n":0})", R"({"run_id":"r3","n":1})"})},
      {"SELECT step_id, source, row_number() OVER (PARTITION BY _file_ ORDER BY step_id DESC) AS rn FROM steps ORDER "
       "BY _file_, step_id",
       lines({R"({"step_id":1,"source":"user","rn":3})", R"({"step_id":2,"source":"agent","rn":2})",
              R"({"step_id":3,"source":"agent","rn":1})", R"({"step_id":1,"source":"user","rn":1})"})},
      {"WITH x AS (SELECT agent_id, count(*) AS c FROM dataset.runs GROUP BY agent_id) SELECT * FROM x WHERE c > 1",
       lines({R"({"agent_id":"agent-x","c":2})"})},
      {"SELECT agent_model_name FROM runs ORDER BY agent_model_name", lines({R"({"agent_model_name":"claude"})", R"({"agent_model_name":"gpt-4"})", "{}"})},
      {"SELECT agent_model_name FROM runs ORDER BY agent_model_name DESC", lines({"{}", R"({"agent_model_name":"gpt-4"})", R"({"agent_model_name":"claude"})"})},
      {"SELECT count(*) AS n FROM steps WHERE message_value LIKE 'h%'", lines({R"({"n":1})"})},
      {"SELECT count(*) AS n FROM steps WHERE message_value ILIKE 'h%'", lines({R"({"n":2})"})},
      {"SELECT json_extract(extra, '$.k') AS k FROM runs WHERE _file_ = 'b.json'", lines({R"({"k":"[1,2]"})"})},
      {"SELECT json_extract('{\"a\":\"x\"}', '$.a') AS a, json_get_string('{\"a\":\"x\"}', 'a') AS b", lines({R"({"a":"\"x\"","b":"x"})"})},
      {"SELECT array_agg(step_id ORDER BY step_id DESC) AS ids FROM steps WHERE _file_ = 'a.json'", lines({R"({"ids":[3,2,1]})"})},
      {"SELECT approx_percentile_cont(duration, 0.5) AS p FROM tool_calls", lines({R"({"p":21.0})"})},
      {"SELECT regexp_like(message_value, '^h.l+o$') AS m FROM steps WHERE step_id = 1 AND _file_ = 'a.json'", lines({R"({"m":true})"})},
      {"SELECT contains_tokens('Hello, big World', 'world hello') AS c", lines({R"({"c":true})"})},
      {"SELECT date_trunc('day', timestamp) AS d FROM steps WHERE _file_ = 'b.json'", lines({R"({"d":"2024-02-01T00:00:00Z"})"})},
      {"SELECT '7'::BIGINT + 1 AS n, 5 / 2 AS q, 1.5 * 2 AS r", lines({R"({"n":8,"q":2,"r":3.0})"})},
      {"SELECT function_name, count(*) FILTER (WHERE duration > 20) AS slow FROM tool_calls GROUP BY function_name ORDER BY 1",
       lines({R"({"function_name":"bash","slow":1})", R"({"function_name":"read","slow":0})"})},
      {"SELECT table_name FROM information_schema.tables WHERE table_schema = 'dataset' ORDER BY table_name",
       lines({R"({"table_name":"events"})", R"({"table_name":"runs"})", R"({"table_name":"sources"})",
              R"({"table_name":"steps"})", R"({"table_name":"tool_calls"})", R"({"table_name":"trajectories"})"})},
      {"SELECT column_name, data_type FROM information_schema.columns WHERE table_schema = 'dataset' AND table_name = 'events'",
       lines({R"({"column_name":"_file_","data_type":"Utf8"})", R"({"column_name":"event_id","data_type":"Utf8"})"})},
      {"DESCRIBE dataset.events", lines({R"({"column_name":"_file_","data_type":"Utf8","is_nullable":"NO"})",
                                         R"({"column_name":"event_id","data_type":"Utf8","is_nullable":"YES"})"})},
      {"SELECT * FROM dataset.events", ""},
      {"SELECT count(*) AS n FROM steps WHERE step_id IN (1, 3) AND source IS NOT NULL", lines({R"({"n":3})"})},
      {"SELECT run_id FROM runs ORDER BY run_id LIMIT 1 OFFSET 1", lines({R"({"run_id":"r2"})"})},
      {"SELECT count(*) AS n FROM steps WHERE step_id = '2'", lines({R"({"n":1})"})},
      {"WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 3) SELECT n FROM r",
       lines({R"({"n":1})", R"({"n":2})", R"({"n":3})"})},
      {"SELECT s.source, count(*) AS n, sum(s.step_id) AS total FROM (SELECT * FROM steps) AS s GROUP BY s.source "
       "HAVING count(*) > 1 ORDER BY s.source",
       lines({R"({"source":"agent","n":2,"total":5})", R"({"source":"user","n":2,"total":2})"})},
      {"SELECT run_id FROM runs EXCEPT SELECT run_id FROM steps ORDER BY 1", lines({R"({"run_id":"r2"})"})},
      {"SELECT step_id, lag(step_id) OVER (ORDER BY step_id) AS prev FROM steps WHERE _file_ = 'a.json' ORDER BY step_id",
       lines({R"({"step_id":1})", R"({"step_id":2,"prev":1})", R"({"step_id":3,"prev":2})"})},
      {"SELECT count(*) AS n FROM steps s JOIN tool_calls t ON t.step_id = s.step_id AND t._file_ = s._file_", lines({R"({"n":3})"})},
      {"SELECT count(*) AS n FROM steps s JOIN (SELECT '3' AS k) x ON s.step_id = x.k", lines({R"({"n":1})"})},
  };
  for (const Case& c : cases) EXPECT_EQ(run_jsonl(s, c.sql), c.expected) << c.sql;
}

// Text result columns hold each row's own cell: nulls, empty texts and
// texts of several bytes side by side, within one batch and across batches.
TEST(SqlEngine, TextColumnsKeepEveryCell) {
  auto s = make_session();
  const std::string sql =
      "SELECT CASE WHEN value % 3 = 0 THEN NULL WHEN value % 3 = 1 THEN '' ELSE 'é' || value END AS t "
      "FROM (SELECT 1 AS value UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 UNION ALL SELECT 5) "
      "ORDER BY value";
  const std::string expected = lines({R"({"t":""})", R"({"t":"é2"})", "{}", R"({"t":""})", R"({"t":"é5"})"});
  for (std::size_t batch_rows : {1, 2, 8192}) {
    SCOPED_TRACE(batch_rows);
    ExecuteOptions options;
    options.batch_rows = batch_rows;
    auto batches = s->collect(sql, options);
    ASSERT_TRUE(batches) << batches.error().to_string();
    std::string out;
    for (const arrow::RecordBatch& b : *batches) {
      const arrow::TypeId type = b.schema()->fields[0].type.id;
      EXPECT_TRUE(type == arrow::TypeId::utf8 || type == arrow::TypeId::null);
      append_json_lines(b, out);
    }
    EXPECT_EQ(out, expected);
  }
}

TEST(SqlEngine, RefusesWritesAndEscapes) {
  auto s = make_session();
  const std::string only = kAppGateMessages.read_only;
  const std::string one = kAppGateMessages.one_statement;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"INSERT INTO dataset.runs VALUES (1)", only},
      {"UPDATE runs SET status = 'x'", only},
      {"DELETE FROM runs", only},
      {"WITH x AS (SELECT 1) INSERT INTO runs SELECT * FROM x", only},
      {"ATTACH DATABASE '/tmp/x.db' AS x", only},
      {"PRAGMA writable_schema = 1", only},
      {"CREATE TABLE t (a INT)", only},
      {"CREATE VIEW v AS SELECT 1", only},
      {"DROP TABLE runs", only},
      {"BEGIN", only},
      {"SELECT load_extension('/tmp/evil.so')", "not authorized to use function: load_extension"},
      {"", one},
      {";", one},
      {"SELECT 1; SELECT 2", one},
      {"SELECT 1; DELETE FROM runs", one},
  };
  for (const auto& [sql, message] : cases) {
    auto out = s->to_jsonl(sql);
    ASSERT_FALSE(out.has_value()) << sql;
    EXPECT_EQ(out.error().message(), message) << sql;
  }
  // Names SQLite would resolve on its own stay out of reach.
  for (const char* sql : {"SELECT * FROM sqlite_master", "SELECT * FROM pragma_table_list", "SELECT * FROM main.sqlite_schema",
                          "SELECT * FROM json_each('[1]')", "SELECT * FROM temp.sqlite_master"}) {
    auto out = s->to_jsonl(sql);
    EXPECT_FALSE(out.has_value()) << sql;
  }
}

TEST(SqlEngine, UnknownNamesAreUntypedPlanningErrors) {
  auto s = make_session();
  auto table = s->to_jsonl("SELECT * FROM dataset.nope");
  ASSERT_FALSE(table.has_value());
  EXPECT_EQ(table.error().message(), "table 'app.dataset.nope' not found");
  EXPECT_FALSE(table.error().kind().has_value());
  auto column = s->to_jsonl("SELECT nope FROM runs");
  ASSERT_FALSE(column.has_value());
  EXPECT_EQ(column.error().message(), "no such column: nope");
  EXPECT_FALSE(column.error().kind().has_value());
  // Geometry functions other than the registered family stay refused.
  auto geo = s->to_jsonl("SELECT st_buffer('POINT(0 0)', 1) FROM runs");
  ASSERT_FALSE(geo.has_value());
  EXPECT_EQ(geo.error().kind(), ErrorKind::unsupported);
  EXPECT_EQ(geo.error().message(), "geometry function st_buffer is not supported");
  const Error wrapped = sqlengine_error_with_context(column.error(), "plan App SQL");
  EXPECT_EQ(wrapped.to_string(), "plan App SQL: no such column: nope");
}

TEST(SqlEngine, RandomStatementsNeverCrashTheEngine) {
  auto s = make_session();
  const std::vector<std::string> pieces = {
      "SELECT", "FROM", "WHERE", "(", ")", ",", "runs", "dataset.steps", "trajectories", "r", "s", "step_id",
      "_file_", "*", "1", "'a.json'", "=", "AND", "OR", "NOT", "IN", "JOIN", "ON", "GROUP BY", "ORDER BY", "LIMIT",
      "WITH", "AS", "UNION", "CASE", "WHEN", "THEN", "END", "::", "BIGINT", "OVER", "count(*)", "array_agg(",
      "json_extract(", "ILIKE", "LIKE", "IS NULL", "-", "+", "EXISTS", "VALUES", "DISTINCT", "EXPLAIN"};
  std::mt19937 rng(77);
  ExecuteOptions options;
  options.timeout = std::chrono::milliseconds(500);
  int executed = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string sql = "SELECT ";
    const int n = 1 + static_cast<int>(rng() % 14);
    for (int k = 0; k < n; ++k) sql += pieces[rng() % pieces.size()] + " ";
    auto out = s->to_jsonl(sql, options);
    if (out) ++executed;
  }
  EXPECT_GT(executed, 0);
}

}  // namespace
}  // namespace corvane::sql
