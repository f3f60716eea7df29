// The clean-up end of the maintenance after a progressive import: option
// checks, the vacuum of old table versions on local roots (never on object
// stores), the maintained-version check and which generations expire.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "corvane-lance/src/table/dataset.h"
#include "corvane-tessaly/src/store/storyline/current_commit.h"
#include "corvane-tessaly/src/store/storyline/maintenance_publish.h"
#include "corvane-tessaly/src/store/storyline/maintenance_vacuum.h"
#include "corvane-tessaly/tests/store/storyline_store_support.h"
#include "corvane-tessaly/tests/support/temp_files.h"

namespace corvane::tessaly {
namespace {

using namespace storyline_testing;
namespace fs = std::filesystem;

// Checks what maintenance may delete by listing table versions and generation directories before
// and after it. The vacuum tests note the snapshot CURRENT points at, run maintenance with a
// retention of zero and compare versions, rows and documents; the snapshot has to be noted first,
// because the run commits a new pointer. The other tests cover rejected options and call the
// cut-off, version check and generation clean-up directly. The listing here opens the latest
// version of a table; if the open or the listing fails, it records a test failure and returns an
// empty list.
std::vector<std::uint64_t> table_versions(const std::string& location) {
  std::vector<std::uint64_t> out;
  auto table = lance::Dataset::open(location);
  EXPECT_TRUE(table) << location;
  if (!table) return out;
  auto versions = table->versions();
  EXPECT_TRUE(versions);
  // The order of versions() is kept, and the tests read front() as the oldest version still
  // present.
  if (versions) for (const auto& v : *versions) out.push_back(v.version);
  return out;
}

// Opens the table at exactly this version, so a version whose files were vacuumed shows up as a
// failed open. A failed open or count gives 0.
std::uint64_t rows_at(const std::string& location, std::uint64_t version) {
  auto table = lance::Dataset::open(location, version);
  EXPECT_TRUE(table) << location << " at " << version << ": " << (table ? "" : table.error().to_string());
  if (!table) return 0;
  auto rows = table->count_rows();
  return rows ? *rows : 0;
}

// Three publishes, one with a cell large enough for the content store.
void publish_three_batches(const StorylineStore& store) {
  // Separate publishes give the tables a history to vacuum. Together they hold 4 documents and 3 +
  // 2 + 1 + 2 = 8 steps. A failed assertion returns from this helper only; the calling test goes
  // on.
  ASSERT_TRUE(publish(store, {make_document("a", 3), make_document("b", 2, 200'000)}, StorylinePublishMode::Append));
  ASSERT_TRUE(publish(store, {make_document("c", 1)}, StorylinePublishMode::Append));
  ASSERT_TRUE(publish(store, {make_document("d", 2)}, StorylinePublishMode::Append));
}

TEST(StorylineMaintenanceVacuum, OptionChecksComeBeforeAnyWork) {
  struct Case {
    std::uint64_t target_rows;
    std::optional<StorylineVacuumRetention> retention;
    std::string message;
  };
  // The second case breaks both rules, a zero target and an oversized retention, and expects the
  // budget message, which fixes the order of the two checks.
  const std::vector<Case> cases = {
      {0, std::nullopt, "Storyline compaction target and source budgets must be greater than zero"},
      {0, StorylineVacuumRetention(9'223'372'037), "Storyline compaction target and source budgets must be greater than zero"},
      {1, StorylineVacuumRetention(9'223'372'037), "Storyline Lance vacuum retention is too large"},
      {1, StorylineVacuumRetention(UINT64_MAX), "Storyline Lance vacuum retention is too large"},
  };
  TempDir dir;
  ManualClock clock;
  auto store = open_storyline_store(dir.path().string(), clock.writer_clock());
  ASSERT_TRUE(store);
  ASSERT_TRUE(publish(*store, {make_document("a", 1)}, StorylinePublishMode::Append));
  // The whole control record is compared after each rejected run, so a lease left behind would
  // show as well as a new commit.
  const auto before = read_storyline_current(*store)->control;
  for (const Case& c : cases) {
    auto run = publish_storyline_maintenance(
        *store, {}, {.compact_tables = true, .compaction_target_rows = c.target_rows, .vacuum_retention = c.retention});
    ASSERT_FALSE(run) << c.message;
    EXPECT_EQ(run.error().message(), "finalize Storyline indexes after progressive import");
    // The cause follows the context after a colon, while message() above gives the context alone.
    EXPECT_EQ(run.error().to_string(), "finalize Storyline indexes after progressive import: " + c.message);
    EXPECT_EQ(read_storyline_current(*store)->control, before) << c.message;  // no lease, no commit
  }
  // The largest retention that fits, and one second more.
  const auto now = std::chrono::system_clock::now();
  // 9'223'372'036 seconds are 9'223'372'036'000'000'000 nanoseconds, just below the signed 64-bit
  // maximum of 9'223'372'036'854'775'807; one second more goes past it.
  EXPECT_TRUE(storyline_vacuum_cutoff(now, StorylineVacuumRetention(9'223'372'036)));
  EXPECT_FALSE(storyline_vacuum_cutoff(now, StorylineVacuumRetention(9'223'372'037)));
  EXPECT_EQ(*storyline_vacuum_cutoff(now, StorylineVacuumRetention(60)), now - std::chrono::seconds(60));
}

// With the whole history older than the retention, a local root keeps only
// the versions from the replaced snapshot's on; a reader that pinned the
// replaced snapshot still reads it, and the new snapshot reads the same
// documents.
TEST(StorylineMaintenanceVacuum, LocalRootKeepsTheReplacedAndNewerVersionsOnly) {
  TempDir dir;
  ManualClock clock;
  auto store = open_storyline_store(dir.path().string(), clock.writer_clock());
  ASSERT_TRUE(store);
  publish_three_batches(*store);
  const auto replaced = storyline_paths_for_pointer(store->root_uri, *read_storyline_current(*store)->control.committed);
  // The 200'000 cell must have reached the objects table, or that table would have no pinned
  // version to check below.
  ASSERT_NE(replaced.objects_version, 0u);
  const std::uint64_t replaced_steps_rows = rows_at(replaced.steps_uri, replaced.steps_version);
  // Version 1 is still there before the run, so its absence afterwards is the work of the vacuum.
  ASSERT_EQ(table_versions(replaced.runs_uri).front(), 1u);

  // A retention of zero makes all the history old enough to go, so age no longer protects the
  // replaced snapshot and only its pinned versions mark where deletion stops.
  auto report = publish_storyline_maintenance(*store, {},
                                              {.compact_tables = true,
                                               .vacuum_retention = StorylineVacuumRetention(0),
                                               .remove_unused_generations = true});
  ASSERT_TRUE(report) << report.error().to_string();
  const auto now = storyline_paths_for_pointer(store->root_uri, *read_storyline_current(*store)->control.committed);
  const std::vector<std::pair<std::string, std::uint64_t>> tables = {{replaced.runs_uri, replaced.runs_version},
                                                                     {replaced.steps_uri, replaced.steps_version},
                                                                     {replaced.tool_calls_uri, replaced.tool_calls_version},
                                                                     {replaced.objects_uri, replaced.objects_version}};
  for (const auto& [location, pinned] : tables) {
    const auto versions = table_versions(location);
    // front() on an empty vector is undefined, so an empty listing has to stop the test here.
    ASSERT_FALSE(versions.empty());
    EXPECT_EQ(versions.front(), pinned) << location;  // everything older is gone
  }
  // Being listed is not enough: the replaced version must still open and count the same rows.
  EXPECT_EQ(rows_at(replaced.steps_uri, replaced.steps_version), replaced_steps_rows);
  EXPECT_EQ(rows_at(now.steps_uri, now.steps_version), replaced_steps_rows);
  auto documents = read_committed(*store);
  ASSERT_TRUE(documents) << documents.error().to_string();
  EXPECT_EQ(documents->documents.size(), 4u);
  // Comparing the full document also reads the large cell back, which shows that its content
  // survived the vacuum.
  EXPECT_EQ(documents->documents.at("b"), make_document("b", 2, 200'000));
}

TEST(StorylineMaintenanceVacuum, ObjectStoreRootIsNeverVacuumed) {
  TempDir dir;
  ManualClock clock;
  auto root = make_publish_root(PublishRoot::shared_memory, dir.path(), "vacuum");
  ASSERT_TRUE(root);
  auto store = open_storyline_store(*root, clock.writer_clock());
  ASSERT_TRUE(store);
  publish_three_batches(*store);
  const auto replaced = storyline_paths_for_pointer(store->root_uri, *read_storyline_current(*store)->control.committed);
  const auto before = table_versions(replaced.runs_uri);
  // The options are the same as in the local test, so the kind of root is what makes the
  // difference.
  auto report = publish_storyline_maintenance(*store, {},
                                              {.compact_tables = true,
                                               .vacuum_retention = StorylineVacuumRetention(0),
                                               .remove_unused_generations = true});
  ASSERT_TRUE(report) << report.error().to_string();
  auto after = table_versions(replaced.runs_uri);
  // Without this check, resize could pad a shorter list with zeros instead of cutting it.
  ASSERT_GE(after.size(), before.size());
  // Maintenance may add versions, so only the old prefix is compared. With {1,2,3} before,
  // {1,2,3,4} is cut to {1,2,3} and matches, while {2,3,4} would show that version 1 was deleted.
  after.resize(before.size());
  EXPECT_EQ(after, before);
  EXPECT_EQ(read_committed(*store)->documents.size(), 4u);
}

TEST(StorylineMaintenanceVacuum, MaintainedVersionsMustExist) {
  TempDir dir;
  ManualClock clock;
  auto store = open_storyline_store(dir.path().string(), clock.writer_clock());
  ASSERT_TRUE(store);
  ASSERT_TRUE(publish(*store, {make_document("a", 1)}, StorylinePublishMode::Append));
  const auto committed = storyline_paths_for_pointer(store->root_uri, *read_storyline_current(*store)->control.committed);
  // The order is runs, steps, tool_calls and must match the kind index that storyline_table_name
  // takes in the loop.
  const StorylineTableVersions present = {committed.runs_version, committed.steps_version, committed.tool_calls_version};
  EXPECT_TRUE(check_maintained_table_versions(committed, present));
  for (int kind = 0; kind < 3; ++kind) {
    StorylineTableVersions versions = present;
    // Only one table gets a version that does not exist, so the error has to name that table and
    // no other.
    versions[static_cast<std::size_t>(kind)] = 999;
    auto checked = check_maintained_table_versions(committed, versions);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), fmt::format("missing maintained {} version", storyline_table_name(kind)));
  }
}

// Which generation directories go: with a retention, only those whose name
// shows they were made before the cut-off; the two pointers' generations
// never.
TEST(StorylineMaintenanceVacuum, OnlyGenerationsCreatedBeforeTheCutOffExpire) {
  TempDir dir;
  ManualClock clock;
  auto store = open_storyline_store(dir.path().string(), clock.writer_clock());
  ASSERT_TRUE(store);
  const auto now = std::chrono::system_clock::now();
  // Generation names carry their creation time as nanoseconds since the epoch, so a directory's
  // age comes from its name and not from its file times.
  const auto ns = [](std::chrono::system_clock::time_point t) {
    return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
  };
  const std::string young = "gen-" + ns(now - std::chrono::minutes(5)) + "-1-1";
  const std::string old = "gen-" + ns(now - std::chrono::hours(2)) + "-1-2";
  const std::string committed_old = "gen-" + ns(now - std::chrono::hours(3)) + "-1-3";
  const std::string replaced_old = "gen-" + ns(now - std::chrono::hours(4)) + "-1-4";
  // gen-unnamed has no readable time, while gen-1-2-3 reads as one nanosecond after the epoch and
  // so counts as very old.
  for (const std::string& name : {young, old, committed_old, replaced_old, std::string("gen-unnamed"), std::string("gen-1-2-3")}) {
    fs::create_directories(dir.path() / "generations" / name / "runs.lance");
    std::ofstream(dir.path() / "generations" / name / "runs.lance" / "x") << "x";
  }
  auto removed = remove_expired_storyline_generations(*store, {committed_old, replaced_old}, now - std::chrono::hours(1));
  ASSERT_TRUE(removed) << removed.error().to_string();
  // The two are the 2-hour-old generation and gen-1-2-3. Those of 3 and 4 hours are older than the
  // one-hour cut-off too, but are on the list to keep.
  EXPECT_EQ(*removed, 2u);
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path() / "generations")) left.insert(entry.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{young, committed_old, replaced_old, "gen-unnamed"}));
  // Without a retention every generation not in use goes.
  auto all = remove_expired_storyline_generations(*store, {committed_old}, std::nullopt);
  ASSERT_TRUE(all);
  left.clear();
  for (const auto& entry : fs::directory_iterator(dir.path() / "generations")) left.insert(entry.path().filename());
  // This time replaced_old is not on the list to keep, so it goes together with young and
  // gen-unnamed, whose age no longer matters.
  EXPECT_EQ(left, (std::set<std::string>{committed_old}));
}

}  // namespace
}  // namespace corvane::tessaly
