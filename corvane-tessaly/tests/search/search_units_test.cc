// The small rules of the SQL session pieces: Storyline table registration
// names, session-id restriction of the event fallback, `_file_` filters,
// the hydration plan line, the fallback's own refusals, and the bare-name
// rule of the registration.
#include <gtest/gtest.h>

#include "corvane-sql/src/parser/expr.h"
#include "corvane-tessaly/src/search/catalog/catalog_table_provider.h"
#include "corvane-tessaly/src/store/storyline/snapshot.h"
#include "corvane-tessaly/tests/search/search_fixtures.h"

namespace corvane::tessaly {
namespace search_units_tests {

using namespace search_testing;

sql::Expr parsed(std::string_view text) {
  auto e = sql::parse_expression(text);
  EXPECT_TRUE(e) << e.error().to_string();
  return *e;
}

TEST(StorylineTableRegistration, NamesMustBeNonBlankAndDistinct) {
  TempDir dir;
  const std::string root = (dir.path() / "s").string();
  publish_storyline(root, {storyline_testing::make_document("d", 2)});
  auto store = open_storyline_store(root);
  ASSERT_TRUE(store);
  auto paths = storyline_load_committed_snapshot(*store);
  ASSERT_TRUE(paths && *paths);
  auto set = storyline_open_snapshot_for_query(**paths, {});
  ASSERT_TRUE(set) << set.error().to_string();
  auto session = *sql::build_query_runtime({});
  EXPECT_EQ(register_storyline_tables(*set, *session, {"a", "   ", "c"}).error().to_string(),
            "SQL table names must not be empty");
  EXPECT_EQ(register_storyline_tables(*set, *session, {"a", "b", "a"}).error().to_string(),
            "SQL table names must be distinct");
  EXPECT_TRUE(session->catalog()->tables.empty());
  ASSERT_TRUE(register_storyline_tables(*set, *session, {"a", "a ", "c"}));
  ASSERT_TRUE(register_storyline_tables_default(*set, *session));
  auto ids = session->to_jsonl("SELECT document_id FROM runs ORDER BY storage_ordinal, document_id");
  ASSERT_TRUE(ids) << ids.error().to_string();
  EXPECT_EQ(*ids, "{\"document_id\":\"d\"}\n");
}

TEST(CatalogFilters, SessionIdRestriction) {
  std::vector<sql::Expr> both = {parsed("session_id = 'a'"), parsed("session_id IN ('a', 'b')")};
  EXPECT_EQ(session_id_literals_of_filters(both), (std::set<std::string>{"a"}));
  std::vector<sql::Expr> other = {parsed("step_id = 3")};
  EXPECT_EQ(session_id_literals_of_filters(other), std::nullopt);
  std::vector<sql::Expr> none = {parsed("session_id = 'a'"), parsed("session_id = 'b'")};
  EXPECT_EQ(session_id_literals_of_filters(none), std::set<std::string>{});
}

TEST(CatalogFilters, FileFilterAgainstSourcePath) {
  EXPECT_TRUE(file_filter_admits(parsed("_file_ = 'a.json'"), "a.json"));
  EXPECT_FALSE(file_filter_admits(parsed("_file_ = 'a.json'"), "b.json"));
  EXPECT_TRUE(file_filter_admits(parsed("_file_ LIKE 'runs/%'"), "runs/x"));
  EXPECT_FALSE(file_filter_admits(parsed("_file_ IN ('x', 'y')"), "z"));
  EXPECT_TRUE(file_filter_admits(parsed("step_id = 3"), "z"));
}

TEST(ContentHydrationLine, SortedNamesAndMode) {
  EXPECT_EQ(content_hydration_explain_line(ContentReadMode::full, {"task", "prompt"}),
            "ContentHydrationExec: mode=full, columns=[prompt,task]");
  EXPECT_EQ(content_hydration_explain_line(ContentReadMode::preview, {}), "ContentHydrationExec: mode=preview, columns=[]");
}

TEST(EventFallback, RefusalsAndByteLimit) {
  auto no_identity = session_events("s", 2);
  no_identity[1].session_id.reset();
  EXPECT_EQ(normalize_canonical_event_fallback(no_identity, EventFallbackTable::events, 1 << 20).error().to_string(),
            "canonical event cannot be projected without a Storyline identity");
  EXPECT_EQ(normalize_canonical_event_fallback(session_events("s", 2), EventFallbackTable::events, 1 << 20)
                .error()
                .to_string(),
            "canonical events do not require Storyline normalization");
  auto runs = normalize_canonical_event_fallback(session_events("s", 4), EventFallbackTable::steps, 1 << 20);
  ASSERT_TRUE(runs) << runs.error().to_string();
  EXPECT_EQ((*runs)->num_rows(), 2);
  EXPECT_EQ(normalize_canonical_event_fallback(session_events("s", 4), EventFallbackTable::steps, 16).error().to_string(),
            "normalized canonical event fallback exceeds max_event_fallback_bytes 16; build or sync a Storyline "
            "projection");
}

TEST(CatalogRegistration, DdlErrorsCarryTheirStep) {
  auto session = *sql::build_query_runtime({});
  auto bad = execute_catalog_ddl(*session, "CREATE SCHEM x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with("plan Catalog DDL: ")) << bad.error().to_string();
  ASSERT_TRUE(execute_catalog_ddl(*session, "CREATE SCHEMA IF NOT EXISTS x"));
  EXPECT_TRUE(execute_catalog_ddl(*session, "CREATE SCHEMA IF NOT EXISTS x"));
}

}  // namespace search_units_tests
}  // namespace corvane::tessaly
