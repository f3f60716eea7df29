/*
 * Checks the rules that keep an events root consistent when several writers compete for it. A
 * writer first claims a fence, an epoch plus a writer id, and then changes the manifest by
 * publishing or merging segments under that fence. The rule functions take a manifest and return
 * an updated, unchanged or refused result, or an error, so most cases run on manifests built in
 * memory. The claim cases use a real directory, and the last one adds a second process to show
 * that a take-over shuts out the earlier writer.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "corvane-base/src/fs/file_io.h"
#include "corvane-tessaly/src/store/events/manifest.h"
#include "corvane-tessaly/src/store/events/segments.h"
#include "corvane-tessaly/tests/support/temp_files.h"

namespace corvane::tessaly {
namespace {

EventSegment seg(std::string id, std::uint64_t version, std::uint64_t rows, std::uint8_t level = 0, bool sealed = false) {
  return EventSegment{std::move(id), version, rows, level, sealed};
}

// Builds a manifest that satisfies the row-count rule, so a case breaks only what it changes on
// purpose. The rows are summed before the vector is moved into the manifest; afterwards there
// would be nothing left to add up.
EventManifest manifest_with(std::vector<EventSegment> segments) {
  EventManifest m;
  m.revision = 3;
  m.fact_version = 2;
  m.active_writer = {1, "w"};
  for (const auto& s : segments) m.fact_rows += s.rows;
  m.segments = std::move(segments);
  return m;
}

// Success becomes the text "ok", so a call that should have failed shows up as a plain string
// mismatch instead of an access to a missing error.
std::string error_of(const auto& result) { return result ? std::string("ok") : result.error().to_string(); }

TEST(EventManifest, ClaimOnEmptyRootThenTakeOver) {
  TempDir dir;
  EventStore store;
  std::string root = (dir.path() / "events.lance").string();
  auto first = store.claim_writer_fence(root, "a");
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->revision, 1u);
  EXPECT_EQ(first->fact_rows, 0u);
  EXPECT_EQ(first->active_writer, (EventWriterFence{1, "a"}));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "events.lance" / "_manifest.lock"));
  // Claiming without an explicit fence takes the next epoch even for the same writer id, so a
  // restarted writer fences out its earlier self.
  auto second = store.claim_writer_fence(root, "a");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->active_writer.epoch, 2u);
  EXPECT_EQ(second->revision, 2u);
  // An explicit fence overrides the writer id argument, so "x" has no effect. Claiming the fence
  // that is already active changes nothing, and the revision stays at 2.
  auto same = store.claim_writer_fence(root, "x", EventWriterFence{2, "a"});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->revision, 2u);
  // Against the active fence {2, "a"}, the same epoch with another id is a conflict of ownership,
  // while a lower epoch is stale. Only a higher epoch takes over, and it may skip numbers, as the
  // jump to 9 shows.
  EXPECT_EQ(error_of(store.claim_writer_fence(root, "x", EventWriterFence{2, "b"})),
            "event writer epoch is already owned");
  EXPECT_EQ(error_of(store.claim_writer_fence(root, "x", EventWriterFence{1, "a"})), "stale event writer fence");
  auto jump = store.claim_writer_fence(root, "x", EventWriterFence{9, "c"});
  ASSERT_TRUE(jump);
  EXPECT_EQ(jump->active_writer, (EventWriterFence{9, "c"}));
  auto stored = read_whole_file(dir.path() / "events.lance" / "_manifest.json");
  ASSERT_TRUE(stored);
  // Revision 3 accounts for the two plain claims and the jump; the repeated claim and the two
  // refusals wrote nothing.
  EXPECT_TRUE(stored->starts_with("{\n  \"revision\": 3,"));
}

TEST(EventManifest, Validation) {
  struct Case {
    EventManifest manifest;
    std::string message;
  };
  EventManifest mismatch = manifest_with({seg("a", 1, 4), seg("b", 1, 5)});
  mismatch.fact_rows = 10;
  // Two rules are broken here, a zero version and a repeated id. The expected message fixes which
  // one is reported: the version of the first segment.
  EventManifest order = manifest_with({seg("a", 0, 1), seg("b", 1, 1), seg("b", 1, 1)});
  EventManifest blank_writer = manifest_with({});
  // A writer id made only of spaces counts as empty.
  blank_writer.active_writer.writer_id = "   ";
  EventManifest zero_epoch = manifest_with({});
  zero_epoch.active_writer.epoch = 0;
  std::vector<Case> cases = {
      {mismatch, "event manifest fact_rows 10 does not match visible segment rows 9"},
      {order, "event segment version must be non-zero"},
      {manifest_with({seg("", 1, 1)}), "event segment id must not be empty"},
      {manifest_with({seg("a", 1, 1), seg("a", 2, 1)}), "duplicate event segment id"},
      {blank_writer, "event writer fence writer_id must not be empty"},
      {zero_epoch, "event writer fence epoch must be non-zero"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(validate_event_manifest(c.manifest)), c.message);
}

TEST(EventManifest, SegmentPathsAndWindow) {
  // Trailing slashes of the root are dropped, so the joined path has a single separator and the
  // scheme keeps its double slash.
  EXPECT_EQ(event_segment_path("s3://b/root//", "x"), "s3://b/root/segments/x.lance");
  EXPECT_TRUE(new_event_segment_id(3).starts_with("e3-"));
  EXPECT_EQ(new_event_segment_id(3).size(), 3u + 36u);
  // Only c and d are neighbours that are both sealed: the open b cuts a off from them, so a window
  // of two starts at c. Sealed neighbours on different levels do not form a window either, as the
  // last check shows.
  auto m = manifest_with({seg("a", 1, 1, 0, true), seg("b", 1, 1), seg("c", 1, 1, 0, true), seg("d", 1, 1, 0, true)});
  auto window = find_sealed_segment_window(m, 2);
  ASSERT_TRUE(window);
  EXPECT_EQ((*window)[0].id, "c");
  EXPECT_EQ((*window)[1].id, "d");
  EXPECT_FALSE(find_sealed_segment_window(manifest_with({seg("a", 1, 1, 0, true), seg("b", 1, 1, 1, true)}), 2));
}

TEST(EventManifest, PublicationRules) {
  EventWriterFence fence{1, "w"};
  auto base = manifest_with({});
  auto publish = [&](const EventManifest& m, EventSegment s) { return apply_segment_publication(m, {fence, s}); };
  // std::get throws when the result holds another alternative, so each use also checks that the
  // publication really changed the manifest.
  auto next_of = [](const Result<ManifestUpdate>& u) { return std::get<ManifestUpdated>(*u).next; };
  auto first = publish(base, seg("A", 1, 10));
  ASSERT_TRUE(first);
  EventManifest m1 = next_of(first);
  EXPECT_EQ(m1.revision, base.revision + 1);
  EXPECT_EQ(m1.fact_rows, 10u);
  EXPECT_EQ(m1.fact_version, base.fact_version + 1);
  // Publishing exactly what the manifest already holds is reported as unchanged, so repeating a
  // publication does not use up a revision.
  EXPECT_TRUE(std::holds_alternative<ManifestUnchanged>(*publish(m1, seg("A", 1, 10))));
  // The row count is the segment's new total and not an increment: going from 10 to 15 leaves
  // fact_rows at 15, not 25.
  EventManifest m2 = next_of(publish(m1, seg("A", 2, 15)));
  EXPECT_EQ(m2.fact_rows, 15u);
  // Sealing at the same version and row count is allowed, and fact_version stays put because no
  // rows were added.
  EventManifest sealed = next_of(publish(m2, seg("A", 2, 15, 0, true)));
  EXPECT_EQ(sealed.fact_version, m2.fact_version);
  struct Case {
    const EventManifest* manifest;
    EventSegment segment;
    std::string message;
  };
  // m2 holds A at version 2 with 15 rows. Twelve rows would go backwards, and 16 rows at version 2
  // is refused even when sealing, since new rows need a new version. The level is fixed for
  // ordinary publications.
  std::vector<Case> cases = {
      {&m2, seg("A", 2, 12), "event segment publication cannot move version or row count backwards"},
      {&sealed, seg("A", 3, 15), "event segment publication cannot reopen a sealed segment"},
      {&m2, seg("A", 2, 16), "event segment publication must advance version or seal the segment"},
      {&m2, seg("A", 2, 16, 0, true), "event segment publication must advance version or seal the segment"},
      {&m2, seg("A", 3, 16, 1), "event segment publication cannot change compaction level"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(publish(*c.manifest, c.segment)), c.message) << c.segment.id;
  auto stale = apply_segment_publication(m2, {EventWriterFence{1, "other"}, seg("A", 3, 20)});
  ASSERT_TRUE(stale);
  // A stale fence is a successful result that holds a refusal, unlike the rule violations above,
  // which are errors. Callers of the rule functions have to check for both.
  EXPECT_EQ(std::get<ManifestRefused>(*stale).error, EventFenceError::Stale);
  EXPECT_EQ(error_of(apply_segment_publication(std::nullopt, {fence, seg("A", 1, 1)})),
            "event manifest disappeared during publish");
}

TEST(EventManifest, MergeRules) {
  EventWriterFence fence{1, "w"};
  auto m = manifest_with({seg("A", 1, 1), seg("B", 1, 2, 0, true), seg("C", 1, 3, 0, true), seg("D", 1, 4)});
  // B and C with 2 + 3 rows become M with 5, which takes their place between A and D. The total
  // row count is unchanged, but the revision still goes up.
  auto merged = apply_segment_merge(m, {fence, {m.segments[1], m.segments[2]}, seg("M", 1, 5, 1, true)});
  ASSERT_TRUE(merged);
  const auto& next = std::get<ManifestUpdated>(*merged).next;
  ASSERT_EQ(next.segments.size(), 3u);
  EXPECT_EQ(next.segments[1].id, "M");
  EXPECT_EQ(next.fact_rows, m.fact_rows);
  EXPECT_EQ(next.revision, m.revision + 1);
  // The merge inputs are compared with the manifest's current entries. If an input has moved to
  // another version since it was chosen, the merge is refused, because the merged rows would not
  // match it.
  auto changed = m.segments[1];
  changed.version = 2;
  auto refused = apply_segment_merge(m, {fence, {changed, m.segments[2]}, seg("M", 1, 5, 1, true)});
  EXPECT_EQ(std::get<ManifestRefused>(*refused).error, EventFenceError::PublicationChanged);
  EXPECT_EQ(error_of(apply_segment_merge(m, {fence, {m.segments[1], m.segments[2]}, seg("M", 1, 6, 1, true)})),
            "event segment merge must preserve row count");
  // The merge step itself accepts an output id already used by a segment outside the window. The
  // duplicate is caught by validate_event_manifest, so a merged manifest has to pass validation
  // before it is stored.
  auto reuse = apply_segment_merge(m, {fence, {m.segments[1], m.segments[2]}, seg("A", 1, 5, 1, true)});
  ASSERT_TRUE(reuse);
  EXPECT_EQ(error_of(validate_event_manifest(std::get<ManifestUpdated>(*reuse).next)), "duplicate event segment id");
}

// Two processes claiming one local root: each take-over fences the other out.
TEST(EventManifest, StaleFenceAcrossProcesses) {
  TempDir dir;
  std::string root = (dir.path() / "events.lance").string();
  EventStore store;
  auto mine = store.claim_writer_fence(root, "parent");
  ASSERT_TRUE(mine);
  pid_t child = ::fork();
  // The child opens its own store and leaves through _exit, which skips destructors and exit
  // handlers. A normal return would run the inherited TempDir cleanup and the rest of the test
  // program in the child.
  if (child == 0) {
    EventStore other;
    auto theirs = other.claim_writer_fence(root, "child");
    ::_exit(theirs && theirs->active_writer.epoch == 2 ? 0 : 1);
  }
  int status = 0;
  // Waiting here puts the child's claim of epoch 2 before the parent's publication, so the refusal
  // below does not depend on timing.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The parent still holds epoch 1. The refusal must also leave the stored manifest alone: the
  // child remains the writer and no segment appears.
  auto refused = publish_event_segment(store, root, {mine->active_writer, seg("e1-x", 1, 1)});
  EXPECT_EQ(error_of(refused), "stale event writer fence");
  auto current = store.read_manifest(root);
  ASSERT_TRUE(current && *current);
  EXPECT_EQ((*current)->active_writer.writer_id, "child");
  EXPECT_TRUE((*current)->segments.empty());
}

}  // namespace
}  // namespace corvane::tessaly
