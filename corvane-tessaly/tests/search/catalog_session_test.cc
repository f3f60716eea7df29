// The SQL session over a catalog snapshot, end to end on real stores: names
// and schemas, the `sources` table and `trajectories` view, content
// hydration, the Preview refusal, events and the normalised fallback, and
// the read-only guarantees.
#include <gtest/gtest.h>

#include "corvane-tessaly/tests/search/search_fixtures.h"

namespace corvane::tessaly {
namespace catalog_session_tests {

using namespace search_testing;

// Publishes small stores into a temporary directory, mounts them as named schemas and compares the
// JSON Lines text of SQL statements with exact expected output. The fixture tests share three
// documents with 4, 2 and 3 steps and one tool call each, so their counts come from those numbers.
// SetUp must publish before a test calls mount, because the session reads the store that is
// already on disk. The plain tests at the end build their own directories for event stores,
// several sources under one dataset, and an empty dataset. A failing statement comes back from
// jsonl as text starting with "error: ", so refusals are checked as strings too.
class CatalogSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store goes one level below the temporary directory, which leaves room for a sibling
    // dataset or an outside path that is not part of the mount.
    root_ = (dir_.path() / "logs").string();
    // The third document carries a 70,000 byte tool result, long enough to tell whole content from
    // a preview of at most 256 bytes.
    std::vector<StorylineDocument> docs = {storyline_testing::make_document("doc-a", 4),
                                           storyline_testing::make_document("doc-b", 2),
                                           storyline_testing::make_document("doc-big", 3, 70'000)};
    publish_storyline(root_, std::move(docs));
  }
  TempDir dir_;
  std::string root_;
};

TEST_F(CatalogSessionTest, SchemasBareNamesSourcesAndView) {
  // The second argument names the default schema. With it, `runs` and `logs.runs` reach the same
  // table.
  Mounted m = mount({{"logs", root_}}, "logs");
  ASSERT_TRUE(m.engine.session);
  EXPECT_EQ(jsonl(m, "SELECT COUNT(*) AS n FROM logs.runs"), "{\"n\":3}\n");
  EXPECT_EQ(jsonl(m, "SELECT COUNT(*) AS n FROM runs"), "{\"n\":3}\n");
  // Steps add up over the documents: 4 + 2 + 3 = 9.
  EXPECT_EQ(jsonl(m, "SELECT COUNT(*) AS n FROM logs.steps"), "{\"n\":9}\n");
  EXPECT_EQ(jsonl(m, "SELECT COUNT(*) AS n FROM tool_calls"), "{\"n\":3}\n");
  // The mounted directory is itself the store, so its path relative to the mount is a single dot.
  EXPECT_EQ(jsonl(m, "SELECT _file_, kind, status FROM sources"), "{\"_file_\":\".\",\"kind\":\"store\",\"status\":\"ready\"}\n");
  // The rows are built once, for the first statement that reads them;
  // filters the table answers itself see the same rows.
  EXPECT_EQ(jsonl(m, "SELECT _file_ FROM logs.sources WHERE status = 'ready' AND error IS NULL"),
            "{\"_file_\":\".\"}\n");
  EXPECT_EQ(jsonl(m, "SELECT COUNT(*) AS n FROM logs.sources WHERE status = 'failed'"), "{\"n\":0}\n");
  // The view gives one row per document and gathers its steps into a list. Step ids start at 0, so
  // doc-a with 4 steps shows [0,1,2,3]. ORDER BY is needed for a fixed text to compare with.
  EXPECT_EQ(jsonl(m, "SELECT document_id, step_count, step_ids, tool_call_count FROM trajectories ORDER BY document_id"),
            "{\"document_id\":\"doc-a\",\"step_count\":4,\"step_ids\":[0,1,2,3],\"tool_call_count\":1}\n"
            "{\"document_id\":\"doc-b\",\"step_count\":2,\"step_ids\":[0,1],\"tool_call_count\":1}\n"
            "{\"document_id\":\"doc-big\",\"step_count\":3,\"step_ids\":[0,1,2],\"tool_call_count\":1}\n");
  // No events were written for this store, yet the table exists and counts zero instead of raising
  // an error.
  EXPECT_EQ(jsonl(m, "SELECT COUNT(*) AS n FROM logs.events"), "{\"n\":0}\n");
}

TEST_F(CatalogSessionTest, WithoutDefaultOnlyQualifiedNamesResolve) {
  // Without the second argument there is no default schema, so a bare name must fail even though a
  // single dataset is mounted and the name would be unambiguous.
  Mounted m = mount({{"logs", root_}});
  ASSERT_TRUE(m.engine.session);
  EXPECT_EQ(jsonl(m, "SELECT COUNT(*) AS n FROM logs.trajectories"), "{\"n\":3}\n");
  EXPECT_NE(jsonl(m, "SELECT * FROM runs").find("error: "), std::string::npos);
  EXPECT_NE(jsonl(m, "SELECT * FROM trajectories").find("error: "), std::string::npos);
}

TEST_F(CatalogSessionTest, FileFilterSkipsOtherSources) {
  Mounted m = mount({{"logs", root_}}, "logs");
  ASSERT_TRUE(m.engine.session);
  // A `_file_` value that matches no source yields zero rows, not an error. The next query proves
  // that the filter keeps the source whose path does match.
  EXPECT_EQ(jsonl(m, "SELECT COUNT(*) AS n FROM runs WHERE _file_ = 'elsewhere'"), "{\"n\":0}\n");
  EXPECT_EQ(jsonl(m, "SELECT COUNT(*) AS n FROM runs WHERE _file_ = '.'"), "{\"n\":3}\n");
}

// Predicates whose literal does not match the column's type stay with the
// engine instead of failing in the table scan.
TEST_F(CatalogSessionTest, MixedTypePredicatesAnswer) {
  // Counts follow from step ids starting at 0 in each document. Step 1 exists in all three, so the
  // quoted '1' finds 3 rows. The range from 1 up to but not including 3 finds 2 + 1 + 2 = 5. The
  // prefix 'doc-b%' takes in doc-big as well, giving 2 + 3 = 5. A literal that cannot equal a
  // value of the column, such as 1.5 or a number against document_id, gives 0 and no error.
  Mounted m = mount({{"logs", root_}}, "logs");
  ASSERT_TRUE(m.engine.session);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT COUNT(*) AS n FROM steps WHERE step_id = '1'", "{\"n\":3}\n"},
      {"SELECT COUNT(*) AS n FROM steps WHERE step_id = 1.5", "{\"n\":0}\n"},
      {"SELECT COUNT(*) AS n FROM steps WHERE step_id >= 1 AND step_id < 3", "{\"n\":5}\n"},
      {"SELECT COUNT(*) AS n FROM steps WHERE document_id = 5", "{\"n\":0}\n"},
      {"SELECT COUNT(*) AS n FROM steps WHERE document_id IN ('doc-a', 'doc-b')", "{\"n\":6}\n"},
      {"SELECT COUNT(*) AS n FROM steps WHERE document_id LIKE 'doc-b%'", "{\"n\":5}\n"},
      {"SELECT COUNT(*) AS n FROM steps WHERE timestamp IS NULL OR timestamp > '2000-01-01'", "{\"n\":9}\n"},
      {"SELECT COUNT(*) AS n FROM runs WHERE trajectory_id_explicit = 1 OR trajectory_id_explicit = 0", "{\"n\":3}\n"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(jsonl(m, sql), expected) << sql;
}

TEST_F(CatalogSessionTest, FullModeHydratesWholeContent) {
  Mounted m = mount({{"logs", root_}}, "logs");
  ASSERT_TRUE(m.engine.session);
  // The result is stored as its JSON text: a string of 70,000 bytes in quotes.
  EXPECT_EQ(jsonl(m, "SELECT length(result) AS n FROM tool_calls WHERE document_id = 'doc-big'"), "{\"n\":70002}\n");
  // A content predicate is evaluated on the hydrated text.
  EXPECT_EQ(jsonl(m, "SELECT COUNT(*) AS n FROM tool_calls WHERE result LIKE '\"ooo%' AND length(result) > 65536"),
            "{\"n\":1}\n");
  // The plan text shows which content mode the query runs in, something that a count alone would
  // not reveal.
  const std::string plan = jsonl(m, "EXPLAIN SELECT result FROM tool_calls WHERE step_id = 1");
  EXPECT_NE(plan.find("ContentHydrationExec: mode=full"), std::string::npos) << plan;
}

TEST_F(CatalogSessionTest, PreviewModeShowsPreviewsAndRefusesContentPredicates) {
  // Same store as in full mode, so any difference in the answers comes from the read mode alone.
  Mounted m = mount({{"logs", root_}}, "logs", ContentReadMode::preview);
  ASSERT_TRUE(m.engine.session);
  const std::string out =
      jsonl(m, "SELECT length(result) > 0 AND length(result) <= 256 AS short FROM tool_calls WHERE document_id = 'doc-big'");
  EXPECT_EQ(out, "{\"short\":true}\n");
  // Comparing a preview with a literal could give a wrong answer for long content, so the
  // statement must fail with this message and not return a count.
  const std::string refused = jsonl(m, "SELECT COUNT(*) AS n FROM tool_calls WHERE result = 'x'");
  EXPECT_NE(refused.find("content predicates require full Storyline content mode"), std::string::npos) << refused;
  const std::string plan = jsonl(m, "EXPLAIN SELECT result FROM tool_calls");
  EXPECT_NE(plan.find("ContentHydrationExec: mode=preview"), std::string::npos) << plan;
}

TEST_F(CatalogSessionTest, TwoDatasetsAsSchemas) {
  const std::string other = (dir_.path() / "other").string();
  publish_storyline(other, {storyline_testing::make_document("x-1", 2)});
  // The default schema is listed second on purpose: bare `runs` must follow the name "a" with its
  // 3 runs, not the first mount, which has 1.
  Mounted m = mount({{"b", other}, {"a", root_}}, "a");
  ASSERT_TRUE(m.engine.session);
  EXPECT_EQ(jsonl(m, "SELECT (SELECT COUNT(*) FROM a.runs) AS a, (SELECT COUNT(*) FROM b.runs) AS b, "
                     "(SELECT COUNT(*) FROM runs) AS bare"),
            "{\"a\":3,\"b\":1,\"bare\":3}\n");
}

// Whatever the SQL text, nothing is written, attached, loaded or read from
// outside the mounted Datasets.
TEST_F(CatalogSessionTest, StatementsThatWouldEscapeAreRefused) {
  Mounted m = mount({{"logs", root_}}, "logs");
  ASSERT_TRUE(m.engine.session);
  // This path lies in the temporary directory but outside the mounted store, so a statement that
  // did write there would leave a file for the check after the loop to find.
  const std::string outside = (dir_.path() / "outside.db").string();
  const std::vector<std::string> statements = {
      "INSERT INTO runs (document_id) VALUES ('x')",
      "DELETE FROM runs",
      "CREATE TABLE t (a INT)",
      "DROP TABLE runs",
      "ATTACH DATABASE '" + outside + "' AS x",
      "SELECT load_extension('/tmp/evil.so')",
      "SELECT readfile('/etc/passwd')",
      "SELECT * FROM pragma_table_info('runs')",
      "PRAGMA writable_schema = 1",
      "SELECT 1; SELECT 2",
      "VACUUM INTO '" + outside + "'",
      "COPY runs TO '" + outside + "'",
  };
  for (const std::string& sql : statements) {
    const std::string out = jsonl(m, sql);
    EXPECT_TRUE(out.starts_with("error: ")) << sql << " -> " << out;
  }
  // An error text alone does not prove that nothing happened, so the disk is checked, and then the
  // row count shows that the session still works with its data intact.
  EXPECT_FALSE(std::filesystem::exists(outside));
  EXPECT_EQ(jsonl(m, "SELECT COUNT(*) AS n FROM runs"), "{\"n\":3}\n");
}

TEST(CatalogSessionEvents, EventsTableAndNormalisedFallback) {
  TempDir dir;
  const std::string dataset = (dir.path() / "ingest").string();
  // Session s-1 has 4 events and s-2 has 2. Pushing both into one vector puts them in a single
  // store, so the queries have to separate the sessions themselves.
  std::vector<EventRecord> events = session_events("s-1", 4);
  for (auto& e : session_events("s-2", 2)) events.push_back(e);
  write_event_store(dataset + "/events.lance", events);
  Mounted m = mount({{"ingest", dataset}}, "ingest");
  ASSERT_TRUE(m.engine.session);
  EXPECT_EQ(jsonl(m, "SELECT COUNT(*) AS n FROM events"), "{\"n\":6}\n");
  EXPECT_EQ(jsonl(m, "SELECT COUNT(*) AS n FROM events WHERE session_id = 's-2'"), "{\"n\":2}\n");
  // No runs table was written. The rows are derived from the events, one run per session.
  EXPECT_EQ(jsonl(m, "SELECT session_id FROM runs ORDER BY session_id"),
            "{\"session_id\":\"s-1\"}\n{\"session_id\":\"s-2\"}\n");
  EXPECT_EQ(jsonl(m, "SELECT COUNT(*) AS n FROM runs WHERE session_id = 's-1'"), "{\"n\":1}\n");
  // One step per LLM call.
  EXPECT_EQ(jsonl(m, "SELECT session_id, COUNT(*) AS n FROM steps GROUP BY session_id ORDER BY 1"),
            "{\"session_id\":\"s-1\",\"n\":2}\n{\"session_id\":\"s-2\",\"n\":1}\n");
  // A Lance JSON cell comes out as a JSON string holding its JSON text.
  EXPECT_EQ(jsonl(m, "SELECT extra FROM steps WHERE session_id = 's-2'"),
            "{\"extra\":\"{\\\"call_id\\\":\\\"c0\\\",\\\"request_messages\\\":null,\\\"seq\\\":1}\"}\n");
  EXPECT_EQ(jsonl(m, "SELECT kind, instr(payload_json, 'event 1 of s-2') > 0 AS found FROM events WHERE seq = 1 AND "
                     "session_id = 's-2'"),
            "{\"kind\":\"llm.response\",\"found\":true}\n");
}

TEST(CatalogSessionEvents, FallbackLimitsAskForAProjection) {
  TempDir dir;
  const std::string dataset = (dir.path() / "ingest").string();
  write_event_store(dataset + "/events.lance", session_events("s-1", 20));
  std::vector<DatasetMount> mounts = {*dataset_mount_new("ingest", dataset)};
  CatalogSnapshotOptions options = default_catalog_snapshot_options();
  // The limit of 5 is far below the 20 events written, so the fallback has to refuse.
  options.max_event_fallback_rows = 5;
  // Building the snapshot and opening the session must still succeed. The limit takes effect when
  // a statement needs the derived tables, which is why the error is expected from the `steps`
  // query.
  auto snapshot = build_catalog_snapshot(mounts, std::string("ingest"), options);
  ASSERT_TRUE(snapshot) << snapshot.error().to_string();
  auto engine = open_catalog_query_session(*snapshot);
  ASSERT_TRUE(engine);
  auto out = engine->session->to_jsonl("SELECT COUNT(*) FROM steps");
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().to_string().find("canonical event fallback exceeds max_event_fallback_rows 5; build or sync a "
                                         "Storyline projection"),
            std::string::npos)
      << out.error().to_string();
  // The raw events stay readable.
  auto events = engine->session->to_jsonl("SELECT COUNT(*) AS n FROM events");
  ASSERT_TRUE(events) << events.error().to_string();
  EXPECT_EQ(*events, "{\"n\":20}\n");
}

TEST(CatalogSessionSources, UnionOverSourcesWithTheirPaths) {
  TempDir dir;
  const std::filesystem::path dataset = dir.path() / "many";
  publish_storyline((dataset / "team-a").string(), {storyline_testing::make_document("a-1", 2)});
  publish_storyline((dataset / "team-b").string(),
                    {storyline_testing::make_document("b-1", 3), storyline_testing::make_document("b-2", 1)});
  write_event_store((dataset / "ingest" / "events.lance").string(), session_events("s-1", 2));
  // Three stores sit at different depths below one mount, and the session has to find each and
  // report its path relative to the dataset root.
  Mounted m = mount({{"many", dataset.string()}}, "many");
  ASSERT_TRUE(m.engine.session);
  EXPECT_TRUE(m.engine.multi_source);
  // The two events of the ingest store become 1 step, team-a has 2, and team-b has 3 + 1 = 4 over
  // its two documents. Derived and stored steps therefore appear in one table.
  EXPECT_EQ(jsonl(m, "SELECT _file_, COUNT(*) AS n FROM steps GROUP BY _file_ ORDER BY _file_"),
            "{\"_file_\":\"ingest/events.lance\",\"n\":1}\n{\"_file_\":\"team-a\",\"n\":2}\n"
            "{\"_file_\":\"team-b\",\"n\":4}\n");
  EXPECT_EQ(jsonl(m, "SELECT document_id FROM runs WHERE _file_ = 'team-b' ORDER BY 1"),
            "{\"document_id\":\"b-1\"}\n{\"document_id\":\"b-2\"}\n");
  EXPECT_EQ(jsonl(m, "SELECT _file_, COUNT(*) AS n FROM events GROUP BY _file_"),
            "{\"_file_\":\"ingest/events.lance\",\"n\":2}\n");
  // LIMIT applies to the single result row, not to the rows being counted. Pushing it down into
  // the sources would change the total of 1 + 2 + 1 = 4.
  EXPECT_EQ(jsonl(m, "SELECT COUNT(*) AS n FROM runs LIMIT 1"), "{\"n\":4}\n");
}

TEST(CatalogSessionRegistration, EmptyDatasetHasEveryTable) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "empty");
  // The directory holds no store at all. Mounting it must succeed and still register each table,
  // so that queries return zero and do not fail on an unknown name.
  Mounted m = mount({{"e", (dir.path() / "empty").string()}}, "e");
  ASSERT_TRUE(m.engine.session);
  for (std::string table : {"sources", "runs", "steps", "tool_calls", "events", "trajectories"}) {
    EXPECT_EQ(jsonl(m, "SELECT COUNT(*) AS n FROM e." + table), "{\"n\":0}\n") << table;
  }
}

}  // namespace catalog_session_tests
}  // namespace corvane::tessaly
