// The faster paths of SQL over Storyline tables give the rows of the plain
// ones: row counts answered from table manifests (also after deletions),
// equality filters answered by the btree index, and joins whose inner table
// is read by one index lookup per outer row.
#include <gtest/gtest.h>

#include "corvane-lance/src/table/dataset.h"
#include "corvane-tessaly/src/search/storyline/storyline_table_provider.h"
#include "corvane-tessaly/src/store/storyline/snapshot.h"
#include "corvane-tessaly/tests/search/search_fixtures.h"

namespace corvane::tessaly {
namespace storyline_query_paths_tests {

// Publishes documents "doc-00".."doc-{n-1}" (document i has 1 + i % 6 turns,
// agents cycling over three) with maintenance, so the tables carry indexes.
StorylineTablePaths query_paths_publish(const std::string& root, int documents) {
  std::vector<StorylineDocument> docs;
  for (int i = 0; i < documents; ++i) {
    StorylineDocument doc = storyline_testing::make_document(fmt::format("doc-{:02}", i), 1 + i % 6);
    doc.agent.id = fmt::format("agent-{}", i % 3);
    docs.push_back(std::move(doc));
  }
  auto store = open_storyline_store(root);
  EXPECT_TRUE(store) << store.error().to_string();
  StorylinePublishRequest request;
  request.store = *store;
  request.documents = storyline_testing::source_of(std::move(docs));
  request.maintain = true;
  auto published = storyline_publish_generation(std::move(request));
  EXPECT_TRUE(published) << published.error().to_string();
  auto paths = storyline_load_committed_snapshot(*store);
  EXPECT_TRUE(paths && *paths);
  return paths && *paths ? **paths : StorylineTablePaths{};
}

std::shared_ptr<sql::Session> query_paths_session(const StorylineTablePaths& paths, bool use_indexes) {
  StorylineDataSourceOptions options;
  options.use_scalar_indexes = use_indexes;
  auto set = storyline_open_snapshot_for_query(paths, options);
  EXPECT_TRUE(set) << set.error().to_string();
  auto session = *sql::build_query_runtime({});
  EXPECT_TRUE(register_storyline_tables_default(*set, *session));
  return session;
}

std::string query_paths_rows(const sql::Session& session, const std::string& statement) {
  auto text = session.to_jsonl(statement);
  return text ? *text : "error: " + text.error().to_string();
}

TEST(StorylineQueryPaths, RowCountsAgreeWithScansAfterDeletions) {
  TempDir dir;
  const std::string root = (dir.path() / "s").string();
  StorylineTablePaths paths = query_paths_publish(root, 12);
  // 12 documents of 1 + i % 6 turns: 2 * (1 + 2 + ... + 6) = 42 steps.
  {
    auto session = query_paths_session(paths, true);
    EXPECT_EQ(query_paths_rows(*session, "SELECT count(*) FROM steps"), "{\"count(*)\":42}\n");
    EXPECT_EQ(query_paths_rows(*session, "SELECT COUNT(*) AS n, count(*) FROM runs"), "{\"n\":12,\"count(*)\":12}\n");
  }
  // A later version of the steps table with rows deleted, pinned as if
  // CURRENT named it.
  auto steps = lance::Dataset::open(paths.steps_uri);
  ASSERT_TRUE(steps) << steps.error().to_string();
  auto deleted = steps->delete_rows("step_id = 0 OR document_id = 'doc-05'");
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  // step 0 of every document (12) and the other five steps of doc-05; doc-00
  // and doc-06 had one step each and are gone from the table too.
  ASSERT_EQ(deleted->rows_deleted, 17u);
  paths.steps_version = steps->version();
  auto session = query_paths_session(paths, true);
  const struct {
    std::string counted, scanned, expected;
  } cases[] = {
      {"SELECT count(*) FROM steps", "SELECT count(*) FROM steps WHERE step_id >= 0", "{\"count(*)\":25}\n"},
      {"SELECT count(*) AS n FROM public.steps AS s", "SELECT count(*) AS n FROM steps WHERE document_id <> ''",
       "{\"n\":25}\n"},
      {"SELECT count(*) FROM steps", "SELECT count(step_id) AS \"count(*)\" FROM steps", "{\"count(*)\":25}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(query_paths_rows(*session, c.counted), c.expected) << c.counted;
    EXPECT_EQ(query_paths_rows(*session, c.scanned), c.expected) << c.scanned;
  }
  // Shapes that are not a bare row count still go through the full engine.
  EXPECT_EQ(query_paths_rows(*session, "SELECT count(*) FROM steps LIMIT 0"), "");
  EXPECT_EQ(query_paths_rows(*session, "SELECT count(*) FROM steps GROUP BY document_id HAVING count(*) > 4"),
            "{\"count(*)\":5}\n");
  EXPECT_EQ(query_paths_rows(*session, "SELECT count(DISTINCT document_id) AS d FROM steps"), "{\"d\":9}\n");
}

// Each table is read at the version the snapshot pins, older than the
// table's newest or not; a pinned version the table lacks fails the open
// with the table and version named.
TEST(StorylineQueryPaths, TablesAreReadAtTheirPinnedVersions) {
  TempDir dir;
  const std::string root = (dir.path() / "s").string();
  const StorylineTablePaths pinned = query_paths_publish(root, 6);
  auto steps = lance::Dataset::open(pinned.steps_uri);
  ASSERT_TRUE(steps) << steps.error().to_string();
  ASSERT_TRUE(steps->delete_rows("step_id > 0"));
  StorylineTablePaths newest = pinned;
  newest.steps_version = steps->version();
  // 6 documents of 1 + i % 6 turns: 21 steps, one step 0 each.
  EXPECT_EQ(query_paths_rows(*query_paths_session(pinned, false), "SELECT count(step_id) AS n FROM steps"),
            "{\"n\":21}\n");
  EXPECT_EQ(query_paths_rows(*query_paths_session(newest, false), "SELECT count(step_id) AS n FROM steps"),
            "{\"n\":6}\n");

  struct MissingCase {
    StorylineTablePaths paths;
    std::string message;
  };
  StorylineTablePaths missing_steps = pinned, missing_objects = pinned;
  missing_steps.steps_version += 40;
  missing_objects.objects_version += 40;
  for (const MissingCase& c :
       {MissingCase{missing_steps, fmt::format("open Storyline table {} for SQL at version {}", pinned.steps_uri,
                                               missing_steps.steps_version)},
        MissingCase{missing_objects, fmt::format("open Storyline content store {} at version {}", pinned.objects_uri,
                                                 missing_objects.objects_version)}}) {
    auto set = storyline_open_snapshot_for_query(c.paths, {});
    ASSERT_FALSE(set) << c.message;
    EXPECT_NE(set.error().to_string().find(c.message), std::string::npos) << set.error().to_string();
    EXPECT_NE(set.error().to_string().find("does not exist"), std::string::npos) << set.error().to_string();
  }
}

// A session's tables open one at a time: a table that cannot be opened
// fails only the statements reading it, with the error the whole set gives,
// and the content store opens with the first table read.
TEST(StorylineQueryPaths, TablesOpenWhenFirstRead) {
  TempDir dir;
  const StorylineTablePaths pinned = query_paths_publish((dir.path() / "s").string(), 6);
  StorylineTablePaths missing_calls = pinned, missing_objects = pinned;
  missing_calls.tool_calls_version += 40;
  missing_objects.objects_version += 40;
  const std::string set_error = storyline_open_snapshot_for_query(missing_calls, {}).error().to_string();
  ASSERT_NE(set_error.find(fmt::format("open Storyline table {} for SQL at version {}", pinned.tool_calls_uri,
                                       missing_calls.tool_calls_version)),
            std::string::npos)
      << set_error;

  StorylineQueryTables tables(missing_calls, {});
  for (int again = 0; again < 2; ++again) {
    auto steps = tables.table(StorylineTableKind::steps);
    ASSERT_TRUE(steps) << steps.error().to_string();
    EXPECT_EQ((*steps)->kind(), StorylineTableKind::steps);
    EXPECT_EQ((*steps)->dataset().version(), pinned.steps_version);
    auto calls = tables.table(StorylineTableKind::tool_calls);
    ASSERT_FALSE(calls);
    EXPECT_EQ(calls.error().to_string(), set_error);
    auto all = tables.all();
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().to_string(), set_error);
  }
  auto session = *sql::build_query_runtime({});
  ASSERT_TRUE(session->register_table("public", "steps", *tables.table(StorylineTableKind::steps)));
  EXPECT_EQ(query_paths_rows(*session, "SELECT count(step_id) AS n FROM steps"), "{\"n\":21}\n");

  StorylineQueryTables without_objects(missing_objects, {});
  const std::string objects_error = storyline_open_snapshot_for_query(missing_objects, {}).error().to_string();
  for (const StorylineTableKind kind : {StorylineTableKind::runs, StorylineTableKind::steps}) {
    auto table = without_objects.table(kind);
    ASSERT_FALSE(table);
    EXPECT_EQ(table.error().to_string(), objects_error);
  }
  // Every table opened together gives the providers the set gives.
  auto all = StorylineQueryTables(pinned, {}).all();
  ASSERT_TRUE(all) << all.error().to_string();
  EXPECT_EQ(all->runs->kind(), StorylineTableKind::runs);
  EXPECT_EQ(all->steps->kind(), StorylineTableKind::steps);
  EXPECT_EQ(all->tool_calls->kind(), StorylineTableKind::tool_calls);
  EXPECT_EQ(all->tool_calls->dataset().version(), pinned.tool_calls_version);
}

TEST(StorylineQueryPaths, IndexLookupsAndJoinsGiveTheRowsOfFullScans) {
  TempDir dir;
  // More documents than the joins below probe before keeping the inner table.
  const StorylineTablePaths paths = query_paths_publish((dir.path() / "s").string(), 40);
  auto indexed = query_paths_session(paths, true);
  auto scanned = query_paths_session(paths, false);
  const std::string join = "SELECT r.agent_id, count(*) AS n FROM runs r JOIN steps s ON s.document_id = r.document_id "
                           "GROUP BY r.agent_id ORDER BY r.agent_id";
  const std::vector<std::string> statements = {
      "SELECT step_id, document_id FROM steps WHERE document_id = 'doc-17' ORDER BY step_id",
      "SELECT step_id FROM steps WHERE document_id = 'doc-99'",
      "SELECT document_id, step_id FROM steps WHERE document_id IN ('doc-03', 'doc-29', 'nope') ORDER BY 1, 2",
      "SELECT document_id, step_id FROM steps WHERE document_id >= 'doc-27' ORDER BY 1, 2",
      join,
      "SELECT r.document_id, s.step_id FROM runs r JOIN steps s ON s.document_id = r.document_id "
      "WHERE r.agent_id = 'agent-1' ORDER BY 1, 2",
      "SELECT r.document_id, count(s.step_id) AS n FROM runs r LEFT JOIN steps s ON s.document_id = r.document_id "
      "AND s.step_id > 3 GROUP BY r.document_id ORDER BY 1",
  };
  for (const std::string& statement : statements) {
    const std::string rows = query_paths_rows(*indexed, statement);
    EXPECT_EQ(rows.rfind("error", 0), std::string::npos) << statement << ": " << rows;
    EXPECT_EQ(rows, query_paths_rows(*scanned, statement)) << statement;
  }
  // 40 documents of 1 + i % 6 turns, agents cycling: agent-0 has documents
  // of 1 and 4 turns, agent-1 of 2 and 5, agent-2 of 3 and 6.
  const std::string counts = "{\"agent_id\":\"agent-0\",\"n\":35}\n{\"agent_id\":\"agent-1\",\"n\":44}\n"
                             "{\"agent_id\":\"agent-2\",\"n\":57}\n";
  EXPECT_EQ(query_paths_rows(*indexed, join), counts);
  // The same join on a condition no lookup serves: a scan per outer row.
  EXPECT_EQ(query_paths_rows(*indexed, "SELECT r.agent_id, count(*) AS n FROM runs r JOIN steps s ON "
                                       "s.document_id >= r.document_id AND s.document_id <= r.document_id "
                                       "GROUP BY r.agent_id ORDER BY r.agent_id"),
            counts);
  // The inner table of the join is read by lookups on the join key.
  auto plan = indexed->to_jsonl("EXPLAIN " + join);
  ASSERT_TRUE(plan) << plan.error().to_string();
  EXPECT_NE(plan->find("filters=[document_id = ?]"), std::string::npos) << *plan;
}

}  // namespace storyline_query_paths_tests
}  // namespace corvane::tessaly
