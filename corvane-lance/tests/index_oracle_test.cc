// LanceDB as the oracle for our btree and bitmap indexes: it lists them,
// plans filtered queries through them and returns what our scans return,
// through appends, optimize, deletes and compaction; and indexes LanceDB
// builds on our tables keep our scans exact.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "corvane-base/src/json/write.h"
#include "corvane-lance/src/table/internal.h"
#include "corvane-lance/tests/index_tables.h"
#include "corvane-lance/tests/test_tables.h"

namespace corvane::lance {
namespace {

using testing::key_batch;
using testing::key_ids;
using testing::key_schema;

// Both paths are fixed at build time from the source directory, so the tests do not depend on the
// directory they are run from.
const std::string kIndexNodeModules = std::string(CORVANE_SOURCE_DIR) + "/tests/node/node_modules";
const std::string kIndexScript = std::string(CORVANE_SOURCE_DIR) + "/corvane-lance/tests/oracle/lancedb_index_oracle.mjs";

// Looks for the installed package itself, so that a machine without it skips the tests instead of
// failing them.
bool index_oracle_present() { return std::filesystem::exists(kIndexNodeModules + "/@lancedb/lancedb/package.json"); }

// Returns the exit status and the output, with stderr merged in so that a failed check can print
// the script's own message. The last argument depends on the mode: a spec file's path for "check",
// a table's name for "index". Arguments are wrapped in single quotes, so none of them may contain
// one.
std::pair<int, std::string> run_index_oracle(const std::string& mode, const std::string& db, const std::string& arg) {
  return testing::run_command(fmt::format("node '{}' {} '{}' '{}' '{}' 2>&1", kIndexScript, mode, kIndexNodeModules, db, arg));
}

struct OracleFilter {
  std::string where;
  bool indexed;  // LanceDB must plan it through a scalar index
};

// Filters in the SQL both engines read alike.
const std::vector<OracleFilter> kOracleFilters = {
    {"id = 17", true}, {"id >= 120 AND id < 130", true}, {"id IN (3, 250, 499, 555)", true},
    {"n = 4", true}, {"n IS NULL", true}, {"s = 's3'", true}, {"s IN ('s0', 's4')", true},
    {"s IS NULL", true}, {"ls = 'k2'", true}, {"b = true", true}, {"t IS NULL", true},
    {"n > 10 AND s = 's1'", true}, {"id = 1 OR id = 2", true}};

// The spec entry of one table: its indexes as LanceDB names them and every
// filter's ids from our full scan (which our index-backed scan must equal).
std::string oracle_table_spec(const Dataset& ds, const std::string& name) {
  auto list = ds.list_indices();
  EXPECT_TRUE(list);
  std::map<std::string, std::pair<std::string, std::string>> indices;
  // Keyed by name, so an index listed more than once, say for several segments, gives one entry.
  // Whatever is not a btree is written as Bitmap, which holds because the calling test creates
  // only these two types.
  for (const auto& i : *list)
    indices[i.name] = {i.columns.front(), i.type() == IndexType::btree ? "BTree" : "Bitmap"};
  // Doubled braces are how fmt writes a literal brace. The names go in unescaped, so table, index
  // and column names must not need JSON escaping.
  std::string out = fmt::format(R"({{"name":"{}","key":"id","count":{},"indices":[)", name, *ds.count_rows());
  bool first = true;
  for (const auto& [n, ct] : indices) {
    out += fmt::format(R"({}{{"name":"{}","columns":["{}"],"type":"{}"}})", first ? "" : ",", n, ct.first, ct.second);
    first = false;
  }
  out += R"(],"filters":[)";
  first = true;
  for (const auto& f : kOracleFilters) {
    auto want = key_ids(ds, f.where, false);
    EXPECT_EQ(key_ids(ds, f.where), want) << name << ": " << f.where;
    // Sorted only after the comparison above, which therefore also checks that both scans give the
    // ids in the same order.
    std::sort(want.begin(), want.end());
    std::string where;
    // Filters contain quotes and operators, so unlike the names they are written through the JSON
    // quoter.
    json::append_quoted(where, f.where);
    out += fmt::format(R"({}{{"where":{},"ids":[{}],"indexed":{}}})", first ? "" : ",", where, fmt::join(want, ","),
                       f.indexed ? "true" : "false");
    first = false;
  }
  return out + "]}";
}

// Copies the table as it stands now to `db`/`name`.lance.
void oracle_snapshot(const std::string& table_dir, const std::string& db, const std::string& name) {
  // Without an overwrite option the copy throws when a target file already exists, so each stage
  // needs a name of its own.
  std::filesystem::copy(table_dir, db + "/" + name + ".lance", std::filesystem::copy_options::recursive);
}

TEST(LanceDbIndexOracle, ReadsOurIndexesThroughEveryChange) {
  if (!index_oracle_present()) GTEST_SKIP() << "LanceDB test peer missing under " << kIndexNodeModules;
  std::string work = testing::fresh_dir("index-oracle-work");
  std::string db = testing::fresh_dir("index-oracle-db");
  std::string table = work + "/keys.lance";
  arrow::VectorBatchReader reader(key_schema(), {key_batch(0, 500)});
  WriteParams params;
  params.max_rows_per_file = 100;
  auto ds = Dataset::write(table, reader, WriteMode::create, params);
  ASSERT_TRUE(ds) << ds.error().to_string();
  auto created = testing::create_key_indexes(*ds, {{"id", IndexType::btree}, {"n", IndexType::btree}, {"s", IndexType::bitmap},
                                                   {"b", IndexType::bitmap}, {"t", IndexType::btree}, {"ls", IndexType::bitmap}},
                                             "tessaly_");
  ASSERT_TRUE(created) << created.error().to_string();
  std::vector<std::string> specs;
  // Takes the snapshot and its expected answers from the same state of the table, so it must run
  // right after a change and before the next one. The snapshots pile up and LanceDB checks them
  // all in one run at the end.
  auto stage = [&](const std::string& name) {
    oracle_snapshot(table, db, name);
    specs.push_back(oracle_table_spec(*ds, name));
  };
  stage("indexed");
  // Adds ids 500 to 649, which no index covers until optimize_indices runs. The filter with id 555
  // starts to match here, so at this stage its answer has to combine indexed rows with rows that
  // are scanned.
  ASSERT_TRUE(testing::append_keys(*ds, 500, 150));
  stage("appended");
  ASSERT_TRUE(ds->optimize_indices());
  stage("optimized");
  auto deleted = ds->delete_rows("n = 1 OR s = 's4' OR (id >= 200 AND id < 300)");
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  stage("deleted");
  ASSERT_TRUE(testing::append_keys(*ds, 650, 20));
  CompactionOptions copts;
  copts.target_rows_per_fragment = 250;
  auto metrics = ds->compact_files(copts);
  ASSERT_TRUE(metrics) << metrics.error().to_string();
  // Compaction gives surviving rows new addresses, which the indexes must follow. Had no fragment
  // been replaced, the "compacted" stage would prove nothing.
  ASSERT_GT(metrics->fragments_removed, 0u);
  stage("compacted");
  ASSERT_TRUE(ds->optimize_indices());
  stage("reoptimized");
  std::string spec_path = work + "/spec.json";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the script reads it.
  std::ofstream(spec_path) << "{\"tables\":[" << fmt::format("{}", fmt::join(specs, ",")) << "]}";
  auto [status, out] = run_index_oracle("check", db, spec_path);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("OK"), std::string::npos) << out;
}

TEST(LanceDbIndexOracle, KeepsScansExactOnIndexesLanceDbBuilt) {
  if (!index_oracle_present()) GTEST_SKIP() << "LanceDB test peer missing under " << kIndexNodeModules;
  std::string db = testing::fresh_dir("index-oracle-theirs");
  arrow::VectorBatchReader reader(key_schema(), {key_batch(0, 400)});
  WriteParams params;
  params.max_rows_per_file = 100;
  ASSERT_TRUE(Dataset::write(db + "/copy.lance", reader, WriteMode::create, params));
  auto [status, out] = run_index_oracle("index", db, "copy");
  ASSERT_EQ(status, 0) << out;
  ASSERT_NE(out.find("OK"), std::string::npos) << out;
  // Opened only after the script has finished, so that this handle sees the indexes LanceDB has
  // just added.
  auto ds = Dataset::open(db + "/copy.lance");
  ASSERT_TRUE(ds) << ds.error().to_string();
  auto list = ds->list_indices();
  ASSERT_TRUE(list) << list.error().to_string();
  std::map<std::string, std::pair<std::string, std::optional<IndexType>>> seen;
  for (const auto& i : *list) seen[i.name] = {i.columns.front(), i.type()};
  // Looking up a name that is absent inserts an empty entry, so a missing index shows up as a
  // failed comparison, not a crash.
  EXPECT_EQ(seen["lance_id_idx"], std::make_pair(std::string("id"), std::optional<IndexType>(IndexType::btree)));
  EXPECT_EQ(seen["lance_s_idx"], std::make_pair(std::string("s"), std::optional<IndexType>(IndexType::bitmap)));
  for (const auto& f : kOracleFilters) EXPECT_EQ(key_ids(*ds, f.where), key_ids(*ds, f.where, false)) << f.where;
  // Their segments answer our lookups.
  auto filter = Filter::parse("id = 17 AND s = 's2'");
  ASSERT_TRUE(filter);
  auto candidates = detail::index_candidates(ds->store(), ds->manifest(), *ds->schema(), *filter);
  ASSERT_TRUE(candidates) << candidates.error().to_string();
  // Files hold 100 rows each, so id 17 lies in fragment 0 at offset 17. The exact match shows that
  // both conditions were answered by the indexes, with no further rows left as candidates.
  EXPECT_EQ((*candidates)[0], std::vector<std::uint32_t>{17});
  // New rows go into a segment of ours next to theirs.
  ASSERT_TRUE(testing::append_keys(*ds, 400, 50));
  ASSERT_TRUE(ds->optimize_indices());
  // One segment is LanceDB's, over the first 400 rows, and the other holds the 50 appended rows. A
  // count of one would mean that the new rows were not indexed or that the segments were merged.
  EXPECT_EQ(ds->indices_named("lance_id_idx")->size(), 2u);
  for (const auto& f : kOracleFilters) EXPECT_EQ(key_ids(*ds, f.where), key_ids(*ds, f.where, false)) << f.where;
}

}  // namespace
}  // namespace corvane::lance
