// The maintenance publish that ends a progressive import.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "corvane-lance/src/table/dataset.h"
#include "corvane-tessaly/src/store/storyline/current_commit.h"
#include "corvane-tessaly/src/store/storyline/maintenance_publish.h"
#include "corvane-tessaly/src/store/storyline/writer_lease.h"
#include "corvane-tessaly/tests/store/storyline_store_support.h"
#include "corvane-tessaly/tests/support/temp_files.h"

namespace corvane::tessaly {
namespace {

using namespace storyline_testing;

// Runs the maintenance publish on temporary local roots and checks what it commits and how it
// deals with the writer lease. Each test seeds the root through publish, runs maintenance and
// reads CURRENT back, since the committed pointer and the lease both live in that one control
// record. A root with nothing committed is left unwritten; otherwise a successful run adds a
// generation whose parent is the one it found. A lease held by another writer ends the run with an
// error, unless its owner process has exited, in which case it is broken without a wait.
TEST(StorylineMaintenancePublish, EmptyRootThenIndexedCommitWithoutLease) {
  TempDir dir;
  ManualClock clock;
  auto store = open_storyline_store(dir.path().string(), clock.writer_clock());
  ASSERT_TRUE(store);
  std::vector<std::string> stages;
  // The view is copied into an owned string, because the message need not outlive the callback.
  MaintenanceProgress progress{[&](std::string_view m) { stages.emplace_back(m); }, nullptr};
  auto empty = publish_storyline_maintenance(*store, progress);
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_TRUE(empty->generation.empty());
  EXPECT_FALSE(read_storyline_current(*store)->exists);  // no lease, no write

  ASSERT_TRUE(publish(*store, {make_document("a", 3), make_document("b", 2)}, StorylinePublishMode::Append));
  ASSERT_TRUE(publish(*store, {make_document("c", 1)}, StorylinePublishMode::Append));
  // Copied before the run, because the run replaces the committed pointer that the parent and
  // table checks compare with.
  const auto before = read_storyline_current(*store)->control.committed;
  auto report = publish_storyline_maintenance(*store, progress);
  ASSERT_TRUE(report) << report.error().to_string();
  const auto control = read_storyline_current(*store)->control;
  EXPECT_EQ(control.committed->generation, report->generation);
  EXPECT_EQ(control.committed->parent_generation, before->generation);
  EXPECT_EQ(control.committed->table_generation, before->table_generation);
  EXPECT_FALSE(control.lease);  // kept by the commit, released afterwards
  // Opening at the pinned steps_version rather than the latest shows that the index belongs to the
  // committed snapshot itself.
  auto steps = lance::Dataset::open(storyline_paths_for_pointer(store->root_uri, *control.committed).steps_uri,
                                    control.committed->steps_version);
  ASSERT_TRUE(steps);
  EXPECT_FALSE(steps->indices_named("tessaly_effective_kind_idx")->empty());
  EXPECT_EQ(read_committed(*store)->documents.size(), 3u);
  EXPECT_EQ(stages.back(), "optimize indices done");
}

TEST(StorylineMaintenancePublish, FailuresCarryTheFinalizeContext) {
  TempDir dir;
  ManualClock clock;
  auto store = open_storyline_store(dir.path().string(), clock.writer_clock());
  ASSERT_TRUE(store);
  ASSERT_TRUE(publish(*store, {make_document("a", 1)}, StorylinePublishMode::Append));
  auto other = open_storyline_store(dir.path().string(), clock.writer_clock());
  const auto generation = read_storyline_current(*store)->control.committed->generation;
  ASSERT_TRUE(acquire_writer_lease(*other, "live-writer", generation));
  auto blocked = publish_storyline_maintenance(*store);
  ASSERT_FALSE(blocked);
  // message() holds only the outer context; the cause further down the chain shows up in
  // to_string().
  EXPECT_EQ(blocked.error().message(), "finalize Storyline indexes after progressive import");
  EXPECT_NE(blocked.error().to_string().find("still held after 30 visibility retries"), std::string::npos);
}

// A lease left by a local writer that has exited (an import killed between
// its batches and its maintenance) does not stall the run for its TTL.
TEST(StorylineMaintenancePublish, LeaseOfAnExitedLocalWriterIsBrokenAtOnce) {
  TempDir dir;
  ManualClock clock;
  auto store = open_storyline_store(dir.path().string(), clock.writer_clock());
  ASSERT_TRUE(store);
  ASSERT_TRUE(publish(*store, {make_document("a", 1)}, StorylinePublishMode::Append));
  const pid_t child = ::fork();
  // _exit skips the exit handlers and stream flushing that the child inherited from the test
  // process.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  // Until it is reaped the child is a zombie whose pid still exists, so the wait must come before
  // maintenance judges the owner.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The pid is the third field: child 4242 gives gen-1700000000000000000-4242-0.
  const std::string dead_owner = fmt::format("gen-1700000000000000000-{}-0", child);
  const auto generation = read_storyline_current(*store)->control.committed->generation;
  ASSERT_TRUE(acquire_writer_lease(*store, dead_owner, generation));
  auto report = publish_storyline_maintenance(*store);
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(clock.warnings_with("Storyline writer lease still held; retrying in case object-store CURRENT is stale"), 0u);
  EXPECT_FALSE(read_storyline_current(*store)->control.lease);
  EXPECT_EQ(read_committed(*store)->documents.size(), 1u);
}

}  // namespace
}  // namespace corvane::tessaly
