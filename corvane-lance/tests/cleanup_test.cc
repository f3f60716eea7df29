// Removing old table versions: which versions go, that the kept ones still
// read (here and in LanceDB), and that a run stopped after any removal, or
// killed anywhere, leaves every kept version readable and is finished by
// the next run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "corvane-lance/tests/test_tables.h"
#include "corvane-objstore/tests/forwarding_store.h"

namespace corvane::lance {
namespace {

using testing::iota_ids;
using testing::sample_batch;
using testing::sample_input_schema;
using testing::scan_ids;
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// Every file below `dir`, relative to it.
std::set<std::string> files_below(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) out.insert(fs::relative(entry.path(), dir).string());
  }
  return out;
}

std::vector<std::uint64_t> version_numbers(const Dataset& ds) {
  std::vector<std::uint64_t> out;
  auto versions = ds.versions();
  EXPECT_TRUE(versions) << versions.error().to_string();
  if (versions) for (const VersionInfo& v : *versions) out.push_back(v.version);
  return out;
}

// Six versions: create (1), append (2), delete with a deletion file (3),
// btree index (4), compaction (5), append (6). The ids each version holds.
std::map<std::uint64_t, std::vector<std::int64_t>> write_six_versions(const std::string& location) {
  arrow::VectorBatchReader first(sample_input_schema(), {sample_batch(0, 40)});
  WriteParams params;
  params.max_rows_per_file = 40;
  auto ds = Dataset::write(location, first, WriteMode::create, params);
  EXPECT_TRUE(ds) << ds.error().to_string();
  arrow::VectorBatchReader second(sample_input_schema(), {sample_batch(40, 40)});
  EXPECT_TRUE(ds->append(second, params));
  EXPECT_TRUE(ds->delete_rows("id < 3"));
  IndexRequest index;
  index.columns = {"id"};
  index.name = "id_idx";
  EXPECT_TRUE(ds->create_index(index));
  EXPECT_TRUE(ds->compact_files());
  arrow::VectorBatchReader third(sample_input_schema(), {sample_batch(80, 10)});
  EXPECT_TRUE(ds->append(third, params));
  EXPECT_EQ(ds->version(), 6u);
  std::map<std::uint64_t, std::vector<std::int64_t>> ids;
  ids[1] = iota_ids(0, 40);
  ids[2] = iota_ids(0, 80);
  for (std::uint64_t v = 3; v <= 5; ++v) ids[v] = iota_ids(3, 77);
  ids[6] = iota_ids(3, 87);
  return ids;
}

// Superseded long ago: every version but the newest and the kept ones goes,
// with exactly the files no remaining version uses; the rest reads as before.
TEST(LanceCleanup, RemovesSupersededVersionsAndOnlyTheirFiles) {
  const std::string db = testing::fresh_dir("cleanup-main");
  const std::string location = db + "/t.lance";
  auto ids = write_six_versions(location);
  auto ds = Dataset::open(location);
  ASSERT_TRUE(ds) << ds.error().to_string();
  const std::set<std::string> before = files_below(location);

  // A moment before every commit: nothing is old yet.
  auto none = ds->cleanup_old_versions({.superseded_before = Clock::now() - std::chrono::hours(1), .keep_versions = {}});
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_EQ(none->versions_removed, 0u);
  EXPECT_EQ(files_below(location), before);

  auto cleaned = ds->cleanup_old_versions({.superseded_before = Clock::now() + std::chrono::hours(1), .keep_versions = {2}});
  ASSERT_TRUE(cleaned) << cleaned.error().to_string();
  EXPECT_EQ(cleaned->versions_removed, 4u);
  EXPECT_EQ(version_numbers(*ds), (std::vector<std::uint64_t>{2, 6}));
  // What is left is exactly what versions 2 and 6 name, plus nothing else.
  std::set<std::string> used;
  for (std::uint64_t v : {2u, 6u}) {
    auto kept = ds->checkout(v);
    ASSERT_TRUE(kept) << kept.error().to_string();
    EXPECT_EQ(scan_ids(*kept), ids[v]) << "version " << v;
    for (const Fragment& fragment : kept->manifest().fragments) {
      for (const DataFile& file : fragment.files) used.insert("data/" + file.path);
      if (fragment.deletion_file) used.insert(fragment.deletion_file->relative_path(fragment.id));
    }
  }
  std::set<std::string> left;
  for (const std::string& path : files_below(location)) {
    if (!path.starts_with("_versions/") && !path.starts_with("_indices/")) left.insert(path);
  }
  EXPECT_EQ(left, used);
  // The newest version's index still answers; the segments only removed
  // versions used are gone (version 6 keeps the compaction's rebuilt one).
  auto newest = ds->checkout(6);
  ASSERT_TRUE(newest);
  EXPECT_EQ(scan_ids(*newest, "id = 42"), (std::vector<std::int64_t>{42}));
  auto segments = newest->list_indices();
  ASSERT_TRUE(segments);
  std::set<std::string> index_dirs;
  for (const auto& entry : fs::directory_iterator(location + "/_indices")) index_dirs.insert(entry.path().filename());
  std::set<std::string> wanted;
  for (const IndexInfo& info : *segments) wanted.insert(info.uuid);
  EXPECT_EQ(index_dirs, wanted);
  EXPECT_LT(files_below(location).size(), before.size());

  // A second run finds nothing more to do.
  auto again = ds->cleanup_old_versions({.superseded_before = Clock::now() + std::chrono::hours(1), .keep_versions = {2}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->versions_removed, 0u);
  EXPECT_EQ(again->files_removed, 0u);
}

// A version is judged by when it stopped being the newest: an old version
// whose successor came after the moment stays (a reader may have found it
// as the newest since then).
TEST(LanceCleanup, KeepsAVersionSupersededAfterTheMoment) {
  const std::string location = testing::fresh_dir("cleanup-moment") + "/t.lance";
  arrow::VectorBatchReader first(sample_input_schema(), {sample_batch(0, 10)});
  auto ds = Dataset::write(location, first, WriteMode::create);
  ASSERT_TRUE(ds);
  arrow::VectorBatchReader second(sample_input_schema(), {sample_batch(10, 10)});
  ASSERT_TRUE(ds->append(second));
  // Manifest times are kept to the millisecond: step clear of them.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto moment = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  arrow::VectorBatchReader third(sample_input_schema(), {sample_batch(20, 10)});
  ASSERT_TRUE(ds->append(third));
  auto cleaned = ds->cleanup_old_versions({.superseded_before = moment, .keep_versions = {}});
  ASSERT_TRUE(cleaned) << cleaned.error().to_string();
  EXPECT_EQ(version_numbers(*ds), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(scan_ids(*ds->checkout(2)), iota_ids(0, 20));
}

// Passes everything to `inner`, but fails every removal after the first
// `allowed` ones: a run stopped at that point.
class StoppingStore : public objstore::testing::ForwardingObjectStore {
 public:
  StoppingStore(std::shared_ptr<objstore::ObjectStore> inner, int allowed)
      : ForwardingObjectStore(std::move(inner)), allowed_(allowed) {}
  Status remove(std::string_view path) override {
    if (allowed_-- <= 0) return fail(Error(ErrorKind::unavailable, "stopped"));
    return inner_->remove(path);
  }
  Status remove_all(std::string_view prefix) override {
    if (allowed_-- <= 0) return fail(Error(ErrorKind::unavailable, "stopped"));
    return inner_->remove_all(prefix);
  }

 private:
  int allowed_;
};

TEST(LanceCleanup, AStopAfterAnyRemovalLeavesTheKeptVersionsReadable) {
  const std::string db = testing::fresh_dir("cleanup-stop");
  const std::string pristine = db + "/pristine.lance";
  auto ids = write_six_versions(pristine);
  const auto later = Clock::now() + std::chrono::hours(1);
  // The removals of an uninterrupted run: each stop point below is tried.
  int removals = 0;
  {
    fs::copy(pristine, db + "/count.lance", fs::copy_options::recursive);
    auto ds = Dataset::open(db + "/count.lance");
    ASSERT_TRUE(ds);
    auto stats = ds->cleanup_old_versions({.superseded_before = later, .keep_versions = {2}});
    ASSERT_TRUE(stats);
    removals = static_cast<int>(stats->files_removed + stats->versions_removed);
  }
  ASSERT_GE(removals, 6);  // four manifests, a deletion file, an index segment
  for (int stop = 0; stop < removals; ++stop) {
    const std::string location = db + "/stop-" + std::to_string(stop) + ".lance";
    fs::copy(pristine, location, fs::copy_options::recursive);
    auto inner = objstore::open_object_store(location);
    ASSERT_TRUE(inner);
    auto stopping = Dataset::open(std::make_shared<StoppingStore>(*inner, stop));
    ASSERT_TRUE(stopping);
    EXPECT_FALSE(stopping->cleanup_old_versions({.superseded_before = later, .keep_versions = {2}})) << stop;
    for (std::uint64_t v : {2u, 6u}) {
      auto kept = Dataset::open(location, v);
      ASSERT_TRUE(kept) << "stop " << stop << " version " << v << ": " << kept.error().to_string();
      EXPECT_EQ(scan_ids(*kept), ids[v]) << "stop " << stop << " version " << v;
    }
    auto rerun = Dataset::open(location);
    ASSERT_TRUE(rerun);
    ASSERT_TRUE(rerun->cleanup_old_versions({.superseded_before = later, .keep_versions = {2}})) << stop;
    EXPECT_EQ(version_numbers(*rerun), (std::vector<std::uint64_t>{2, 6})) << stop;
    EXPECT_EQ(files_below(location), files_below(db + "/count.lance")) << stop;
  }
}

// A real process killed with SIGKILL at a random point of its cleanup
// (fixed seed): the kept versions read whole, and a second run ends with
// exactly the files an uninterrupted run leaves.
TEST(LanceCleanup, SigkillDuringCleanupLeavesKeptVersionsReadable) {
  const std::string db = testing::fresh_dir("cleanup-kill");
  const std::string pristine = db + "/pristine.lance";
  std::map<std::uint64_t, std::vector<std::int64_t>> ids;
  {
    arrow::VectorBatchReader first(sample_input_schema(), {sample_batch(0, 5)});
    auto ds = Dataset::write(pristine, first, WriteMode::create);
    ASSERT_TRUE(ds);
    std::vector<std::int64_t> live = iota_ids(0, 5);
    ids[1] = live;
    for (std::int64_t i = 1; i < 40; ++i) {
      if (i % 10 == 0) {
        ASSERT_TRUE(ds->delete_rows(fmt::format("id = {}", i * 5 - 1)));
        std::erase(live, i * 5 - 1);
      } else {
        arrow::VectorBatchReader more(sample_input_schema(), {sample_batch(i * 5, 5)});
        ASSERT_TRUE(ds->append(more));
        for (std::int64_t id = i * 5; id < i * 5 + 5; ++id) live.push_back(id);
      }
      ids[ds->version()] = live;
    }
    ASSERT_EQ(ds->version(), 40u);
  }
  const auto later = Clock::now() + std::chrono::hours(1);
  const CleanupOptions options{.superseded_before = later, .keep_versions = {20}};
  fs::copy(pristine, db + "/reference.lance", fs::copy_options::recursive);
  ASSERT_TRUE(Dataset::open(db + "/reference.lance")->cleanup_old_versions(options));
  const auto reference_files = files_below(db + "/reference.lance");

  std::mt19937 rng(21);
  std::uniform_int_distribution<int> delay_us(0, 4000);
  for (int round = 0; round < 12; ++round) {
    const std::string location = db + "/round-" + std::to_string(round) + ".lance";
    fs::copy(pristine, location, fs::copy_options::recursive);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      auto ds = Dataset::open(location);
      const char ready = 'r';
      if (!ds || ::write(fds[1], &ready, 1) != 1) ::_exit(2);
      ::_exit(ds->cleanup_old_versions(options) ? 0 : 1);
    }
    ::close(fds[1]);
    char ready = 0;
    ASSERT_EQ(::read(fds[0], &ready, 1), 1);
    ::close(fds[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    for (std::uint64_t v : {20u, 40u}) {
      auto kept = Dataset::open(location, v);
      ASSERT_TRUE(kept) << "round " << round << " version " << v << ": " << kept.error().to_string();
      EXPECT_EQ(scan_ids(*kept), ids[v]) << "round " << round << " version " << v;
    }
    auto rerun = Dataset::open(location);
    ASSERT_TRUE(rerun);
    ASSERT_TRUE(rerun->cleanup_old_versions(options)) << round;
    EXPECT_EQ(files_below(location), reference_files) << round;
  }
}

// LanceDB opens the cleaned table at its newest and at its kept version.
TEST(LanceCleanup, CleanedTableOpensInLanceDb) {
  const std::string node_modules = std::string(CORVANE_SOURCE_DIR) + "/tests/node/node_modules";
  ASSERT_TRUE(fs::exists(node_modules + "/@lancedb/lancedb/package.json")) << "LanceDB test peer missing";
  const std::string db = testing::fresh_dir("cleanup-oracle");
  write_six_versions(db + "/t.lance");
  auto ds = Dataset::open(db + "/t.lance");
  ASSERT_TRUE(ds);
  ASSERT_TRUE(ds->cleanup_old_versions({.superseded_before = Clock::now() + std::chrono::hours(1), .keep_versions = {2}}));
  std::ofstream(db + "/spec.json") << R"J({"tables":[{"name":"t","count":87,"version":6,"key":"id",
     "fields":["id:Int64:false","name:Utf8:true","flag:Bool:true","ts:Timestamp<NANOSECOND, UTC>:true",
               "score:Float64:true","doc:LargeBinary:true","payload:LargeBinary:true"],
     "filters":[{"where":"id = 42","ids":[42]},{"where":"id < 5","ids":[3,4]}],
     "versions":[{"version":2,"count":80}]}]})J";
  const std::string script = std::string(CORVANE_SOURCE_DIR) + "/corvane-lance/tests/oracle/lancedb_oracle.mjs";
  auto [status, out] = testing::run_command("node '" + script + "' check '" + node_modules + "' '" + db + "' '" + db +
                                            "/spec.json' 2>&1");
  EXPECT_EQ(status, 0) << out;
}

}  // namespace
}  // namespace corvane::lance
