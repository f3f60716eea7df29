/*
 * Runs SQL text through sessions over small in-memory tables and compares the outcome with fixed
 * answers: the JSON lines returned, the scan requests that reach a provider, and the kind and text
 * of errors. RecordingTable sits between the engine and a MemoryTable and keeps each request, so a
 * test notes the request count, runs a statement and then examines what was added. FailingTable
 * stands in where a scan has to fail or never end. Tests register their tables before running
 * statements, either one by one on a bare session or all at once through make_session. The last
 * tests cover option parsing and alias validation.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "corvane-sql/src/engine/session.h"
#include "corvane-sql/src/engine/value.h"
#include "corvane-sql/src/parser/expr.h"
#include "corvane-sql/tests/engine_fixture.h"

namespace corvane::sql {
namespace {

using namespace corvane::sql::testing;

// Wraps a provider and records every scan request.
class RecordingTable final : public TableProvider {
 public:
  // With wants_expression_filters set, the engine also passes expression_filters in its requests,
  // which the test on clean starts reads back. By default they are not asked for.
  explicit RecordingTable(std::shared_ptr<MemoryTable> inner, bool wants_expression_filters = false)
      : inner_(std::move(inner)), wants_expression_filters_(wants_expression_filters) {}
  const arrow::SchemaPtr& schema() const override { return inner_->schema(); }
  bool wants_expression_filters() const override { return wants_expression_filters_; }
  // Answers as the wrapped table does, so the engine pushes the same filters it would push to a
  // plain MemoryTable.
  std::vector<FilterSupport> supports_filters(std::span<const Expr> filters) const override {
    return inner_->supports_filters(filters);
  }
  Result<std::unique_ptr<arrow::RecordBatchReader>> scan(const ScanRequest& request) const override {
    // Scans can arrive from several threads, and scan() is const, hence the mutable mutex and
    // vector. The lock covers the recording and the opening of the inner scan; it is released on
    // return, so batches are pulled without it.
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    return inner_->scan(request);
  }
  std::string display_name() const override { return "RecordingTable"; }
  // A fixed line that the EXPLAIN test looks for, to show that text supplied by a provider reaches
  // the plan.
  std::vector<std::string> explain_lines(const ScanRequest&) const override {
    return {"ContentHydrationExec: mode=full, columns=[message_value]"};
  }
  // Returns a copy made under the lock, so a later scan cannot change what the caller is reading.
  // Keep the copy in a named variable before taking a reference from back(), or the reference
  // dangles.
  std::vector<ScanRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::shared_ptr<MemoryTable> inner_;
  bool wants_expression_filters_;
  mutable std::mutex mu_;
  mutable std::vector<ScanRequest> requests_;
};

// A provider whose scan fails with a typed error, or streams forever.
class FailingTable final : public TableProvider {
 public:
  FailingTable(bool endless) : endless_(endless) {
    schema_ = arrow::make_schema({arrow::field("n", arrow::int64())});
  }
  const arrow::SchemaPtr& schema() const override { return schema_; }
  Result<std::unique_ptr<arrow::RecordBatchReader>> scan(const ScanRequest&) const override {
    // The error is returned as a typed value and not thrown, so a test can check that exactly this
    // kind and message come out of the session.
    if (!endless_) return fail(ErrorKind::not_found, "Source a.json vanished");
    struct Endless final : arrow::RecordBatchReader {
      arrow::SchemaPtr schema_;
      const arrow::SchemaPtr& schema() const override { return schema_; }
      // Each pull yields 1024 rows holding the value 1, and the end marker, an empty optional, is
      // never returned. A statement that reads this table to its end can therefore finish only
      // when something outside the reader stops it, such as a LIMIT, a time limit, a cancellation
      // or a memory limit.
      Result<std::optional<arrow::RecordBatch>> next() override {
        std::vector<std::optional<std::int64_t>> v(1024, 1);
        auto b = arrow::RecordBatch::make(schema_, {arrow::make_int64_array(v)});
        if (!b) return std::unexpected(b.error());
        return std::optional<arrow::RecordBatch>(*b);
      }
    };
    auto r = std::make_unique<Endless>();
    // The reader keeps its own schema pointer, which schema() and each new batch use.
    r->schema_ = schema_;
    return std::unique_ptr<arrow::RecordBatchReader>(std::move(r));
  }

 private:
  bool endless_;
  arrow::SchemaPtr schema_;
};

// Renders the pushed filters as SQL text, so they can be compared with plain strings. The order is
// the one in the request; callers that do not care about order sort the result.
std::vector<std::string> rendered_filters(const ScanRequest& r) {
  std::vector<std::string> out;
  for (const Expr& e : r.filters) out.push_back(render_expr(e));
  return out;
}

TEST(SqlEngineRuntime, PushesFiltersLimitsAndProjectionsIntoProviders) {
  auto session = *build_query_runtime({});
  auto tables = make_dataset_tables();
  auto steps = std::make_shared<RecordingTable>(tables.steps);
  ASSERT_TRUE(session->register_table("public", "steps", steps));
  // An empty limit means that the provider must not be told about a limit, even when the statement
  // has one.
  struct Case {
    std::string sql;
    std::vector<std::string> filters;
    std::optional<std::uint64_t> limit;
    std::string rows;
  };
  // Two expectations need working out. LIKE 'he%' is pushed together with the range it implies,
  // from 'he' up to but excluding 'hf', the prefix with its last letter raised by one. LIMIT 2
  // OFFSET 1 asks the provider for 2 + 1 = 3 rows, because the skipped row has to be read too: the
  // stored order 2, 1, 3 loses its first row and leaves 1 and 3.
  const std::vector<Case> cases = {
      {"SELECT step_id FROM steps WHERE _file_ = 'a.json' AND step_id > 1 ORDER BY step_id",
       {"_file_ = 'a.json'", "step_id > 1"}, std::nullopt, "{\"step_id\":2}\n{\"step_id\":3}\n"},
      {"SELECT step_id FROM steps WHERE source IN ('user', 'x') ORDER BY step_id", {"source IN ('user', 'x')"}, std::nullopt,
       "{\"step_id\":1}\n{\"step_id\":1}\n"},
      {"SELECT step_id FROM steps WHERE message_value LIKE 'he%'", {"message_value LIKE 'he%'", "message_value < 'hf'", "message_value >= 'he'"}, std::nullopt, "{\"step_id\":1}\n"},
      {"SELECT step_id FROM steps WHERE observation IS NOT NULL", {"observation IS NOT NULL"}, std::nullopt, "{\"step_id\":3}\n"},
      {"SELECT step_id FROM steps WHERE _file_ = 'b.json' LIMIT 5", {"_file_ = 'b.json'"}, 5, "{\"step_id\":1}\n"},
      {"SELECT step_id FROM steps LIMIT 2 OFFSET 1", {}, 3, "{\"step_id\":1}\n{\"step_id\":3}\n"},
      // An ORDER BY picks the rows a limit keeps: the provider returns its own order, so it gets no limit.
      {"SELECT step_id FROM steps ORDER BY step_id DESC LIMIT 1", {}, std::nullopt, "{\"step_id\":3}\n"},
      {"SELECT step_id FROM steps WHERE _file_ = 'a.json' ORDER BY step_id DESC LIMIT 2", {"_file_ = 'a.json'"},
       std::nullopt, "{\"step_id\":3}\n{\"step_id\":2}\n"},
  };
  for (const Case& c : cases) {
    // The recorded requests pile up over all cases, so only the growth since this point belongs to
    // the current statement.
    const std::size_t before = steps->requests().size();
    auto out = session->to_jsonl(c.sql);
    ASSERT_TRUE(out.has_value()) << c.sql << ": " << out.error().to_string();
    EXPECT_EQ(*out, c.rows) << c.sql;
    const auto requests = steps->requests();
    // Exactly one new request: a second scan would mean that the table was read twice for one
    // statement.
    ASSERT_EQ(requests.size(), before + 1) << c.sql;
    const ScanRequest& r = requests.back();
    auto got = rendered_filters(r);
    auto want = c.filters;
    // The order in which filters are pushed is not part of what is checked, so both sides are
    // sorted first.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.sql;
    EXPECT_EQ(r.limit, c.limit) << c.sql;
    // The request has to name its columns explicitly, even for a statement that has no filter.
    ASSERT_TRUE(r.projection.has_value()) << c.sql;
  }
  // The plan names the provider, its pushed filters and its own plan lines.
  auto plan = session->to_jsonl("EXPLAIN SELECT step_id FROM steps WHERE _file_ = 'a.json'");
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  // The plan shows a "?" where the compared value stands, so the text 'a.json' is not expected
  // here.
  EXPECT_NE(plan->find("ProviderScan: table=public.steps, provider=RecordingTable, filters=[_file_ = ?]"),
            std::string::npos)
      << *plan;
  EXPECT_NE(plan->find("ContentHydrationExec: mode=full, columns=[message_value]"), std::string::npos) << *plan;
  auto analyzed = session->to_jsonl("EXPLAIN ANALYZE SELECT step_id FROM steps");
  ASSERT_TRUE(analyzed.has_value());
  // ANALYZE has to run the statement to know this number: the steps table has four rows.
  EXPECT_NE(analyzed->find("output_rows=4"), std::string::npos) << *analyzed;
}

// A column compared by an equality the provider applies exactly is not read
// from the provider: every row holds the compared value. Rows read through
// several scans (an OR of pushed terms) still come once each.
TEST(SqlEngineRuntime, ColumnsFixedByAnExactEqualityAreNotRead) {
  auto session = *build_query_runtime({});
  auto tables = make_dataset_tables();
  auto steps = std::make_shared<RecordingTable>(tables.steps);
  ASSERT_TRUE(session->register_table("public", "steps", steps));
  // Projections hold column positions and not names, so the schema is needed to translate the
  // names listed in each case.
  const arrow::Schema& schema = *tables.steps->schema();
  struct Case {
    std::string sql;
    std::vector<std::string> unread;  // columns the statement uses yet the scan does not read
    std::string rows;
  };
  // The rows must still contain the unread columns, filled from the compared value. In the OR case
  // the b.json row matches both terms, since its step_id is 1, and yet it may appear only once.
  // Cases with an empty unread list check the rows alone.
  const std::vector<Case> cases = {
      {"SELECT _file_, step_id FROM steps WHERE _file_ = 'a.json' ORDER BY step_id", {"_file_"},
       "{\"_file_\":\"a.json\",\"step_id\":1}\n{\"_file_\":\"a.json\",\"step_id\":2}\n"
       "{\"_file_\":\"a.json\",\"step_id\":3}\n"},
      {"SELECT source, step_id FROM steps WHERE step_id = 3 AND source = 'agent'", {"step_id", "source"},
       "{\"source\":\"agent\",\"step_id\":3}\n"},
      // A text value against a number column is converted by SQLite: the column is read.
      {"SELECT step_id FROM steps WHERE step_id = '3'", {}, "{\"step_id\":3}\n"},
      {"SELECT _file_, step_id FROM steps WHERE _file_ = 'b.json' OR step_id = 1 ORDER BY _file_, step_id", {},
       "{\"_file_\":\"a.json\",\"step_id\":1}\n{\"_file_\":\"b.json\",\"step_id\":1}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const std::size_t before = steps->requests().size();
    // A failed statement turns into the text "<error>", which matches no expected rows and so
    // fails the check without reading a value that is not there.
    EXPECT_EQ(session->to_jsonl(c.sql).value_or("<error>"), c.rows);
    const auto requests = steps->requests();
    // The check asks for growth and not for exactly one request, because an OR may be answered
    // with several scans.
    ASSERT_GT(requests.size(), before);
    for (const std::string& column : c.unread) {
      const std::size_t at = *schema.field_index(column);
      ASSERT_TRUE(requests.back().projection.has_value());
      // The position of the column must not occur in the projection of the last scan.
      EXPECT_EQ(std::count(requests.back().projection->begin(), requests.back().projection->end(), at), 0) << column;
    }
  }
}

TEST(SqlEngineRuntime, MountsManySchemasIncludingMainAndTemp) {
  auto session = *build_query_runtime({});
  auto tables = make_dataset_tables();
  std::vector<std::string> names = {"main", "temp"};
  // Fills the list up to 128 names: main, temp and ds_0 to ds_125. That is more than the 125
  // databases SQLite can attach to one connection.
  for (int i = 0; names.size() < 128; ++i) names.push_back("ds_" + std::to_string(i));
  // Only main is registered as the default, so the bare names are created once and point to its
  // tables.
  for (const std::string& name : names) register_dataset(*session, name, tables, name == "main");
  std::string sql = "SELECT (SELECT count(*) FROM main.runs) + (SELECT count(*) FROM temp.steps)";
  for (int i = 0; i < 126; ++i) sql += " + (SELECT count(*) FROM ds_" + std::to_string(i) + ".tool_calls)";
  sql += " AS total";
  auto out = session->to_jsonl(sql);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  // The total is 3 runs plus 4 steps plus 126 times 3 tool calls, which makes 385. A schema that
  // resolved to the wrong table would change the sum.
  EXPECT_EQ(*out, "{\"total\":" + std::to_string(3 + 4 + 126 * 3) + "}\n");
  // Joins a view in one schema with a table in another. All schemas share the same rows and each
  // run_id is unique, so the three runs match one to one.
  auto temp_view = session->to_jsonl("SELECT count(*) AS n FROM temp.trajectories t JOIN main.runs r ON r.run_id = t.run_id");
  ASSERT_TRUE(temp_view.has_value()) << temp_view.error().to_string();
  EXPECT_EQ(*temp_view, "{\"n\":3}\n");
  auto bare = session->to_jsonl("SELECT count(*) AS n FROM runs");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(*bare, "{\"n\":3}\n");
}

TEST(SqlEngineRuntime, ProviderErrorsKeepTheirKind) {
  auto session = *build_query_runtime({});
  ASSERT_TRUE(session->register_table("public", "broken", std::make_shared<FailingTable>(false)));
  auto out = session->to_jsonl("SELECT n FROM broken");
  ASSERT_FALSE(out.has_value());
  // SQLite reports failures as integer codes, so the typed error has to travel beside it to come
  // out with its kind and message unchanged.
  EXPECT_EQ(out.error().kind(), ErrorKind::not_found);
  EXPECT_EQ(out.error().message(), "Source a.json vanished");
  // Adding context puts the new text at the front of the chain and leaves the kind alone, so
  // callers can still branch on the kind after wrapping.
  const Error wrapped = sqlengine_error_with_context(out.error(), "plan App SQL");
  EXPECT_EQ(wrapped.kind(), ErrorKind::not_found);
  EXPECT_EQ(wrapped.chain().front(), "plan App SQL");
}

TEST(SqlEngineRuntime, FunctionErrorsKeepTheirKind) {
  auto session = make_session();
  // The pattern is an unclosed group, so the failure comes from inside the function while the
  // statement runs.
  auto regex = session->to_jsonl("SELECT regexp_like(message_value, '(') FROM steps");
  ASSERT_FALSE(regex.has_value());
  EXPECT_EQ(regex.error().kind(), ErrorKind::invalid_request);
  EXPECT_NE(regex.error().message().find("invalid regular expression '('"), std::string::npos);
  auto cast = session->to_jsonl("SELECT CAST('maybe' AS BOOLEAN)");
  ASSERT_FALSE(cast.has_value());
  EXPECT_EQ(cast.error().message(), "Cannot cast string 'maybe' to value of Boolean type");
  // Describing the view shows what types survive it: trajectory_id_explicit passes through r.* and
  // stays Boolean, while step_ids, built by array_agg, is reported as Utf8 even though its
  // elements are integers.
  auto view = session->to_jsonl("DESCRIBE trajectories");
  ASSERT_TRUE(view.has_value()) << view.error().to_string();
  EXPECT_NE(view->find(R"({"column_name":"trajectory_id_explicit","data_type":"Boolean","is_nullable":"YES"})"), std::string::npos)
      << *view;
  EXPECT_NE(view->find(R"({"column_name":"step_ids","data_type":"Utf8","is_nullable":"YES"})"), std::string::npos) << *view;
}

TEST(SqlEngineRuntime, TimeoutsAndCancellationInterruptTheStatement) {
  auto session = *build_query_runtime({});
  ASSERT_TRUE(session->register_table("public", "endless", std::make_shared<FailingTable>(true)));
  ExecuteOptions options;
  options.timeout = std::chrono::milliseconds(100);
  // The sum needs all rows before it can give its first one, so the time limit has to take effect
  // inside a single long step and not between result rows.
  auto timed = session->collect("SELECT sum(n) FROM endless", options);
  ASSERT_FALSE(timed.has_value());
  EXPECT_EQ(timed.error().message(), "query timed out after 100 ms");
  EXPECT_EQ(timed.error().detail(), Detail::timed_out);

  ExecuteOptions small_batches;
  // The provider hands over 1024 rows at a time, but the stream has to cut its output to the 100
  // rows asked for.
  small_batches.batch_rows = 100;
  auto stream = session->execute("SELECT n FROM endless", small_batches);
  ASSERT_TRUE(stream.has_value());
  auto first = (*stream)->next();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->num_rows(), 100);
  (*stream)->cancel();
  // Starts as a success without a batch, so the assertion after the loop can pass only if next()
  // has really returned an error.
  Result<std::optional<arrow::RecordBatch>> item = std::optional<arrow::RecordBatch>();
  // Allows up to ten more pulls before the cancellation has to show as an error. The bound matters
  // because the table never ends.
  for (int i = 0; i < 10; ++i) {
    item = (*stream)->next();
    if (!item) break;
  }
  ASSERT_FALSE(item.has_value());
  EXPECT_EQ(item.error().message(), "query cancelled");
}

// Statements over the same tables reuse SQLite connections: each one must
// start clean whatever the one before did (its WHERE, its error, its time-out
// or cancellation, or being dropped half-read).
TEST(SqlEngineRuntime, StatementsOverTheSameTablesStartClean) {
  auto session = *build_query_runtime({});
  auto tables = make_dataset_tables();
  // The second argument asks for expression filters, which makes a WHERE left over from an earlier
  // statement visible in the next request.
  auto steps = std::make_shared<RecordingTable>(tables.steps, true);
  ASSERT_TRUE(session->register_table("public", "steps", steps));
  ASSERT_TRUE(session->register_table("public", "endless", std::make_shared<FailingTable>(true)));
  auto expression_filters = [&] {
    std::vector<std::string> out;
    // The copy needs a name: looping over steps->requests().back().expression_filters directly
    // would read from a destroyed temporary.
    const std::vector<ScanRequest> requests = steps->requests();
    for (const Expr& e : requests.back().expression_filters) out.push_back(render_expr(e));
    return out;
  };
  // The second round repeats the filtered statement right after one that failed, so state left by
  // the error would show there.
  for (int round = 0; round < 2; ++round) {
    auto filtered = session->to_jsonl("SELECT step_id FROM steps WHERE step_id > 2");
    ASSERT_TRUE(filtered.has_value()) << filtered.error().to_string();
    EXPECT_EQ(*filtered, "{\"step_id\":3}\n");
    EXPECT_EQ(expression_filters(), std::vector<std::string>{"step_id > 2"});
    // This follows a statement with step_id > 2. If that filter stuck to the connection, the count
    // would be 1 and not 4.
    auto all = session->to_jsonl("SELECT count(step_id) AS n FROM steps");
    ASSERT_TRUE(all.has_value()) << all.error().to_string();
    EXPECT_EQ(*all, "{\"n\":4}\n");
    EXPECT_TRUE(expression_filters().empty());
    // Ends the round with an error raised in the middle of a scan, which is the state the next
    // round has to recover from.
    auto failed = session->to_jsonl("SELECT regexp_like(message_value, '(') FROM steps");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), ErrorKind::invalid_request);
  }

  ExecuteOptions timeout;
  timeout.timeout = std::chrono::milliseconds(50);
  auto timed = session->collect("SELECT sum(n) FROM endless", timeout);
  ASSERT_FALSE(timed.has_value());
  EXPECT_EQ(timed.error().detail(), Detail::timed_out);
  ExecuteOptions small_batches;
  small_batches.batch_rows = 10;
  {
    // The inner block destroys the stream after the cancellation and before the next statement
    // starts.
    auto cancelled = session->execute("SELECT n FROM endless", small_batches);
    ASSERT_TRUE(cancelled.has_value());
    ASSERT_TRUE((*cancelled)->next().has_value());
    (*cancelled)->cancel();
  }
  {
    // The stream is destroyed after one batch, with neither a cancellation nor a read to the end.
    auto dropped = session->execute("SELECT n FROM endless", small_batches);
    ASSERT_TRUE(dropped.has_value());
    ASSERT_TRUE((*dropped)->next().has_value());
  }
  // The same table must now give plain rows again. An interrupt flag or an expired deadline left
  // from the statements above would turn these short queries into errors.
  for (int round = 0; round < 2; ++round) {
    auto out = session->to_jsonl("SELECT n FROM endless LIMIT 2", timeout);
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_EQ(*out, "{\"n\":1}\n{\"n\":1}\n");
  }
}

// A connection registers the functions a statement names before preparing
// it, however the name is written, including on a connection that earlier
// statements left idle; misuse reads as it does with every function in place.
TEST(SqlEngineRuntime, StatementsReachEveryFunctionTheyName) {
  auto session = *build_query_runtime({});
  // The names come quoted in capitals, in mixed case and as a string literal: 'st_area' in quotes
  // has to stay text while the call beside it runs. The polygon is 2 wide and 1 high, so its area
  // is 2.0. A wrong argument count and an unknown name must give SQLite's usual messages.
  const struct {
    std::string sql;
    std::string answer;  // JSON lines, or "error: " and the message's start
  } cases[] = {
      {"SELECT 1 AS x", "{\"x\":1}\n"},
      {"SELECT \"STARTS_WITH\"('abc', 'a') AS x", "{\"x\":true}\n"},
      {"SELECT Split_Part('a,b', ',', 2) AS x, ends_with('ab', 'b') AS y", "{\"x\":\"b\",\"y\":true}\n"},
      {"SELECT regexp_like('a') AS x", "error: wrong number of arguments to function regexp_like()"},
      {"SELECT regexp_like('abc', 'B', 'i') AS x", "{\"x\":true}\n"},
      {"SELECT nosuchfn(1) AS x", "error: no such function: nosuchfn"},
      {"SELECT 'st_area' AS x, st_area('POLYGON((0 0,2 0,2 1,0 1,0 0))') AS a", "{\"x\":\"st_area\",\"a\":2.0}\n"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      // A new session has run nothing before, so the functions must come from this one statement,
      // while the shared session also carries what earlier cases left behind. Both have to give
      // the same answer.
      auto fresh = *build_query_runtime({});
      for (const auto& runner : {session, fresh}) {
        auto out = runner->to_jsonl(c.sql);
        const std::string got = out ? *out : "error: " + out.error().to_string();
        if (c.answer.starts_with("error: ")) {
          // The prefix "error: " is 7 characters long; the rest is searched for anywhere in the
          // output, because the full error text may have more around it.
          EXPECT_NE(got.find(c.answer.substr(7)), std::string::npos) << c.sql << " gave " << got;
        } else {
          EXPECT_EQ(got, c.answer) << c.sql;
        }
      }
    }
  }
}

// Registering tables and views never changes a catalog state someone
// holds.
TEST(SqlEngineRuntime, CatalogStatesHandedOutNeverChange) {
  auto session = *build_query_runtime({});
  auto tables = make_dataset_tables();
  ASSERT_TRUE(session->create_schema("ds", false));
  ASSERT_TRUE(session->register_table("ds", "steps", tables.steps));
  // Takes the state while it has one schema of its own, one table and no view, and keeps it over
  // the changes that follow.
  const CatalogStatePtr held = session->catalog();
  ASSERT_TRUE(session->register_table("ds", "runs", tables.runs));
  ASSERT_TRUE(session->create_schema("other", false));
  ASSERT_TRUE(session->create_deferred_view("ds", "recent", "SELECT * FROM ds.steps"));
  // What was handed out stays as it was; the session sees every change.
  EXPECT_EQ(held->tables.size(), 1u);
  // The schema was created after the state was taken, so it must not appear in it.
  EXPECT_FALSE(held->schemas.count("other"));
  EXPECT_TRUE(held->views.empty());
  const CatalogStatePtr now = session->catalog();
  // Compares pointers: a change installs a new state object, which lets a reader use the one it
  // holds without locking against later registrations.
  EXPECT_NE(now, held);
  EXPECT_EQ(now->tables.size(), 2u);
  EXPECT_TRUE(now->schemas.count("other"));
  EXPECT_EQ(now->views.size(), 1u);
  // The new view is also usable in a query and not just listed; it reads all four steps.
  auto out = session->to_jsonl("SELECT COUNT(*) AS n FROM ds.recent");
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(*out, "{\"n\":4}\n");
}

// A session plans a text once and keeps it compiled, for the catalog it
// planned against only: a view created or replaced later, a stream of the
// same text still running, one dropped half-read, and a refused text all
// answer as a fresh session would.
TEST(SqlEngineRuntime, RepeatedTextsFollowTheCatalogAndRunningStreams) {
  auto session = *build_query_runtime({});
  auto tables = make_dataset_tables();
  ASSERT_TRUE(session->register_table("public", "steps", tables.steps));
  // Folds the result or the error into one string, so that success and failure can be compared in
  // the same way.
  auto rows = [&](const std::string& sql) -> std::string {
    auto out = session->to_jsonl(sql);
    return out ? *out : "error: " + out.error().message();
  };
  const std::string view_sql = "SELECT step_id FROM recent ORDER BY step_id";
  // Run first while the view does not exist. The failure must not be remembered for this text,
  // because the same text has to succeed once the view is created.
  EXPECT_NE(rows(view_sql).find("not found"), std::string::npos) << rows(view_sql);
  // Each definition gives different rows for the same query text, so an answer from an outdated
  // plan is noticed. In the second one, step_id < 2 matches step 1 of both files, which gives two
  // rows.
  const struct {
    std::string ddl;
    std::string rows;
  } views[] = {
      {"CREATE VIEW recent AS SELECT * FROM steps WHERE step_id > 1", "{\"step_id\":2}\n{\"step_id\":3}\n"},
      {"CREATE OR REPLACE VIEW recent AS SELECT * FROM steps WHERE step_id < 2", "{\"step_id\":1}\n{\"step_id\":1}\n"},
      {"CREATE OR REPLACE VIEW recent AS SELECT step_id FROM steps WHERE source = 'agent'",
       "{\"step_id\":2}\n{\"step_id\":3}\n"},
  };
  for (const auto& v : views) {
    ASSERT_TRUE(session->execute_ddl(v.ddl)) << v.ddl;
    // The first round follows a catalog change and must plan again; the second repeats the text
    // with the catalog unchanged, where a kept plan may be used.
    for (int round = 0; round < 2; ++round) EXPECT_EQ(rows(view_sql), v.rows) << v.ddl;
  }

  const std::string all_sql = "SELECT step_id FROM steps ORDER BY step_id";
  const std::string all = "{\"step_id\":1}\n{\"step_id\":1}\n{\"step_id\":2}\n{\"step_id\":3}\n";
  ExecuteOptions one_row;
  // With one row per batch, the stream is still open after the first pull and has three of its
  // four rows to come.
  one_row.batch_rows = 1;
  // Appends what is left of a stream to out until next() returns an empty optional. It returns
  // void because the ASSERT macro inside needs that.
  auto read_rest = [](QueryStream& stream, std::string& out) {
    while (true) {
      auto batch = stream.next();
      ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
      if (!*batch) return;
      append_json_lines(**batch, out);
    }
  };
  {
    auto running = session->execute(all_sql, one_row);
    ASSERT_TRUE(running.has_value()) << running.error().to_string();
    auto first = (*running)->next();
    ASSERT_TRUE(first.has_value() && first->has_value());
    std::string seen;
    append_json_lines(**first, seen);
    // The same text while the first stream is open, then the first one on.
    EXPECT_EQ(rows(all_sql), all);
    // The first row was read before the other statement ran and the remaining three come after it.
    // If both shared one compiled statement, rows would be lost or repeated here.
    read_rest(**running, seen);
    EXPECT_EQ(seen, all);
  }
  {
    // Leaves the stream half-read and destroys it at the end of the block, so the next run of this
    // text has to begin at the first row again.
    auto dropped = session->execute(all_sql, one_row);
    ASSERT_TRUE(dropped.has_value());
    ASSERT_TRUE((*dropped)->next().has_value());
  }
  EXPECT_EQ(rows(all_sql), all);

  // Asked twice because a refused text must be refused again, and not be taken as accepted once it
  // has been seen.
  for (int round = 0; round < 2; ++round) {
    auto refused = session->to_jsonl("DELETE FROM steps");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ErrorKind::invalid_request);
  }
}

// A statement that only counts a table's rows is answered from one scan
// reading no column; every other shape (a view with its filter, grouping,
// DISTINCT, LIMIT) keeps the full engine, and all agree with counting a
// column no row leaves null.
TEST(SqlEngineRuntime, RowCountsReadNoColumnAndAgreeWithOtherShapes) {
  auto session = *build_query_runtime({});
  auto tables = make_dataset_tables();
  auto steps = std::make_shared<RecordingTable>(tables.steps);
  ASSERT_TRUE(session->register_table("public", "steps", steps));
  ASSERT_TRUE(session->execute_ddl("CREATE VIEW user_steps AS SELECT * FROM steps WHERE source = 'user'"));
  // The fixture has four steps. Taking the number from the table keeps the unfiltered counts right
  // if rows are added, while the filtered ones expect 2 as a literal.
  const std::int64_t all = tables.steps->num_rows();
  // A column without an alias is named after its expression as written, "count(*)". LIMIT 0 gives
  // no line at all, which differs from a line with a count of 0. Doubled braces are how fmt writes
  // a literal brace, and {0} puts the same number in twice.
  const struct {
    std::string sql;
    std::string rows;
  } cases[] = {
      {"SELECT count(*) FROM steps", fmt::format("{{\"count(*)\":{}}}\n", all)},
      {"SELECT COUNT(*) AS n, count(*) FROM public.steps s", fmt::format("{{\"n\":{0},\"count(*)\":{0}}}\n", all)},
      {"SELECT count(step_id) AS n FROM steps", fmt::format("{{\"n\":{}}}\n", all)},
      {"SELECT count(*) AS n FROM user_steps", "{\"n\":2}\n"},
      {"SELECT count(*) AS n FROM steps WHERE source = 'user'", "{\"n\":2}\n"},
      {"SELECT count(*) AS n FROM steps LIMIT 0", ""},
      {"SELECT count(*) AS n FROM steps GROUP BY source HAVING source = 'user'", "{\"n\":2}\n"},
      {"SELECT DISTINCT count(*) AS n FROM steps", fmt::format("{{\"n\":{}}}\n", all)},
  };
  for (const auto& c : cases) {
    auto out = session->to_jsonl(c.sql);
    ASSERT_TRUE(out.has_value()) << c.sql << ": " << out.error().to_string();
    EXPECT_EQ(*out, c.rows) << c.sql;
  }
  // Counted anew, since the cases above have already added requests.
  const auto before = steps->requests().size();
  ASSERT_TRUE(session->to_jsonl("SELECT count(*) FROM steps"));
  const auto requests = steps->requests();
  ASSERT_EQ(requests.size(), before + 1);
  EXPECT_TRUE(requests.back().filters.empty());
  // The projection is present and empty, which asks for no columns; an unset optional would not be
  // equal to it.
  EXPECT_EQ(requests.back().projection, std::optional<std::vector<std::size_t>>(std::vector<std::size_t>{}));

  // Counting a table that never ends still stops at the time limit.
  ASSERT_TRUE(session->register_table("public", "endless", std::make_shared<FailingTable>(true)));
  ExecuteOptions options;
  options.timeout = std::chrono::milliseconds(100);
  // The fast path for counts does not run through the same engine, so it has to check the time
  // limit itself while pulling batches.
  auto timed = session->collect("SELECT count(*) FROM endless", options);
  ASSERT_FALSE(timed.has_value());
  EXPECT_EQ(timed.error().message(), "query timed out after 100 ms");
  EXPECT_EQ(timed.error().detail(), Detail::timed_out);
  // A failing scan keeps its error kind.
  ASSERT_TRUE(session->register_table("public", "failing", std::make_shared<FailingTable>(false)));
  // The same holds for errors: the kind returned by the scan must come through the counting path
  // as well.
  auto failed = session->collect("SELECT count(*) FROM failing");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::not_found);
}

// A view recorded without planning reads as a planned one does; one that
// cannot plan is refused when created with the check and fails the
// statement that uses it when deferred.
TEST(SqlEngineRuntime, DeferredViewsPlanWhenUsed) {
  auto session = *build_query_runtime({});
  auto tables = make_dataset_tables();
  ASSERT_TRUE(session->register_table("public", "steps", tables.steps));
  ASSERT_TRUE(session->execute_ddl("CREATE VIEW checked AS SELECT step_id FROM steps WHERE source = 'user'"));
  // Same SELECT as the view above, but recorded without being planned, so that the two can be
  // compared.
  ASSERT_TRUE(session->execute_ddl("CREATE VIEW deferred AS SELECT step_id FROM steps WHERE source = 'user'",
                                   Session::ViewCheck::deferred));
  auto checked = session->to_jsonl("SELECT step_id FROM checked ORDER BY step_id");
  ASSERT_TRUE(checked.has_value()) << checked.error().to_string();
  auto deferred = session->to_jsonl("SELECT step_id FROM deferred ORDER BY step_id");
  ASSERT_TRUE(deferred.has_value()) << deferred.error().to_string();
  EXPECT_EQ(*deferred, *checked);
  // Makes sure the comparison above was not between two empty results, which would prove nothing.
  EXPECT_FALSE(checked->empty());

  const std::string broken = "CREATE VIEW broken AS SELECT no_such_column FROM steps";
  // The refused statement must leave no entry behind: the next line uses the same name again and
  // has to succeed.
  EXPECT_FALSE(session->execute_ddl(broken).has_value());
  ASSERT_TRUE(session->execute_ddl(broken, Session::ViewCheck::deferred));
  // The unknown column is reported here, when the view is first read.
  EXPECT_FALSE(session->to_jsonl("SELECT * FROM broken").has_value());
}

// A view recorded as unparsed text reads, describes, lists and nests as a
// created one does; its parse error fails only the statements that read it,
// and its name is taken like any other.
TEST(SqlEngineRuntime, UnparsedViewsParseWhenRead) {
  auto session = *build_query_runtime({});
  auto tables = make_dataset_tables();
  ASSERT_TRUE(session->register_table("public", "steps", tables.steps));
  ASSERT_TRUE(session->execute_ddl("CREATE VIEW parsed AS SELECT step_id FROM steps WHERE source = 'user'"));
  ASSERT_TRUE(session->create_deferred_view("public", "unparsed", "SELECT step_id FROM steps WHERE source = 'user'"));
  // Reads another unparsed view, so parsing one view has to lead on to parsing the one inside it.
  ASSERT_TRUE(session->create_deferred_view("public", "nested", "SELECT COUNT(*) AS n FROM unparsed"));
  // The text ends after WHERE and cannot be parsed, yet recording it succeeds because nothing
  // looks at it yet.
  ASSERT_TRUE(session->create_deferred_view("public", "broken", "SELECT step_id FROM steps WHERE"));

  auto rows = [&](const std::string& sql) -> std::string {
    auto out = session->to_jsonl(sql);
    return out ? *out : "error: " + out.error().to_string();
  };
  EXPECT_EQ(rows("SELECT step_id FROM unparsed ORDER BY step_id"), rows("SELECT step_id FROM parsed ORDER BY step_id"));
  // Describing needs the column types, so the text has to be parsed and planned for this as well.
  EXPECT_EQ(rows("DESCRIBE unparsed"), rows("DESCRIBE parsed"));
  EXPECT_EQ(rows("SELECT n FROM nested"), "{\"n\":2}\n");
  // The listing has to work although public also holds a view that cannot be parsed.
  EXPECT_NE(rows("SELECT table_name FROM information_schema.tables WHERE table_name = 'unparsed'").find("unparsed"),
            std::string::npos);
  // Read twice, since the second attempt must give the same error, with the view's full name in
  // it, and not a stale or empty result.
  for (int round = 0; round < 2; ++round) {
    const std::string broken = rows("SELECT * FROM broken");
    EXPECT_NE(broken.find("parse view 'public.broken'"), std::string::npos) << broken;
  }
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM steps"), "{\"n\":4}\n");

  // Tables, parsed views and unparsed views share one set of names within a schema, so each of the
  // three is a conflict.
  for (const char* name : {"steps", "parsed", "unparsed"}) {
    auto taken = session->create_deferred_view("public", name, "SELECT 1");
    ASSERT_FALSE(taken) << name;
    EXPECT_EQ(taken.error().kind(), ErrorKind::conflict) << name;
  }
  // An unknown schema is a different failure from a name already taken, and it is not created on
  // the fly.
  auto no_schema = session->create_deferred_view("nowhere", "v", "SELECT 1");
  ASSERT_FALSE(no_schema);
  EXPECT_EQ(no_schema.error().kind(), ErrorKind::not_found);
}

TEST(SqlEngineRuntime, StreamsBatchesOfTheRequestedSize) {
  auto session = make_session();
  ExecuteOptions three_rows;
  three_rows.batch_rows = 3;
  auto stream = session->execute("SELECT step_id FROM steps ORDER BY _file_, step_id", three_rows);
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ((*stream)->column_names(), std::vector<std::string>{"step_id"});
  std::vector<std::int64_t> sizes;
  while (true) {
    auto b = (*stream)->next();
    ASSERT_TRUE(b.has_value());
    if (!*b) break;
    sizes.push_back((*b)->num_rows());
  }
  // Four rows in batches of three give one full batch and one with the single row left over.
  EXPECT_EQ(sizes, (std::vector<std::int64_t>{3, 1}));
  // Later batches keep the column types of the first where the values allow.
  auto mixed = session->execute("VALUES (1), (2), (2.5), (NULL)", three_rows);
  ASSERT_TRUE(mixed.has_value());
  // The first batch holds 1, 2 and 2.5 and becomes Float64. The second holds just a NULL, which
  // says nothing about a type, so it takes over Float64 from the first.
  std::vector<std::string> types;
  while (true) {
    auto b = (*mixed)->next();
    ASSERT_TRUE(b.has_value());
    if (!*b) break;
    types.push_back((*b)->schema()->fields[0].type.to_string());
  }
  EXPECT_EQ(types, (std::vector<std::string>{"Float64", "Float64"}));
  // Statements run concurrently on one session.
  std::vector<std::thread> threads;
  // The threads count their successes and leave the check to the main thread, which makes it after
  // joining them. The counter is atomic because they increment it at the same time.
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto out = session->to_jsonl("SELECT count(*) AS n FROM trajectories");
      if (out && *out == "{\"n\":3}\n") ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
}

TEST(SqlEngineRuntime, MemoryLimitStopsLargeAggregates) {
  QueryRuntimeOptions small;
  // Far below what the query needs: 100000 integers of 8 bytes are 800000 bytes before any
  // overhead.
  small.memory_limit_bytes = 4096;
  auto session = *build_query_runtime(small);
  ASSERT_TRUE(session->register_table("public", "endless", std::make_shared<FailingTable>(true)));
  // The inner LIMIT keeps the input finite, so if the memory limit did not take effect the test
  // would fail and not run forever.
  auto out = session->collect("SELECT array_agg(n) FROM (SELECT n FROM endless LIMIT 100000)");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), ErrorKind::resource_exhausted);
  EXPECT_NE(out.error().message().find("query memory limit of 4096 bytes"), std::string::npos);
  // A failed statement has to give back all it had reserved. Anything left here would reduce what
  // later statements on the session can use.
  EXPECT_EQ(session->memory_pool().used(), 0u);
}

TEST(SqlEngineRuntime, ReadsTheMemoryLimitFromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    std::optional<std::uint64_t> bytes;
    std::string error;
  };
  // Unset, empty and blank values all give the default of 2 GiB. Units are case-sensitive and must
  // follow the number directly: 512MiB is 512 times 1048576, or 536870912, while "512 MiB" and
  // "1kib" are refused. 17179869184GiB is 2^34 times 2^30, or 2^64, one more than 64 bits can
  // hold, so the multiplication has to be checked for overflow.
  const std::vector<Case> cases = {
      {nullptr, 2147483648ull, ""},
      {"", 2147483648ull, ""},
      {"   ", 2147483648ull, ""},
      {"512MiB", 536870912ull, ""},
      {"16GiB", 17179869184ull, ""},
      {"1024", 1024ull, ""},
      {"512 MiB", std::nullopt,
       "APP_QUERY_MEMORY_LIMIT=512 MiB is invalid: invalid byte size '512 MiB'; use an integer or KiB, MiB, GiB"},
      {"1kib", std::nullopt, "APP_QUERY_MEMORY_LIMIT=1kib is invalid: invalid byte size '1kib'; use an integer or KiB, MiB, GiB"},
      {"0GiB", std::nullopt, "APP_QUERY_MEMORY_LIMIT=0GiB is invalid: byte size must be greater than zero and fit in usize"},
      {"17179869184GiB", std::nullopt,
       "APP_QUERY_MEMORY_LIMIT=17179869184GiB is invalid: byte size must be greater than zero and fit in usize"},
  };
  for (const Case& c : cases) {
    // The variable belongs to the whole process, so each case sets or clears it explicitly and
    // does not inherit the value of the case before. The last argument, 1, overwrites an existing
    // value.
    if (c.value) setenv("APP_QUERY_MEMORY_LIMIT", c.value, 1);
    else unsetenv("APP_QUERY_MEMORY_LIMIT");
    auto options = query_memory_limit_from_env("APP_QUERY_MEMORY_LIMIT");
    if (c.bytes) {
      ASSERT_TRUE(options.has_value()) << (c.value ? c.value : "unset");
      EXPECT_EQ(options->memory_limit_bytes, c.bytes);
      // Reading the memory limit must not choose a spill directory as a side effect.
      EXPECT_FALSE(options->spill_path.has_value());
    } else {
      ASSERT_FALSE(options.has_value()) << c.value;
      EXPECT_EQ(options.error().message(), c.error);
    }
  }
  // Clears the variable, so tests that run later in this process do not see the last case.
  unsetenv("APP_QUERY_MEMORY_LIMIT");

  QueryRuntimeOptions zero_memory;
  // Zero is refused, which is different from leaving the option unset: an unset limit is valid and
  // is what the other tests use.
  zero_memory.memory_limit_bytes = 0;
  EXPECT_EQ(build_query_runtime(zero_memory).error().message(), "query memory_limit_bytes must be greater than zero");
  QueryRuntimeOptions zero_spill;
  zero_spill.max_spill_bytes = 0;
  EXPECT_EQ(build_query_runtime(zero_spill).error().message(), "query max_spill_bytes must be greater than zero");
  // A regular file that exists, so the check has to tell a file from a directory and cannot stop
  // at asking whether the path exists.
  const std::string file = std::string(CORVANE_SOURCE_DIR) + "/CMakeLists.txt";
  QueryRuntimeOptions file_spill;
  file_spill.spill_path = file;
  EXPECT_EQ(build_query_runtime(file_spill).error().message(), "query spill_path is not a directory: " + file);
}

TEST(SqlEngineRuntime, ValidatesDatasetAliases) {
  // Surrounding spaces are dropped and letters are lowered before the result is returned, so
  // callers have to use the returned name and not their input.
  EXPECT_EQ(*validate_dataset_sql_alias("  Prod_1 "), "prod_1");
  EXPECT_EQ(*validate_dataset_sql_alias("_x"), "_x");
  // A leading digit, a hyphen, a letter outside ASCII given as two UTF-8 bytes, and an empty name
  // each break the pattern in a different way.
  for (const char* bad : {"1abc", "a-b", "\xC3\xA4", ""}) {
    auto r = validate_dataset_sql_alias(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), fmt::format("Dataset SQL alias '{}' must match [A-Za-z_][A-Za-z0-9_]*", bad));
  }
  // The reserved names are compared after lowering, so PUBLIC is caught too, and the message shows
  // the lowered form.
  EXPECT_EQ(validate_dataset_sql_alias("PUBLIC").error().message(), "Dataset SQL alias 'public' is reserved");
  EXPECT_EQ(validate_dataset_sql_alias("Information_Schema").error().message(),
            "Dataset SQL alias 'information_schema' is reserved");
}

}  // namespace
}  // namespace corvane::sql
