// The pieces that let one append batch make many events roots durable at
// once: segment files written unflushed, manifests staged under their lock,
// and the batch append over several roots.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "corvane-base/src/fs/file_io.h"
#include "corvane-tessaly/src/store/events/deferred_sync_store.h"
#include "corvane-tessaly/src/store/events/pinned_event_source.h"
#include "corvane-tessaly/src/store/events/pinned_reads.h"
#include "corvane-tessaly/src/store/events/segments.h"
#include "corvane-tessaly/tests/support/temp_files.h"

namespace corvane::tessaly {
namespace event_group_commit_tests {

namespace fs = std::filesystem;

// The doubled braces are fmt escapes, so seq 7 is parsed from
// {"seq":7,"source":"test","kind":"message","payload":{}}. The timestamp is set afterwards and
// follows the seq, here 1007, so events with different seqs also differ in time.
EventRecord group_commit_event(std::uint64_t seq) {
  auto event = read_event_record(fmt::format(R"({{"seq":{},"source":"test","kind":"message","payload":{{}}}})", seq));
  EXPECT_TRUE(event);
  event->identity.timestamp_unix_ms = 1000 + seq;
  return *event;
}

// Returns the whole listing rather than looking for known names, so a leftover staging file shows
// up as an extra entry. directory_iterator gives no fixed order, hence the sort before callers
// compare with a literal list.
std::vector<std::string> group_commit_dir_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DeferredSyncStore, WritesInPlaceAndNamesWhatToFlush) {
  TempDir dir;
  auto root = dir.path() / "seg.lance";
  auto store = DeferredSyncStore::open(root.string());
  ASSERT_TRUE(store) << store.error().to_string();
  // This put creates both the store root and data/ on the way, which is why the list of paths to
  // flush below reaches up to the temp directory.
  auto put = (*store)->put("data/a.lance", "abc", {});
  ASSERT_TRUE(put) << put.error().to_string();
  EXPECT_EQ(put->content_length, 3u);
  auto read = (*store)->read("data/a.lance", std::nullopt);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "abc");
  // The new file, its directory, and the parents of the two directories
  // the write created.
  auto unsynced = (*store)->take_unsynced();
  // The comparison depends on order: the parents of the new directories from the outside in, then
  // the file, then the directory holding it. Directories are listed because a new name survives a
  // crash only once the directory that contains it has been synced.
  std::vector<std::string> expected = {dir.path().string(), root.string(), (root / "data/a.lance").string(),
                                       (root / "data").string()};
  EXPECT_EQ(unsynced, expected);
  // Taking the list also empties it. The caller that takes the paths is the one that has to flush
  // them, since a second call will not name them again.
  EXPECT_TRUE((*store)->take_unsynced().empty());
  EXPECT_TRUE(sync_paths(unsynced));
  // No staging file is left, and listings show the object alone.
  EXPECT_EQ(group_commit_dir_names(root / "data"), std::vector<std::string>{"a.lance"});
  auto listed = (*store)->list("data/", false);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].path, "data/a.lance");
}

TEST(DeferredSyncStore, CreateOnlyAndBadPaths) {
  TempDir dir;
  auto store = DeferredSyncStore::open((dir.path() / "seg").string());
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->put("_versions/1.manifest", "one", {.if_match = std::nullopt, .if_not_exists = true}));
  // A create-only put on an existing name reports already_exists and keeps the first content. The
  // listing below also shows that the refused write leaves nothing beside the object.
  auto again = (*store)->put("_versions/1.manifest", "two", {.if_match = std::nullopt, .if_not_exists = true});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().detail(), Detail::already_exists);
  EXPECT_EQ(*(*store)->read("_versions/1.manifest", std::nullopt), "one");
  EXPECT_EQ(group_commit_dir_names(dir.path() / "seg/_versions"), std::vector<std::string>{"1.manifest"});
  // Without if_not_exists the same path is simply overwritten.
  ASSERT_TRUE((*store)->put("_versions/1.manifest", "three", {}));
  EXPECT_EQ(*(*store)->read("_versions/1.manifest", std::nullopt), "three");
  // Object paths must be relative and name a file: empty, absolute, dot-segment and trailing-slash
  // forms are all refused. The root passed to open has the opposite rule, as a relative directory
  // is an error there.
  for (std::string bad : {"", "/abs", "a/../b", "a/./b", "dir/"}) EXPECT_FALSE((*store)->put(bad, "x", {})) << bad;
  EXPECT_FALSE(DeferredSyncStore::open("relative/dir"));
}

TEST(DeferredSyncStore, SyncOfAMissingPathFailsNamingIt) {
  TempDir dir;
  std::string missing = (dir.path() / "gone").string();
  // The existing directory comes first, so the error has to name the path that failed and not just
  // the first one in the list. An empty list counts as success.
  std::vector<std::string> paths = {dir.path().string(), missing};
  auto synced = sync_paths(paths);
  ASSERT_FALSE(synced);
  EXPECT_TRUE(synced.error().to_string().starts_with("sync " + missing + ": ")) << synced.error().to_string();
  EXPECT_TRUE(sync_paths({}));
}

TEST(StagedEventManifest, InvisibleUntilFinishedAndAbandonedWhenDropped) {
  TempDir dir;
  EventStore store;
  std::string root = (dir.path() / "events.lance").string();
  auto claimed = store.claim_writer_fence(root, "w");
  ASSERT_TRUE(claimed) << claimed.error().to_string();
  // The segment fields are id, version, rows, level and sealed, so this publishes version 1 of
  // e1-a with 4 rows, unsealed. The fence is the one just claimed; any other would be refused.
  SegmentPublication publication{claimed->active_writer, EventSegment{"e1-a", 1, 4, 0, false}};
  // The decision is a function of the current manifest, not a finished manifest, so the fence
  // check and the new revision are worked out from what the store holds at staging time.
  auto decide = [&](const std::optional<EventManifest>& current) {
    return apply_segment_publication(current, publication);
  };
  {
    auto staged = store.stage_local_commit(root, decide);
    ASSERT_TRUE(staged) << staged.error().to_string();
    ASSERT_TRUE(staged->staging_path());
    // The first claim made revision 1, so the staged manifest already says 2 while read_manifest
    // still returns 1. The read is made while the staged commit is alive, so readers do not have
    // to wait for it to end.
    EXPECT_EQ(staged->manifest().revision, claimed->revision + 1);
    EXPECT_EQ((*store.read_manifest(root))->revision, claimed->revision);
  }
  // Dropped without finish: nothing changed, no staging file left.
  EXPECT_EQ((*store.read_manifest(root))->revision, claimed->revision);
  EXPECT_EQ(group_commit_dir_names(root), (std::vector<std::string>{"_manifest.json", "_manifest.lock"}));

  {
    // Staging the same root again works because dropping the first commit gave up its hold on the
    // root.
    auto staged = store.stage_local_commit(root, decide);
    ASSERT_TRUE(staged);
    // The staging file is flushed before finish makes it the current manifest. In the other order
    // a crash could leave the manifest name pointing at content that never reached the disk.
    std::vector<std::string> paths = {*staged->staging_path()};
    ASSERT_TRUE(sync_paths(paths));
    ASSERT_TRUE(staged->finish());
    // finish does not delete the manifest it swaps out. Its path is handed to the caller, who must
    // remove the file, as the unlink below does.
    auto replaced = staged->take_replaced();
    ASSERT_TRUE(replaced);
    // The swapped-out file holds the previous manifest until it is removed.
    auto old = read_whole_file(*replaced);
    ASSERT_TRUE(old);
    EXPECT_NE(old->find(fmt::format("\"revision\": {}", claimed->revision)), std::string::npos) << *old;
    ::unlink(replaced->c_str());
    auto now = store.read_manifest(root);
    ASSERT_TRUE(now && *now);
    EXPECT_EQ((*now)->revision, claimed->revision + 1);
    ASSERT_EQ((*now)->segments.size(), 1u);
    EXPECT_EQ((*now)->segments[0].rows, 4u);
  }
  // A stale fence is refused while staging; nothing is written.
  SegmentPublication stale{EventWriterFence{claimed->active_writer.epoch, "other"}, EventSegment{"e1-a", 2, 5, 0, false}};
  // A refusal from the decision comes back as an error of stage_local_commit, so there is no
  // staged commit to finish or drop.
  auto refused = store.stage_local_commit(root, [&](const std::optional<EventManifest>& current) {
    return apply_segment_publication(current, stale);
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "stale event writer fence");
}

// One batch over several roots: each root gets its rows in one publication,
// and the readers see them.
TEST(EventGroupCommit, OneBatchOverSeveralRoots) {
  TempDir dir;
  AppendContext context;
  context.store = std::make_shared<EventStore>();
  context.writer_id = "w";
  std::vector<AppendItem> items;
  // The twelve events are dealt out in turn over four sessions: s1 gets seqs 1, 5 and 9. Items of
  // one root are therefore never adjacent in the batch, and the append has to group them itself.
  for (std::uint64_t i = 0; i < 12; ++i) {
    std::string session = fmt::format("s{}", i % 4);
    std::string root = (dir.path() / "agent" / session / "events.lance").string();
    items.push_back({root, "agent", session, group_commit_event(i)});
  }
  // The same items are appended twice. Nothing is deduplicated, so each root ends with 3 + 3 = 6
  // rows, and the second round publishes under the fence claimed in the first instead of claiming
  // again.
  for (int round = 0; round < 2; ++round) {
    auto outcomes = append_event_partitions(items, context);
    ASSERT_TRUE(outcomes) << outcomes.error().to_string();
    ASSERT_EQ(outcomes->size(), 4u);
    for (const auto& [root, outcome] : *outcomes) EXPECT_TRUE(outcome) << root << ": " << outcome.error().to_string();
  }
  for (int s = 0; s < 4; ++s) {
    std::string root = (dir.path() / "agent" / fmt::format("s{}", s) / "events.lance").string();
    auto manifest = context.store->read_manifest(root);
    ASSERT_TRUE(manifest && *manifest);
    // The fence claim, then one publication per batch.
    EXPECT_EQ((*manifest)->revision, 3u);
    EXPECT_EQ((*manifest)->fact_rows, 6u);
    auto pin = open_pinned_event_segments(*context.store, root);
    ASSERT_TRUE(pin) << pin.error().to_string();
    // The range counts rows, not seqs. Input order is kept within a root, so s1 starts with seqs 1
    // and 5.
    auto events = read_pinned_event_range(*pin, {0, 6});
    ASSERT_TRUE(events) << events.error().to_string();
    ASSERT_EQ(events->size(), 6u);
    EXPECT_EQ((*events)[0].seq, static_cast<std::uint64_t>(s));
    EXPECT_EQ((*events)[1].seq, static_cast<std::uint64_t>(s + 4));
  }
  // This must come before the listings, or a swapped-out manifest still waiting for removal could
  // appear in them.
  context.remover.reset();  // waits for the swapped-out manifests to go
  for (int s = 0; s < 4; ++s) {
    auto names = group_commit_dir_names(dir.path() / "agent" / fmt::format("s{}", s) / "events.lance");
    EXPECT_EQ(names, (std::vector<std::string>{"_manifest.json", "_manifest.lock", "segments"}));
  }
}

// A write that a crash cut short leaves a newer, unreadable version file in
// a segment; the version the manifest names still opens.
TEST(EventGroupCommit, UnpublishedBrokenVersionDoesNotHideThePublishedOne) {
  TempDir dir;
  EventStore store;
  std::string root = (dir.path() / "events.lance").string();
  auto writer = open_event_writer(store, root, "w");
  ASSERT_TRUE(writer);
  std::vector<AppendItem> items = {{root, "agent", "s", group_commit_event(7)}};
  auto rows = encode_target_rows(items);
  ASSERT_TRUE(rows);
  auto manifest = append_event_batch(store, *writer, *rows);
  ASSERT_TRUE(manifest) << manifest.error().to_string();
  const EventSegment segment = manifest->segments.at(0);
  // Version files are named so that the newest sorts first.
  auto versions = fs::path(event_segment_path(root, segment.id)) / "_versions";
  // The name is the maximum 64-bit value minus the version, padded to 20 digits. If the published
  // version is 1, its file ends in 614 and this one, for version 2, ends in 613 and sorts ahead of
  // it. The temporary stream creates the file and closes it empty.
  std::ofstream(versions / fmt::format("{:020}.manifest", std::numeric_limits<std::uint64_t>::max() - segment.version - 1));
  // The version comes from the manifest's segment entry and not from the newest file in _versions,
  // so the empty file does not get in the way.
  auto opened = open_event_segment_at_version(store, root, segment);
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(opened->version(), segment.version);
  auto count = opened->count_rows();
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 1u);
}

}  // namespace event_group_commit_tests
}  // namespace corvane::tessaly
