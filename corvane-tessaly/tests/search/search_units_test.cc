// The small rules of the SQL session pieces: Storyline table registration
// names, session-id restriction of the event fallback, `_file_` filters,
// the hydration plan line, the fallback's own refusals, and the bare-name
// rule of the registration.
#include <gtest/gtest.h>

#include "corvane-sql/src/parser/expr.h"
#include "corvane-tessaly/src/search/catalog/catalog_table_provider.h"
#include "corvane-tessaly/src/search/scan/positioned_batches.h"
#include "corvane-tessaly/src/store/storyline/snapshot.h"
#include "corvane-tessaly/tests/search/search_fixtures.h"

namespace corvane::tessaly {
namespace search_units_tests {

using namespace search_testing;

// Calls the pieces around the SQL session directly and checks their return values, mostly without
// running a query. The filter tests turn SQL text into expressions through parsed(), which expects
// valid text, and hand them to the functions that restrict sessions, admit files or classify
// filters. The registration test publishes a real store in a temporary directory, because tables
// can only be registered from a committed snapshot. The batch and event tests build their input in
// memory, and each test that needs a runtime creates its own.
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
  // Two checks in one: the load itself succeeded, and it found a committed snapshot. Both layers
  // are then unwrapped by the double dereference.
  ASSERT_TRUE(paths && *paths);
  auto set = storyline_open_snapshot_for_query(**paths, {});
  ASSERT_TRUE(set) << set.error().to_string();
  auto session = *sql::build_query_runtime({});
  // A name made only of spaces counts as empty.
  EXPECT_EQ(register_storyline_tables(*set, *session, {"a", "   ", "c"}).error().to_string(),
            "SQL table names must not be empty");
  EXPECT_EQ(register_storyline_tables(*set, *session, {"a", "b", "a"}).error().to_string(),
            "SQL table names must be distinct");
  // The refused calls left nothing behind, although "a" was a good name and came first in both
  // lists. A caller can therefore retry on the same session, as the next line does.
  EXPECT_TRUE(session->catalog()->tables.empty());
  // Names are compared as given, without trimming, so "a" and "a " are distinct.
  ASSERT_TRUE(register_storyline_tables(*set, *session, {"a", "a ", "c"}));
  // The default names are added to the same session beside the custom ones; runs, queried next, is
  // one of them.
  ASSERT_TRUE(register_storyline_tables_default(*set, *session));
  auto ids = session->to_jsonl("SELECT document_id FROM runs ORDER BY storage_ordinal, document_id");
  ASSERT_TRUE(ids) << ids.error().to_string();
  EXPECT_EQ(*ids, "{\"document_id\":\"d\"}\n");
}

TEST(CatalogFilters, SessionIdRestriction) {
  // Filters hold together, so their literal sets are intersected: {a} with {a, b} leaves {a}.
  std::vector<sql::Expr> both = {parsed("session_id = 'a'"), parsed("session_id IN ('a', 'b')")};
  EXPECT_EQ(session_id_literals_of_filters(both), (std::set<std::string>{"a"}));
  std::vector<sql::Expr> other = {parsed("step_id = 3")};
  // No value means that the filters say nothing about sessions, so none can be ruled out.
  EXPECT_EQ(session_id_literals_of_filters(other), std::nullopt);
  std::vector<sql::Expr> none = {parsed("session_id = 'a'"), parsed("session_id = 'b'")};
  // An empty set is the opposite case: the filters contradict each other and no session can match.
  // Mixing this up with the missing value would turn "read nothing" into "read everything".
  EXPECT_EQ(session_id_literals_of_filters(none), std::set<std::string>{});
}

TEST(CatalogFilters, FileFilterAgainstSourcePath) {
  EXPECT_TRUE(file_filter_admits(parsed("_file_ = 'a.json'"), "a.json"));
  EXPECT_FALSE(file_filter_admits(parsed("_file_ = 'a.json'"), "b.json"));
  EXPECT_TRUE(file_filter_admits(parsed("_file_ LIKE 'runs/%'"), "runs/x"));
  EXPECT_FALSE(file_filter_admits(parsed("_file_ IN ('x', 'y')"), "z"));
  // A filter on another column cannot be decided from the path, so the file has to stay in.
  EXPECT_TRUE(file_filter_admits(parsed("step_id = 3"), "z"));
}

TEST(CatalogFilters, ClassificationByColumnAndLiteral) {
  // Built with an empty first argument, since classification depends on the table kind's columns
  // and the filter, not on data.
  const CatalogTableProvider steps({}, CatalogTableKind::steps, 1, std::make_shared<SourceFreezer>(CatalogSnapshotOptions{}));
  struct Case {
    std::string filter;
    sql::FilterSupport support;
  };
  // An exact filter is fully applied by the table, so the engine may drop its own check. Calling a
  // filter exact when the scan cannot decide it the engine's way would give wrong rows; inexact
  // only costs a second check.
  const std::vector<Case> cases = {
      {"_file_ = 'a.json'", sql::FilterSupport::exact},
      {"document_id = 'd'", sql::FilterSupport::exact},
      {"step_id >= 3", sql::FilterSupport::exact},
      {"source LIKE 'us%'", sql::FilterSupport::exact},
      {"model_name IS NULL", sql::FilterSupport::exact},
      // A text literal against a number column: the engine's comparison
      // converts it, so the engine checks the rows again.
      {"step_id = '3'", sql::FilterSupport::inexact},
      {"document_id = 3", sql::FilterSupport::inexact},
      // JSON columns and columns the table lacks.
      {"metrics IS NULL", sql::FilterSupport::inexact},
      {"nothing = 'x'", sql::FilterSupport::inexact},
  };
  std::vector<sql::Expr> filters;
  for (const Case& c : cases) filters.push_back(parsed(c.filter));
  const std::vector<sql::FilterSupport> support = steps.supports_filters(filters);
  // Answers are matched to filters by position, so the sizes must agree before the loop indexes
  // both lists.
  ASSERT_EQ(support.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(support[i], cases[i].support) << cases[i].filter;
}

TEST(PositionedBatches, LayoutsShareTheirSchema) {
  // The target has three columns, and each batch below lacks at least one of them, so positioning
  // has to fill gaps.
  const arrow::SchemaPtr target =
      arrow::make_schema({arrow::field("a", arrow::utf8(), false), arrow::field("b", arrow::int64(), true),
                          arrow::field("c", arrow::utf8(), true)});
  // Builds a batch whose schema follows the given arrays, with each field nullable even where the
  // target's field is not.
  auto batch_of = [](std::vector<std::pair<std::string, arrow::Array>> columns) {
    auto schema = std::make_shared<arrow::Schema>();
    std::vector<arrow::Array> arrays;
    for (auto& [name, array] : columns) {
      schema->fields.push_back(arrow::field(name, array.type(), true));
      arrays.push_back(array);
    }
    return *arrow::RecordBatch::make(schema, std::move(arrays));
  };
  const arrow::RecordBatch ab = batch_of({{"a", arrow::make_string_array({"x", "y"})}, {"b", arrow::make_int64_array({1, 2})}});
  const arrow::RecordBatch ac = batch_of({{"a", arrow::make_string_array({"x"})}, {"c", arrow::make_string_array({"z"})}});
  // `c` read as integers: another physical type than the target's.
  const arrow::RecordBatch odd = batch_of({{"c", arrow::make_int64_array({7})}});
  // Collects the schemas already made for each layout. It is passed to all five calls, so later
  // batches can reuse what earlier ones left.
  PositionedSchemas schemas;
  auto first = position_batch(ab, *target, std::nullopt, {}, &schemas);
  auto again = position_batch(ab, *target, std::nullopt, {}, &schemas);
  auto other = position_batch(ac, *target, std::nullopt, {}, &schemas);
  auto changed = position_batch(odd, *target, std::nullopt, {}, &schemas);
  auto changed_again = position_batch(odd, *target, std::nullopt, {}, &schemas);
  ASSERT_TRUE(first && again && other && changed && changed_again);
  // Compares addresses, not contents: two batches with the same layout must get the very same
  // schema object, while a different set of columns gets another.
  EXPECT_EQ(first->schema().get(), again->schema().get());
  EXPECT_NE(first->schema().get(), other->schema().get());
  // Each batch's schema is the one it would have had on its own.
  for (const auto& [batch, laid_out] : std::vector<std::pair<const arrow::RecordBatch*, const arrow::RecordBatch*>>{
           {&ab, &*again}, {&ac, &*other}, {&odd, &*changed_again}}) {
    // Positioning without the shared schemas gives the reference result. The batches compared for
    // ab and odd come from their second call, when a schema for that layout was already there to
    // reuse.
    auto alone = position_batch(*batch, *target, std::nullopt);
    ASSERT_TRUE(alone);
    ASSERT_EQ(alone->schema()->fields.size(), laid_out->schema()->fields.size());
    for (std::size_t i = 0; i < alone->schema()->fields.size(); ++i) {
      EXPECT_TRUE(alone->schema()->fields[i] == laid_out->schema()->fields[i]) << i;
    }
  }
  // Column b is missing from this batch, so its slot has the null type and not the target's int64.
  EXPECT_EQ(other->schema()->fields[1].type.id, arrow::TypeId::null);
  // Column c keeps the integer type it was read with; positioning moves columns but does not cast
  // them to the target's type.
  EXPECT_EQ(changed_again->schema()->fields[2].type.id, arrow::TypeId::int64);
}

TEST(ContentHydrationLine, SortedNamesAndMode) {
  // The names go in as task, prompt and come out sorted, so the plan line does not depend on the
  // order given.
  EXPECT_EQ(content_hydration_explain_line(ContentReadMode::full, {"task", "prompt"}),
            "ContentHydrationExec: mode=full, columns=[prompt,task]");
  EXPECT_EQ(content_hydration_explain_line(ContentReadMode::preview, {}), "ContentHydrationExec: mode=preview, columns=[]");
}

TEST(EventFallback, RefusalsAndByteLimit) {
  auto no_identity = session_events("s", 2);
  // One event without a session is enough to refuse the whole batch. The identity check also comes
  // first: the same table with complete events gives the other error below.
  no_identity[1].session_id.reset();
  EXPECT_EQ(normalize_canonical_event_fallback(no_identity, EventFallbackTable::events, 1 << 20).error().to_string(),
            "canonical event cannot be projected without a Storyline identity");
  EXPECT_EQ(normalize_canonical_event_fallback(session_events("s", 2), EventFallbackTable::events, 1 << 20)
                .error()
                .to_string(),
            "canonical events do not require Storyline normalization");
  // Four events carry the call ids c0, c0, c1, c1, and each request and response pair becomes one
  // step, hence two rows.
  auto runs = normalize_canonical_event_fallback(session_events("s", 4), EventFallbackTable::steps, 1 << 20);
  ASSERT_TRUE(runs) << runs.error().to_string();
  EXPECT_EQ((*runs)->num_rows(), 2);
  // The same events that fit in 1 << 20 bytes fail with a limit of 16, and the message repeats the
  // limit that was passed in.
  EXPECT_EQ(normalize_canonical_event_fallback(session_events("s", 4), EventFallbackTable::steps, 16).error().to_string(),
            "normalized canonical event fallback exceeds max_event_fallback_bytes 16; build or sync a Storyline "
            "projection");
}

TEST(CatalogRegistration, DdlErrorsCarryTheirStep) {
  auto session = *sql::build_query_runtime({});
  auto bad = execute_catalog_ddl(*session, "CREATE SCHEM x");
  ASSERT_FALSE(bad);
  // Only the prefix naming the failed step is checked, as the rest of the text comes from the SQL
  // engine.
  EXPECT_TRUE(bad.error().to_string().starts_with("plan Catalog DDL: ")) << bad.error().to_string();
  ASSERT_TRUE(execute_catalog_ddl(*session, "CREATE SCHEMA IF NOT EXISTS x"));
  // Running the statement again on the same session must succeed, so setup that uses it can be
  // repeated.
  EXPECT_TRUE(execute_catalog_ddl(*session, "CREATE SCHEMA IF NOT EXISTS x"));
}

}  // namespace search_units_tests
}  // namespace corvane::tessaly
