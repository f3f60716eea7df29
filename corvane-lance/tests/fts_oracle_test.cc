// The full-text compatibility oracle: LanceDB (npm @lancedb/lancedb, pinned
// in tests/node) lists our inverted indexes and its full-text searches return
// the rows ours return, on English and Chinese text, after a deletion and
// with a second index segment.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/write.h"
#include "corvane-lance/src/fts/language_model.h"
#include "corvane-lance/tests/fts_steps_fixture.h"
#include "corvane-lance/tests/test_tables.h"

namespace corvane::lance {
namespace fts_oracle_test {

// Runs one list of full-text queries twice over the same table, once through Dataset and once
// through a node script that loads LanceDB, and compares the rows and scores found. ours() and
// lancedb() each give one score map per query, in list order, and expect_same() pairs them by
// position. The test takes the table through four states (freshly indexed, rows deleted, rows
// appended without an index, second segment built) and compares after each. Node opens the table
// from its directory, so each comparison also covers what the handle has written there.
const std::string kNodeModules = std::string(CORVANE_SOURCE_DIR) + "/tests/node/node_modules";
const std::string kScript = std::string(CORVANE_SOURCE_DIR) + "/corvane-lance/tests/oracle/lancedb_fts_oracle.mjs";

struct Query {
  std::string text;
  std::vector<std::string> columns;
  std::optional<std::uint64_t> limit;  // best rows only
};

// A query is tied to its results by position alone, so both sides must give one entry per query in
// this order. The two entries with a limit take the score-only comparison in expect_same().
const std::vector<Query> kQueries = {
    {"database", {"message_value"}, std::nullopt},       {"Search query", {"message_value"}, std::nullopt},
    {"清华大学", {"message_value"}, std::nullopt},        {"全文检索 模型", {"message_value"}, std::nullopt},
    {"北京天气很好", {"message_value"}, std::nullopt},    {"Lance 数据库", {"message_value", "reasoning_content"}, std::nullopt},
    {"reasoning", {"reasoning_content"}, std::nullopt},  {"nothing-here", {"message_value"}, std::nullopt},
    {"database 清华大学", {"message_value"}, 10}, {"storyline", {"message_value"}, 3},
};

// Row address -> score, as ours or LanceDB's search returns them.
using Scores = std::map<std::uint64_t, double>;

std::vector<Scores> ours(const Dataset& ds) {
  std::vector<Scores> out;
  FullTextSearchOptions o;
  o.columns = {"step_id"};
  o.with_score = true;
  o.with_row_address = true;
  for (const auto& q : kQueries) {
    // Assigned on every turn because the options object is reused: the query limited to 10 is
    // followed by one limited to 3, and nullopt lifts a limit.
    o.limit = q.limit;
    auto r = ds.full_text_search({q.text, q.columns}, o);
    EXPECT_TRUE(r) << r.error().to_string();
    Scores s;
    if (r)
      for (const auto& b : *r) {
        // Result columns are the requested ones, then the score, then the row address; step_id is
        // column 0, so these are 1 and 2.
        auto score = b.column(1).as<arrow::Float32Array>();
        auto addr = b.column(2).as<arrow::UInt64Array>();
        for (std::int64_t i = 0; i < b.num_rows(); ++i) s[addr->value(i)] = score->value(i);
      }
    // Pushed even when the search failed, so that later results stay at their query's position.
    out.push_back(std::move(s));
  }
  return out;
}

struct OracleView {
  std::vector<std::string> indices;  // "name:type"
  std::vector<Scores> results;
};

OracleView lancedb(const std::filesystem::path& dir, const std::string& model_home) {
  json::Writer w;
  w.begin_array();
  for (const auto& q : kQueries) {
    w.begin_object();
    w.key("text");
    w.string(q.text);
    w.key("columns");
    w.begin_array();
    for (const auto& c : q.columns) w.string(c);
    w.end_array();
    // The key is left out, not written as null, when the query has no limit.
    if (q.limit) {
      w.key("limit");
      w.u64(*q.limit);
    }
    w.end_object();
  }
  w.end_array();
  auto queries = dir / "queries.json";
  // The temporary stream closes at the end of this statement, so the file is complete before node
  // reads it.
  std::ofstream(queries) << w.str();
  std::string cmd = "cd '" + dir.string() + "' && LANCE_LANGUAGE_MODEL_HOME='" + model_home + "' RUST_LOG=error node '" +
                    kScript + "' '" + kNodeModules + "' '" + dir.string() + "' steps '" + queries.string() + "' 2>&1";
  auto [status, out] = testing::run_command(cmd);
  EXPECT_EQ(status, 0) << out;
  OracleView view;
  // The command merges stderr into stdout, so the JSON is located by its opening key and log lines
  // printed before it are skipped.
  auto line = out.substr(out.rfind('{', out.find("{\"indices\"")));
  auto doc = json::parse(line);
  EXPECT_TRUE(doc) << out;
  // The empty view makes expect_same() stop at its count check instead of indexing missing
  // results.
  if (!doc) return view;
  for (const auto& i : doc->as_object().find("indices")->as_array())
    view.indices.push_back(std::string(i.as_object().find("name")->as_string()) + ":" +
                           std::string(i.as_object().find("type")->as_string()));
  for (const auto& list : doc->as_object().find("results")->as_array()) {
    Scores s;
    // The row id arrives as a JSON string and the score as a number kept in text form; both are
    // parsed into the key and value types ours() uses.
    for (const auto& hit : list.as_array())
      s[std::stoull(std::string(hit.as_object().find("rowid")->as_string()))] =
          std::stod(hit.as_object().find("score")->as_number().text);
    view.results.push_back(std::move(s));
  }
  return view;
}

// LanceDB's direct search of rows no segment covers keeps white-space
// tokens: there a query with a blank also matches every row holding one, and
// such rows count blanks in their length. With `unindexed_from` (the first
// fragment no segment covers) those queries compare as a subset and those
// rows' scores are not compared.
void expect_same(const std::vector<Scores>& mine, const OracleView& theirs, const std::string& stage,
                 std::optional<std::uint64_t> unindexed_from = std::nullopt) {
  // Guards the indexing of theirs.results below. A failed ASSERT leaves only this helper, so the
  // calling test goes on to its next stage.
  ASSERT_EQ(theirs.results.size(), mine.size()) << stage;
  for (std::size_t q = 0; q < mine.size(); ++q) {
    if (kQueries[q].limit) {
      // The best rows: equal scores (rows tied at the cut may differ). Not
      // comparable while unindexed rows score differently (see above).
      if (unindexed_from) continue;
      std::vector<double> a, b;
      for (const auto& [k, v] : mine[q]) a.push_back(v);
      for (const auto& [k, v] : theirs.results[q]) b.push_back(v);
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
      ASSERT_EQ(a.size(), b.size()) << stage << ": " << kQueries[q].text;
      // The tolerance is relative above 1 and absolute below it: a score of 5 may differ by 0.005,
      // a score of 0.2 by 0.001.
      for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-3 * std::max(1.0, a[i])) << stage << ": " << kQueries[q].text;
      continue;
    }
    if (unindexed_from && kQueries[q].text.find(' ') != std::string::npos) {
      for (const auto& [k, v] : mine[q]) EXPECT_TRUE(theirs.results[q].contains(k)) << stage << ": " << kQueries[q].text << " row " << k;
      continue;
    }
    // Both maps iterate in ascending address order, so comparing the key vectors compares the row
    // sets.
    std::vector<std::uint64_t> a, b;
    for (const auto& [k, v] : mine[q]) a.push_back(k);
    for (const auto& [k, v] : theirs.results[q]) b.push_back(k);
    EXPECT_EQ(a, b) << stage << ": " << kQueries[q].text;
    if (a != b) {
      std::string only_ours, only_theirs;
      for (auto k : a) if (!theirs.results[q].contains(k)) only_ours += " " + std::to_string(k);
      for (auto k : b) if (!mine[q].contains(k)) only_theirs += " " + std::to_string(k);
      ADD_FAILURE() << "only ours:" << only_ours << "\nonly LanceDB:" << only_theirs;
    }
    for (const auto& [k, v] : mine[q]) {
      // The upper 32 bits of a row address are the fragment: with unindexed_from 2, address (2 <<
      // 32) | 5 is skipped and (1 << 32) | 5 is compared. Rows missing on the other side were
      // reported above, and at() would throw for them.
      if (!theirs.results[q].contains(k) || (unindexed_from && (k >> 32) >= *unindexed_from)) continue;
      EXPECT_NEAR(v, theirs.results[q].at(k), 1e-3 * std::max(1.0, v))
          << stage << ": " << kQueries[q].text << " row " << k;
    }
  }
}

TEST(FtsOracle, LanceDbReadsOurInvertedIndexes) {
  ASSERT_TRUE(std::filesystem::exists(kNodeModules + "/@lancedb/lancedb/package.json"))
      << "LanceDB test peer missing under " << kNodeModules << " (run scripts/install-deps)";
  std::filesystem::path dir = testing::fresh_dir("fts-oracle");
  std::string models = (dir / "models").string();
  ASSERT_TRUE(fts::materialize_jieba_model(models));
  // 1200 rows at 600 per fragment make fragments 0 and 1, so the rows appended later start at
  // fragment 2.
  auto ds = testing::write_fts_steps((dir / "steps.lance").string(), 1200, 600);
  ASSERT_TRUE(ds) << ds.error().to_string();
  ASSERT_TRUE(testing::create_jieba_fts_index(*ds, "message_value"));
  ASSERT_TRUE(testing::create_jieba_fts_index(*ds, "reasoning_content"));

  auto view = lancedb(dir, models);
  EXPECT_EQ(view.indices, (std::vector<std::string>{"message_value_idx:FTS", "reasoning_content_idx:FTS"}));
  expect_same(ours(*ds), view, "fresh");
  // Two empty results would also compare equal, so at least the first query must find rows.
  EXPECT_FALSE(ours(*ds)[0].empty());

  ASSERT_TRUE(ds->delete_rows("step_id = 2 OR document_id = 'doc-5'"));
  expect_same(ours(*ds), lancedb(dir, models), "after deletion");

  auto more = testing::fts_steps_batch(1200, 300);
  arrow::VectorBatchReader reader(testing::fts_steps_schema(), {more});
  ASSERT_TRUE(ds->append(reader));
  // Fragment 2 holds the appended rows, which neither index covers until optimize_indices() runs.
  // After that the last call passes no fragment, and the limited queries and all scores are
  // compared again.
  expect_same(ours(*ds), lancedb(dir, models), "unindexed rows", 2);
  ASSERT_TRUE(ds->optimize_indices());
  expect_same(ours(*ds), lancedb(dir, models), "second segment");
}

}  // namespace fts_oracle_test
}  // namespace corvane::lance
