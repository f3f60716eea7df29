// Full-text search of match terms over the Storyline stores of a snapshot:
// hits, display predicate, warnings, the no-store failure, and the hit sets
// that the SQL runs with.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <tuple>

#include <gtest/gtest.h>

#include "corvane-sql/src/engine/session.h"
#include "corvane-arrow/src/builder/builder.h"
#include "corvane-tessaly/src/search/catalog/source_freeze.h"
#include "corvane-tessaly/src/search/find/match_fts.h"
#include "corvane-tessaly/src/search/find/match_parser.h"
#include "corvane-tessaly/src/formats/storyline/storyline_json.h"
#include "corvane-tessaly/src/search/session/catalog_session.h"
#include "corvane-tessaly/src/store/storyline/indices.h"
#include "corvane-lance/src/index/inverted/params.h"
#include "corvane-lance/src/index/inverted/segment.h"
#include "corvane-lance/src/table/dataset.h"
#include "corvane-lance/src/table/json_column.h"
#include "corvane-tessaly/tests/search/find_test_support.h"
#include "corvane-tessaly/tests/support/temp_files.h"

namespace corvane::tessaly {
namespace find_fts_compile_tests {

using find_testing::StepText;

class FindFtsCompile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    find_testing::publish_store(dir_->path() / "data" / "a'store",
                                {find_testing::document_with_steps("d1", {{"user", "please retry the upload"},
                                                                          {"agent", "retry scheduled 清华大学"}}),
                                 find_testing::document_with_steps("d2", {{"system", "you retry nothing"},
                                                                          {"user", "北京 weather"}})});
    find_testing::publish_store(dir_->path() / "data" / "b",
                                {find_testing::document_with_steps("e1", {{"agent", "upload failed, retry"}})});
    std::ofstream(dir_->path() / "data" / "notes.json") << "{}";
    snapshot_ = find_testing::snapshot_of(dir_->path() / "data");
  }
  static void TearDownTestSuite() {
    snapshot_.reset();
    delete dir_;
  }
  static MatchFtsCompilation compile(const std::string& text, std::optional<std::string> source = std::nullopt) {
    auto tree = parse_match_expression(text);
    EXPECT_TRUE(tree.has_value());
    auto compiled = compile_match_fts_predicates(*snapshot_, *tree, std::nullopt, source);
    EXPECT_TRUE(compiled.has_value()) << compiled.error().to_string();
    return compiled ? *compiled : MatchFtsCompilation{};
  }
  static std::vector<MatchStepHit> sorted(std::vector<MatchStepHit> hits) {
    std::sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) {
      return std::tie(a.source_path, a.document_id, a.step_id) < std::tie(b.source_path, b.document_id, b.step_id);
    });
    return hits;
  }
  static inline TempDir* dir_ = nullptr;
  static inline std::shared_ptr<const CatalogSnapshot> snapshot_;
};

TEST_F(FindFtsCompile, TermsAreSearchedInEveryStore) {
  ASSERT_TRUE(snapshot_);
  const MatchFtsCompilation c = compile("retry");
  EXPECT_TRUE(c.searched);
  EXPECT_TRUE(c.warnings.empty());
  ASSERT_EQ(c.term_hits.size(), 1u);
  EXPECT_EQ(sorted(c.term_hits[0].hits), (std::vector<MatchStepHit>{
                                             {"a'store", "d1", 0, {}, {}, {}}, {"a'store", "d1", 1, {}, {}, {}}, {"a'store", "d2", 0, {}, {}, {}}, {"b", "e1", 0, {}, {}, {}}}));
  EXPECT_NE(c.sql.find("(_file_ = 'a''store' AND document_id = 'd1' AND step_id = 0)"), std::string::npos) << c.sql;
  EXPECT_NE(c.sql.find("(_file_ = 'b' AND document_id = 'e1' AND step_id = 0)"), std::string::npos) << c.sql;
  EXPECT_EQ(c.sql.starts_with("(("), true) << c.sql;  // four hits joined as ((h AND h) ...)
}

TEST_F(FindFtsCompile, FieldsNarrowBySourceAndChineseWordsMatch) {
  const MatchFtsCompilation user = compile("#user(retry)");
  ASSERT_EQ(user.term_hits.size(), 1u);
  EXPECT_NE(user.sql.find("step_id = 0 AND (source = 'user'))"), std::string::npos) << user.sql;
  const MatchFtsCompilation agent = compile("#agent(retry)");
  EXPECT_NE(agent.sql.find(" AND (source = 'agent'))"), std::string::npos) << agent.sql;
  const MatchFtsCompilation chinese = compile("清华大学 OR 北京");
  ASSERT_EQ(chinese.term_hits.size(), 2u);
  std::vector<MatchStepHit> all;
  for (const auto& t : chinese.term_hits) all.insert(all.end(), t.hits.begin(), t.hits.end());
  EXPECT_EQ(sorted(all), (std::vector<MatchStepHit>{{"a'store", "d1", 1, {}, {}, {}}, {"a'store", "d2", 1, {}, {}, {}}}));
}

TEST_F(FindFtsCompile, RepeatedTermsAreSearchedOnceAndMissesAreFalse) {
  const MatchFtsCompilation c = compile("zebra OR NOT zebra OR #user(zebra)");
  ASSERT_EQ(c.term_hits.size(), 2u);  // content:zebra once, user:zebra
  EXPECT_EQ(c.sql, "(FALSE OR (NOT (FALSE) OR FALSE))");
  const MatchFtsCompilation narrowed = compile("retry", std::string("b"));
  EXPECT_EQ(narrowed.sql, "(_file_ = 'b' AND document_id = 'e1' AND step_id = 0)");
}

TEST_F(FindFtsCompile, TheDisplayTextKeepsTermsWhateverTheirHits) {
  auto tree = parse_match_expression("retry AND NOT #user(\"it's\") AND $.n=1");
  ASSERT_TRUE(tree.has_value());
  auto quiet = compile_match_fts_predicates(*snapshot_, *tree, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(quiet.has_value()) << quiet.error().to_string();
  EXPECT_TRUE(quiet->sql.empty());
  ASSERT_EQ(quiet->term_hits.size(), 2u);
  EXPECT_EQ(sorted(quiet->term_hits[0].hits), (std::vector<MatchStepHit>{
                                                  {"a'store", "d1", 0, {}, {}, {}}, {"a'store", "d1", 1, {}, {}, {}}, {"a'store", "d2", 0, {}, {}, {}}, {"b", "e1", 0, {}, {}, {}}}));
  auto shown = match_display_sql(*tree);
  ASSERT_TRUE(shown.has_value()) << shown.error().to_string();
  EXPECT_EQ(*shown,
            "(#content(\"retry\") AND (NOT (#user(\"it's\")) AND (json_extract(metrics, '$.n') = '1' OR "
            "json_extract(extra, '$.n') = '1')))");
}

TEST_F(FindFtsCompile, TreesWithoutTermsOpenNoStore) {
  auto tree = parse_match_expression("$.latency>=5");
  ASSERT_TRUE(tree.has_value());
  CatalogSnapshot empty;  // would fail any lookup
  auto c = compile_match_fts_predicates(empty, *tree, std::nullopt, std::nullopt);
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  EXPECT_FALSE(c->searched);
  EXPECT_TRUE(c->warnings.empty());
  EXPECT_EQ(c->sql,
            "(CAST(json_extract(agent_extra, '$.latency') AS DOUBLE) >= 5 OR CAST(json_extract(final_metrics, "
            "'$.latency') AS DOUBLE) >= 5 OR CAST(json_extract(extra, '$.latency') AS DOUBLE) >= 5 OR "
            "CAST(json_extract(meta, '$.latency') AS DOUBLE) >= 5 OR CAST(json_extract(unknown_fields, "
            "'$.latency') AS DOUBLE) >= 5)");
}

TEST(FindFtsCompileNoStore, DatasetWithoutStorylineStoreFails) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "files");
  std::ofstream(dir.path() / "files" / "t.json") << "{}";
  auto snapshot = find_testing::snapshot_of(dir.path() / "files");
  ASSERT_TRUE(snapshot);
  auto tree = parse_match_expression("retry");
  auto c = compile_match_fts_predicates(*snapshot, *tree, std::nullopt, std::nullopt);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "no ready Storyline store was searched");
  EXPECT_EQ(c.error().root_message(), "FTS unavailable: no searchable Storyline source was found");
}

TEST(FindFtsHitTables, TwoHundredThousandHitsSelectTheRightRows) {
  // A steps stand-in of 300,000 rows; a term with 200,000 hits spread over it.
  constexpr int kRows = 300'000;
  std::vector<std::optional<std::string>> file_text, doc_text, source_text;
  std::vector<std::optional<std::int64_t>> steps;
  for (int i = 0; i < kRows; ++i) {
    file_text.emplace_back(i % 2 ? "s1" : "s0");
    doc_text.emplace_back(fmt::format("doc-{}", i / 100));
    steps.emplace_back(i % 100);
    source_text.emplace_back(i % 3 ? "agent" : "user");
  }
  auto views = [](const std::vector<std::optional<std::string>>& v) {
    std::vector<std::optional<std::string_view>> out(v.begin(), v.end());
    return out;
  };
  auto schema = arrow::make_schema({{"_file_", arrow::utf8(), false, {}},
                                    {"document_id", arrow::utf8(), false, {}},
                                    {"step_id", arrow::int64(), false, {}},
                                    {"source", arrow::utf8(), false, {}}});
  auto batch = arrow::RecordBatch::make(schema, {arrow::make_string_array(views(file_text)),
                                                 arrow::make_string_array(views(doc_text)),
                                                 arrow::make_int64_array(steps), arrow::make_string_array(views(source_text))});
  ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
  auto session = sql::build_query_runtime({});
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE((*session)->register_table("public", "steps", *sql::MemoryTable::make(schema, {*batch})));

  // Hits: every row whose index is not divisible by 3 (200,000 rows), plus
  // one hit naming a step that does not exist.
  MatchFtsCompilation compiled;
  compiled.term_hits.push_back({TextTerm{"common", FindTextField::content}, {}});
  compiled.term_hits.push_back({TextTerm{"common", FindTextField::user}, {}});
  for (int i = 0; i < kRows; ++i) {
    if (i % 3 == 0) continue;
    MatchStepHit hit{*file_text[i], *doc_text[i], *steps[i], {}, {}, {}};
    compiled.term_hits[0].hits.push_back(hit);
    compiled.term_hits[1].hits.push_back(hit);
  }
  compiled.term_hits[0].hits.push_back({"s9", "doc-0", 0, {}, {}, {}});
  ASSERT_EQ(compiled.term_hits[1].hits.size(), 200'000u);
  auto tree = parse_match_expression("common");
  auto predicate = register_match_hit_tables(**session, *tree, compiled);
  ASSERT_TRUE(predicate.has_value()) << predicate.error().to_string();
  auto counted = (*session)->to_jsonl(fmt::format("SELECT count(*) AS n, min(step_id) AS lo FROM steps WHERE {}", *predicate));
  ASSERT_TRUE(counted.has_value()) << counted.error().to_string();
  EXPECT_EQ(*counted, "{\"n\":200000,\"lo\":0}\n");

  // NOT over the same hits: every step that misses must be told apart from
  // the hits without walking them all once per step.
  auto negated_session = sql::build_query_runtime({});
  ASSERT_TRUE((*negated_session)->register_table("public", "steps", *sql::MemoryTable::make(schema, {*batch})));
  auto negated_tree = parse_match_expression("NOT common");
  ASSERT_TRUE(negated_tree.has_value());
  auto negated = register_match_hit_tables(**negated_session, *negated_tree, compiled);
  ASSERT_TRUE(negated.has_value()) << negated.error().to_string();
  auto rest = (*negated_session)->to_jsonl(
      fmt::format("SELECT count(*) AS n, max(step_id) AS hi FROM steps WHERE {}", *negated));
  ASSERT_TRUE(rest.has_value()) << rest.error().to_string();
  EXPECT_EQ(*rest, "{\"n\":100000,\"hi\":99}\n");

  // Under #user the same hits only count on user steps: none of them is one.
  auto user_session = sql::build_query_runtime({});
  ASSERT_TRUE((*user_session)->register_table("public", "steps", *sql::MemoryTable::make(schema, {*batch})));
  auto user_tree = parse_match_expression("#user(common) OR step_id = 0");
  ASSERT_FALSE(user_tree.has_value());  // a bare SQL text is no match expression
  auto user_only = parse_match_expression("#user(common)");
  auto user_predicate = register_match_hit_tables(**user_session, *user_only, compiled);
  ASSERT_TRUE(user_predicate.has_value());
  auto none = (*user_session)->to_jsonl(fmt::format("SELECT count(*) AS n FROM steps WHERE {}", *user_predicate));
  ASSERT_TRUE(none.has_value()) << none.error().to_string();
  EXPECT_EQ(*none, "{\"n\":0}\n");
}

TEST(FindFtsHitTables, AHitNamesOneStepWhateverItsTextsHold) {
  // Sources and ids that run into each other when joined: only the step the
  // hit names may match.
  const std::vector<std::tuple<std::string, std::string, std::int64_t>> rows = {
      {"a:", "b", 1}, {"a", ":b", 1}, {"a", "b:1", 1}, {"a:b", "", 1}, {"a:", "b", 11}};
  std::vector<std::optional<std::string_view>> files, docs;
  std::vector<std::optional<std::int64_t>> steps;
  for (const auto& [file, doc, step] : rows) {
    files.emplace_back(file);
    docs.emplace_back(doc);
    steps.emplace_back(step);
  }
  auto schema = arrow::make_schema({{"_file_", arrow::utf8(), false, {}},
                                    {"document_id", arrow::utf8(), false, {}},
                                    {"step_id", arrow::int64(), false, {}}});
  auto batch = arrow::RecordBatch::make(
      schema, {arrow::make_string_array(files), arrow::make_string_array(docs), arrow::make_int64_array(steps)});
  ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
  auto session = sql::build_query_runtime({});
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE((*session)->register_table("public", "steps", *sql::MemoryTable::make(schema, {*batch})));
  MatchFtsCompilation compiled;
  compiled.term_hits.push_back({TextTerm{"word", FindTextField::content}, {{"a:", "b", 1, {}, {}, {}}}});
  auto tree = parse_match_expression("word");
  ASSERT_TRUE(tree.has_value());
  auto predicate = register_match_hit_tables(**session, *tree, compiled);
  ASSERT_TRUE(predicate.has_value()) << predicate.error().to_string();
  auto matched = (*session)->to_jsonl(
      fmt::format("SELECT _file_, document_id, step_id FROM steps WHERE {} ORDER BY _file_", *predicate));
  ASSERT_TRUE(matched.has_value()) << matched.error().to_string();
  EXPECT_EQ(*matched, "{\"_file_\":\"a:\",\"document_id\":\"b\",\"step_id\":1}\n");
}

TEST(FindFtsHitTables, FirstRowsNameOnlyTheirDocumentsAndKeepTheAnswer) {
  // 50 documents of 10 steps; sessions sort in the reverse order of the
  // document ids, and two documents share a session.
  std::vector<std::optional<std::string>> files, docs, sessions, sources;
  std::vector<std::optional<std::int64_t>> steps;
  for (int d = 0; d < 50; ++d) {
    for (int s = 0; s < 10; ++s) {
      files.emplace_back("f");
      docs.emplace_back(fmt::format("doc-{:02}", d));
      sessions.emplace_back(d == 7 ? "s-40" : fmt::format("s-{:02}", 49 - d));
      steps.emplace_back(s);
      sources.emplace_back(s % 2 ? "agent" : "user");
    }
  }
  auto views = [](const std::vector<std::optional<std::string>>& v) {
    return std::vector<std::optional<std::string_view>>(v.begin(), v.end());
  };
  auto schema = arrow::make_schema({{"_file_", arrow::utf8(), false, {}},
                                    {"document_id", arrow::utf8(), false, {}},
                                    {"session_id", arrow::utf8(), false, {}},
                                    {"step_id", arrow::int64(), false, {}},
                                    {"source", arrow::utf8(), false, {}}});
  auto batch = arrow::RecordBatch::make(schema, {arrow::make_string_array(views(files)), arrow::make_string_array(views(docs)),
                                                 arrow::make_string_array(views(sessions)), arrow::make_int64_array(steps),
                                                 arrow::make_string_array(views(sources))});
  ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
  // "a" on every third row, "b" on every fourth.
  MatchFtsCompilation compiled;
  compiled.term_hits.push_back({TextTerm{"a", FindTextField::content}, {}});
  compiled.term_hits.push_back({TextTerm{"b", FindTextField::content}, {}});
  compiled.term_hits.push_back({TextTerm{"b", FindTextField::user}, {}});
  for (std::size_t i = 0; i < files.size(); ++i) {
    MatchStepHit hit{*files[i], *docs[i], *steps[i], sessions[i], sources[i], {}};
    if (i % 3 == 0) compiled.term_hits[0].hits.push_back(hit);
    if (i % 4 == 0) compiled.term_hits[1].hits.push_back(hit);
    if (i % 4 == 0) compiled.term_hits[2].hits.push_back(hit);
  }
  auto answer = [&](const std::string& text, std::optional<std::uint64_t> first_rows, std::string* predicate_out) {
    auto session = sql::build_query_runtime({});
    EXPECT_TRUE((*session)->register_table("public", "steps", *sql::MemoryTable::make(schema, {*batch})));
    auto tree = parse_match_expression(text);
    EXPECT_TRUE(tree.has_value());
    auto predicate = register_match_hit_tables(**session, *tree, compiled, first_rows);
    EXPECT_TRUE(predicate.has_value()) << predicate.error().to_string();
    if (predicate_out) *predicate_out = *predicate;
    auto rows = (*session)->to_jsonl(fmt::format(
        "SELECT document_id, step_id FROM steps WHERE {} ORDER BY _file_, session_id, step_id LIMIT 7", *predicate));
    EXPECT_TRUE(rows.has_value()) << rows.error().to_string();
    return rows ? *rows : std::string();
  };
  struct Case {
    std::string text;
    bool exact;  // only the few documents of the first rows are named
  };
  const std::vector<Case> cases = {
      {"a", true},
      {"a AND b", true},
      {"a OR #user(b)", true},
      {"#user(b)", true},
      // NOT is a set difference of the hits...
      {"a AND NOT b", true},
      {"(a OR b) AND NOT (a AND b)", true},
      {"NOT NOT a AND NOT b", true},
      // ...except over a field narrowed by the step source, where every
      // document of "a" stays named.
      {"a AND NOT #user(b)", false},
  };
  for (const Case& c : cases) {
    std::string cut;
    const std::string full = answer(c.text, std::nullopt, nullptr);
    EXPECT_EQ(answer(c.text, 7, &cut), full) << c.text;
    EXPECT_NE(full.find("doc-"), std::string::npos) << c.text;
    // The first rows are those of the last documents, by session.
    if (c.exact) {
      EXPECT_NE(cut.find("document_id IN ('doc-4"), std::string::npos) << c.text << ": " << cut;
    }
    EXPECT_EQ(cut.find("'doc-00'") == std::string::npos, c.exact) << c.text << ": " << cut;
  }
  // A tree matching steps without any hit names no documents at all.
  for (const std::string text : {"NOT b", "a OR NOT b"}) {
    std::string cut;
    const std::string full = answer(text, std::nullopt, nullptr);
    EXPECT_EQ(answer(text, 7, &cut), full) << text;
    EXPECT_EQ(cut.find("document_id IN"), std::string::npos) << text << ": " << cut;
  }
}

// The first `rows` steps of the Dataset at `data` that `tree` matches in
// (_file_, session_id, step_id) order, as JSON lines, through the hit sets
// of `compiled` (with the first-rows document condition when `hinted`).
std::string first_rows_of(const std::filesystem::path& data, const MatchNode& tree, const MatchFtsCompilation& compiled,
                          std::uint64_t rows, bool hinted) {
  auto snapshot = find_testing::snapshot_of(data);
  auto engine = open_catalog_query_session(snapshot);
  EXPECT_TRUE(engine.has_value()) << engine.error().to_string();
  if (!engine) return std::string();
  auto predicate = register_match_hit_tables(*engine->session, tree, compiled,
                                             hinted ? std::optional<std::uint64_t>(rows) : std::nullopt);
  EXPECT_TRUE(predicate.has_value()) << predicate.error().to_string();
  if (!predicate) return std::string();
  auto out = engine->session->to_jsonl(fmt::format(
      "SELECT _file_, document_id, step_id FROM dataset.steps WHERE {} ORDER BY _file_, session_id, step_id LIMIT {}",
      *predicate, rows));
  EXPECT_TRUE(out.has_value()) << out.error().to_string();
  return out ? *out : std::string();
}

// Documents `prefix`-<d> for d in [first, first + count), of 32 steps each:
// every other step says "alpha", every seventh "beta", and step 6 of
// document 41 "gamma". Sessions sort in the reverse order of the documents,
// and pairs of documents share one.
std::vector<StorylineDocument> alpha_beta_documents(int first, int count, const std::string& prefix) {
  std::vector<StorylineDocument> docs;
  for (int d = first; d < first + count; ++d) {
    std::vector<StepText> steps;
    for (int s = 0; s < 32; ++s) {
      std::string text = fmt::format("step {}", s);
      if ((d + s) % 2 == 0) text += " alpha";
      if ((d * 32 + s) % 7 == 0) text += " beta";
      if (d == 41 && s == 6) text += " gamma";
      steps.emplace_back(s % 2 ? "agent" : "user", text);
    }
    StorylineDocument doc = find_testing::document_with_steps(fmt::format("{}-{:03}", prefix, d), steps);
    doc.session = fmt::format("s-{:03}", (999 - d) / 2);
    docs.push_back(std::move(doc));
  }
  return docs;
}

TEST(FindFtsFirstRows, TheSessionIndexGivesTheSameFirstRows) {
  // Two stores; the first published in two parts, so its tables hold several
  // fragments and its session index several segments. Sessions sort in the
  // reverse order of the documents, and pairs of documents share one. Its
  // "alpha" steps are too many to read them all, so the session index tells
  // which come first; the other terms' matches are few enough to be read.
  TempDir dir;
  find_testing::publish_store(dir.path() / "data" / "a", alpha_beta_documents(0, 150, "a"));
  find_testing::publish_store(dir.path() / "data" / "a", alpha_beta_documents(150, 150, "a"));
  find_testing::publish_store(dir.path() / "data" / "b", alpha_beta_documents(10, 20, "b"));
  auto snapshot = find_testing::snapshot_of(dir.path() / "data");
  ASSERT_TRUE(snapshot);

  // The same in a session whose steps scans read only the rows the hits
  // name, the search reading through the session's own steps handles. The
  // hits of a full compilation carry no row address: they restrict nothing
  // (unless there are none, when nothing can match).
  auto restricted_first_rows_of = [&](const MatchNode& tree, std::uint64_t rows) {
    auto engine = open_catalog_query_session(snapshot);
    EXPECT_TRUE(engine.has_value()) << engine.error().to_string();
    if (!engine) return std::string();
    auto full = compile_match_fts_predicates(*snapshot, tree, std::string("dataset"), std::nullopt, false,
                                             engine->freezer.get());
    EXPECT_TRUE(full.has_value()) << full.error().to_string();
    if (full) {
      bool hits = false;
      for (const auto& term : full->term_hits) hits = hits || !term.hits.empty();
      EXPECT_EQ(restrict_match_steps(*engine->freezer, *snapshot, "dataset", tree, *full),
                hits ? StepsRestriction::none : StepsRestriction::exact);
    }
    auto cut = compile_match_fts_first_rows(*snapshot, tree, std::string("dataset"), std::nullopt, rows,
                                            engine->freezer.get());
    EXPECT_TRUE(cut.has_value() && cut->has_value());
    if (!cut || !*cut) return std::string();
    auto predicate = register_match_hit_tables(*engine->session, tree, **cut, rows);
    EXPECT_TRUE(predicate.has_value()) << predicate.error().to_string();
    if (!predicate) return std::string();
    // Every mounted Source is a Storyline store and every step has its ids:
    // the restricted scans alone give the statement's rows.
    EXPECT_EQ(restrict_match_steps(*engine->freezer, *snapshot, "dataset", tree, **cut), StepsRestriction::exact);
    auto statement = [&](std::string_view where) {
      auto out = engine->session->to_jsonl(fmt::format(
          "SELECT _file_, document_id, step_id FROM dataset.steps WHERE {} ORDER BY _file_, session_id, step_id LIMIT {}",
          where, rows));
      EXPECT_TRUE(out.has_value()) << out.error().to_string();
      return out ? *out : std::string();
    };
    const std::string out = statement(*predicate);
    EXPECT_EQ(statement("TRUE"), out);
    return out;
  };
  for (const std::string text : {"alpha", "alpha AND beta", "gamma OR beta", "gamma", "beta AND (alpha OR gamma)",
                                 "absent", "alpha AND NOT beta", "NOT beta AND (alpha OR gamma)",
                                 "alpha AND NOT (beta OR gamma)", "beta AND NOT alpha"}) {
    auto tree = parse_match_expression(text);
    ASSERT_TRUE(tree.has_value()) << text;
    auto full = compile_match_fts_predicates(*snapshot, *tree, std::string("dataset"), std::nullopt, false);
    ASSERT_TRUE(full.has_value()) << full.error().to_string();
    std::size_t full_hits = 0;
    for (const auto& term : full->term_hits) full_hits += term.hits.size();
    for (std::uint64_t rows : {1, 6, 25, 1000}) {
      auto cut = compile_match_fts_first_rows(*snapshot, *tree, std::string("dataset"), std::nullopt, rows);
      ASSERT_TRUE(cut.has_value()) << cut.error().to_string();
      ASSERT_TRUE(cut->has_value()) << text << " " << rows;
      EXPECT_TRUE((*cut)->searched);
      EXPECT_TRUE((*cut)->warnings.empty());
      std::size_t cut_hits = 0;
      for (const auto& term : (*cut)->term_hits) cut_hits += term.hits.size();
      EXPECT_LE(cut_hits, full_hits) << text;
      if (rows == 1 && text == "alpha") {
        EXPECT_LT(cut_hits, full_hits / 4);
      }
      const std::string want = first_rows_of(dir.path() / "data", *tree, *full, rows, false);
      EXPECT_EQ(first_rows_of(dir.path() / "data", *tree, *full, rows, true), want) << text << " " << rows;
      EXPECT_EQ(first_rows_of(dir.path() / "data", *tree, **cut, rows, true), want) << text << " " << rows;
      EXPECT_EQ(restricted_first_rows_of(*tree, rows), want) << text << " " << rows;
      if (text != "absent") {
        EXPECT_NE(want.find("\"a-"), std::string::npos) << text << " " << rows << ": " << want;
      }
    }
  }
  // Trees matching steps without hits, and fields narrowed by the step
  // source, need every hit.
  for (const std::string text : {"NOT beta", "alpha OR NOT beta", "NOT (alpha AND beta)", "#user(alpha)",
                                 "alpha OR #assistant(beta)", "alpha AND NOT #user(beta)"}) {
    auto tree = parse_match_expression(text);
    ASSERT_TRUE(tree.has_value()) << text;
    auto cut = compile_match_fts_first_rows(*snapshot, *tree, std::string("dataset"), std::nullopt, 5);
    ASSERT_TRUE(cut.has_value()) << cut.error().to_string();
    EXPECT_FALSE(cut->has_value()) << text;
  }
  // Without a searchable store the call fails as the full compilation does.
  auto tree = parse_match_expression("alpha");
  auto missing = compile_match_fts_first_rows(*snapshot, *tree, std::string("nope"), std::nullopt, 5);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(),
            compile_match_fts_predicates(*snapshot, *tree, std::string("nope"), std::nullopt, false).error().to_string());
}

// Beside a trajectory file the restricted scans still hold every match,
// but the file's rows are left to the predicate, which no file step can
// pass: the statement keeps it.
TEST(FindFtsFirstRows, ATrajectoryFileBesideAStoreKeepsThePredicate) {
  TempDir dir;
  find_testing::publish_store(dir.path() / "data" / "a", alpha_beta_documents(0, 60, "a"));
  const StorylineDocument file_doc =
      find_testing::document_with_steps("f-001", {{"user", "gamma alpha beta"}, {"agent", "beta gamma"}});
  std::ofstream(dir.path() / "data" / "t.storyline.json") << write_storyline_document_text(file_doc);
  const std::filesystem::path data = dir.path() / "data";
  auto snapshot = find_testing::snapshot_of(data);
  ASSERT_TRUE(snapshot);
  {
    auto engine = open_catalog_query_session(snapshot);
    ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
    auto steps = engine->session->to_jsonl("SELECT count(*) AS n FROM dataset.steps WHERE _file_ = 't.storyline.json'");
    ASSERT_TRUE(steps.has_value()) << steps.error().to_string();
    ASSERT_EQ(*steps, "{\"n\":2}\n");
  }
  for (const std::string text : {"gamma", "alpha AND NOT beta", "beta OR gamma"}) {
    auto tree = parse_match_expression(text);
    ASSERT_TRUE(tree.has_value()) << text;
    auto full = compile_match_fts_predicates(*snapshot, *tree, std::string("dataset"), std::nullopt, false);
    ASSERT_TRUE(full.has_value()) << full.error().to_string();
    for (std::uint64_t rows : {1, 25}) {
      const std::string want = first_rows_of(data, *tree, *full, rows, false);
      EXPECT_EQ(want.find("t.storyline.json"), std::string::npos) << text << ": " << want;
      auto engine = open_catalog_query_session(snapshot);
      ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
      auto cut = compile_match_fts_first_rows(*snapshot, *tree, std::string("dataset"), std::nullopt, rows,
                                              engine->freezer.get());
      ASSERT_TRUE(cut.has_value() && cut->has_value()) << text;
      EXPECT_EQ(restrict_match_steps(*engine->freezer, *snapshot, "dataset", *tree, **cut),
                StepsRestriction::restricted)
          << text;
      auto predicate = register_match_hit_tables(*engine->session, *tree, **cut, rows);
      ASSERT_TRUE(predicate.has_value()) << predicate.error().to_string();
      auto out = engine->session->to_jsonl(fmt::format(
          "SELECT _file_, document_id, step_id FROM dataset.steps WHERE {} ORDER BY _file_, session_id, step_id LIMIT {}",
          *predicate, rows));
      ASSERT_TRUE(out.has_value()) << out.error().to_string();
      EXPECT_EQ(*out, want) << text << " " << rows;
    }
  }
}

// Writes the full-text segment of `column` of the `steps` table under
// `store_root` again with its documents rotated by half, as another writer
// might list them: the same postings, the address column out of row order.
void rotate_fts_segment(const std::filesystem::path& store_root, const std::string& column) {
  std::optional<std::string> steps_location;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(store_root)) {
    if (entry.is_directory() && entry.path().filename() == "steps.lance") steps_location = entry.path().string();
  }
  ASSERT_TRUE(steps_location);
  auto steps = lance::Dataset::open(*steps_location);
  ASSERT_TRUE(steps) << steps.error().to_string();
  auto indices = steps->list_indices();
  ASSERT_TRUE(indices);
  std::vector<lance::IndexInfo> segments;
  for (const lance::IndexInfo& info : *indices) {
    if (info.type() == lance::IndexType::inverted && info.columns == std::vector<std::string>{column}) {
      segments.push_back(info);
    }
  }
  ASSERT_FALSE(segments.empty());
  auto params = lance::inverted::decode_inverted_details(segments.front().details->value);
  ASSERT_TRUE(params);
  auto tokenizer = lance::inverted::make_index_tokenizer(*params);
  ASSERT_TRUE(tokenizer);
  // Every non-null cell's tokens, as the index holds them.
  std::vector<std::pair<std::uint64_t, std::vector<std::string>>> cells;
  lance::ScanOptions scan;
  scan.columns = {column};
  scan.with_row_address = true;
  auto batches = steps->scan_all(scan);
  ASSERT_TRUE(batches);
  for (const auto& b : *batches) {
    auto addresses = b.column(1).as<arrow::UInt64Array>();
    for (std::int64_t r = 0; r < b.num_rows(); ++r) {
      if (b.column(0).is_null(r)) continue;
      const bool jsonb = lance::is_lance_json(b.schema()->fields[0]);
      auto tokens = lance::inverted::tokenize_cell(*tokenizer, b.column(0), r, jsonb, storyline_fts_cell_text);
      ASSERT_TRUE(tokens);
      cells.emplace_back(addresses->value(r), std::move(*tokens));
    }
  }
  for (const lance::IndexInfo& segment : segments) {
    std::vector<std::pair<std::uint64_t, std::vector<std::string>>> documents;
    for (const auto& cell : cells) {
      if (std::binary_search(segment.fragment_ids.begin(), segment.fragment_ids.end(), cell.first >> 32)) {
        documents.push_back(cell);
      }
    }
    std::rotate(documents.begin(), documents.begin() + static_cast<std::ptrdiff_t>(documents.size() / 2),
                documents.end());
    lance::inverted::SegmentWriter writer;
    for (const auto& [address, tokens] : documents) writer.add_document(address, tokens);
    ASSERT_TRUE(writer.write(*steps->store(), "_indices/" + segment.uuid, *params));
  }
}

// For each of `texts` and several row counts: the first rows told from the
// session index are those every hit gives, and some step of "a-" documents
// is among them.
void check_first_rows(const std::filesystem::path& data, const std::vector<std::string>& texts,
                      const std::string& stage) {
  auto snapshot = find_testing::snapshot_of(data);
  ASSERT_TRUE(snapshot);
  for (const std::string& text : texts) {
    auto tree = parse_match_expression(text);
    ASSERT_TRUE(tree.has_value()) << text;
    auto full = compile_match_fts_predicates(*snapshot, *tree, std::string("dataset"), std::nullopt, false);
    ASSERT_TRUE(full.has_value()) << full.error().to_string();
    for (std::uint64_t rows : {1, 25, 1000}) {
      auto cut = compile_match_fts_first_rows(*snapshot, *tree, std::string("dataset"), std::nullopt, rows);
      ASSERT_TRUE(cut.has_value()) << cut.error().to_string();
      ASSERT_TRUE(cut->has_value()) << stage << ": " << text << " " << rows;
      const std::string want = first_rows_of(data, *tree, *full, rows, false);
      EXPECT_EQ(first_rows_of(data, *tree, **cut, rows, true), want) << stage << ": " << text << " " << rows;
      EXPECT_NE(want.find("\"a-"), std::string::npos) << stage << ": " << text;
    }
  }
}

TEST(FindFtsFirstRows, AnIndexOutOfRowOrderGivesTheSameFirstRows) {
  // One store published at once: one segment per index, whose "alpha"
  // matches are many enough for the session index walk to ask for them row
  // by row. Written again out of row order, the rows cannot be told that
  // way, and are told by address instead.
  // Segments are kept open by the process once searched: the store written
  // out of order is another one, rewritten before any search.
  TempDir ordered_dir, rotated_dir;
  const std::vector<StorylineDocument> docs = alpha_beta_documents(0, 300, "a");
  find_testing::publish_store(ordered_dir.path() / "data" / "a", docs);
  find_testing::publish_store(rotated_dir.path() / "data" / "a", docs);
  rotate_fts_segment(rotated_dir.path() / "data" / "a", "message_value");
  const std::vector<std::string> texts = {"alpha", "alpha OR gamma", "alpha AND NOT gamma", "beta OR alpha"};
  check_first_rows(ordered_dir.path() / "data", texts, "in row order");
  check_first_rows(rotated_dir.path() / "data", texts, "out of row order");
}

TEST(FindFtsFirstRows, RowsAnIndexLeavesOutForTheirNullCellsAreNoMatch) {
  // Half the steps observe something, "alpha" in most of them: the
  // observation index leaves out the other half, whose cells are null. The
  // walk of the session index takes those rows for no match of the column
  // once their cells are read back null. Written again out of row order,
  // the observation index cannot place rows whose cells are not null: the
  // rows are told by address, or "#observation(alpha)" would find nothing.
  TempDir ordered_dir, rotated_dir;
  std::vector<StorylineDocument> docs;
  for (int d = 0; d < 400; ++d) {
    std::vector<StepText> steps;
    for (int s = 0; s < 32; ++s) steps.emplace_back(s % 2 ? "agent" : "user", fmt::format("step {} beta", s));
    StorylineDocument doc = find_testing::document_with_steps(fmt::format("a-{:03}", d), steps);
    for (int s = 0; s < 32; s += 2) {
      doc.turns[s].observation = json::Value(d % 4 == 0 ? std::string("seen") : fmt::format("seen alpha {}", s));
    }
    doc.session = fmt::format("s-{:03}", (999 - d) / 2);
    docs.push_back(std::move(doc));
  }
  find_testing::publish_store(ordered_dir.path() / "data" / "a", docs);
  find_testing::publish_store(rotated_dir.path() / "data" / "a", docs);
  rotate_fts_segment(rotated_dir.path() / "data" / "a", "observation");
  const std::vector<std::string> texts = {"#observation(alpha)", "alpha", "alpha OR gamma", "beta AND NOT alpha",
                                          "#observation(seen) AND NOT alpha"};
  check_first_rows(ordered_dir.path() / "data", texts, "in row order");
  check_first_rows(rotated_dir.path() / "data", texts, "out of row order");
}

}  // namespace find_fts_compile_tests
}  // namespace corvane::tessaly
