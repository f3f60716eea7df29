// Live trajectories of catalog Sources: a Storyline store, trajectory files
// on disk and in object stores, and a canonical event store, each read at
// the state its snapshot pinned, with Sources changed after the snapshot
// refused.
#include <gtest/gtest.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "corvane-base/src/process_env.h"
#include "corvane-objstore/src/remote_open.h"
#include "corvane-tessaly/src/formats/codecs/document_codec.h"
#include "corvane-tessaly/src/formats/events/convert.h"
#include "corvane-tessaly/src/store/catalog/lookup/live_trajectory.h"
#include "corvane-tessaly/src/store/storyline/projection_lineage.h"
#include "corvane-tessaly/src/store/events/segments.h"
#include "corvane-tessaly/src/store/object_store_settings.h"
#include "corvane-tessaly/tests/store/storyline_store_support.h"
#include "corvane-tessaly/tests/support/peer_stores.h"
#include "corvane-tessaly/tests/support/temp_files.h"

namespace corvane::tessaly {
namespace live_trajectory_tests {

namespace fs = std::filesystem;
using storyline_testing::make_document;

// Binds the test's own name so that the function takes no arguments and fits beside the other root
// makers in the list of stores below.
Result<std::string> s3rver_root() { return testing::s3rver_test_root("catalog-live"); }

// Reads in binary mode, so the bytes come back exactly as stored. A file that cannot be opened
// gives an empty string, not an error.
std::string read_sample(const std::string& name) {
  std::ifstream in(fs::path(CORVANE_SOURCE_DIR) / "samples" / name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The identity of the first document of an ATIF file.
std::string atif_document_id(const std::string& bytes) {
  auto documents = decode_document(SourceFormat::atif, bytes);
  EXPECT_TRUE(documents && !documents->empty());
  // EXPECT_TRUE records a failure but does not stop the function, so the condition is tested again
  // before front() is called on the documents.
  return documents && !documents->empty() ? std::string(storyline_document_identity(documents->front())) : "";
}

// Mounts the location under the name "logs", which is why the keys that should resolve begin with
// it. A failed build is recorded as a test failure and returns null.
std::shared_ptr<const CatalogSnapshot> snapshot_of(const std::string& uri) {
  auto mount = dataset_mount_new("logs", uri);
  EXPECT_TRUE(mount) << mount.error().to_string();
  auto options = default_catalog_snapshot_options();
  options.error_policy = CatalogErrorPolicy::strict;
  auto snapshot = build_catalog_snapshot({*mount}, std::nullopt, options);
  EXPECT_TRUE(snapshot) << snapshot.error().to_string();
  return snapshot ? *snapshot : nullptr;
}

TEST(LiveTrajectory, StorylineSourceReadsThePinnedGeneration) {
  TempDir dir;
  const fs::path store_root = dir.path() / "store";
  auto store = open_storyline_store(store_root.string());
  ASSERT_TRUE(store);
  ASSERT_TRUE(storyline_testing::publish(*store, {make_document("s1", 4), make_document("s2", 2)},
                                         StorylinePublishMode::CreateIfAbsent));
  auto snapshot = snapshot_of(dir.path().string());
  ASSERT_TRUE(snapshot);
  // The key gives the Dataset, the Source's path within it, the identity of the document and the
  // identity of its events. The last two are equal here but differ in meaning, as the event store
  // tests below show.
  auto live = load_live_trajectory(*snapshot, {"logs", "store", "s1", "s1"});
  ASSERT_TRUE(live) << live.error().to_string();
  ASSERT_TRUE(*live);
  EXPECT_EQ(storyline_document_identity((*live)->document), "s1");
  EXPECT_EQ((*live)->document.turns.size(), 4u);
  // This Source stores documents, not events, so the events are made from the document and flagged
  // as derived; four turns give four events.
  EXPECT_TRUE((*live)->events_derived);
  EXPECT_EQ((*live)->events.view, "events");
  EXPECT_EQ((*live)->events.events.size(), 4u);

  // A run published after the snapshot is not seen through it.
  ASSERT_TRUE(storyline_testing::publish(*store, {make_document("s3", 2)}, StorylinePublishMode::Append));
  auto later = load_live_trajectory(*snapshot, {"logs", "store", "s3", "s3"});
  // An unknown run is a successful call holding nothing. The outer result and the inner value are
  // therefore checked apart: an error here would be a different outcome from "not found".
  ASSERT_TRUE(later) << later.error().to_string();
  EXPECT_FALSE(*later);
  auto fresh = load_live_trajectory(*snapshot_of(dir.path().string()), {"logs", "store", "s3", "s3"});
  ASSERT_TRUE(fresh && *fresh);
}

// The Dataset and its file are real, so each error comes from the key alone.
TEST(LiveTrajectory, LookupErrorsComeBeforeAnyRead) {
  TempDir dir;
  std::ofstream(dir.path() / "a.json") << read_sample("fix-flaky-test.atif.json");
  auto snapshot = snapshot_of(dir.path().string());
  ASSERT_TRUE(snapshot);
  struct Case {
    CatalogStorylineKey key;
    std::string error;
  };
  // The cases also show the order of the checks. "bad-name" is not mounted either, yet the message
  // is about its spelling, so the alias is validated before the mounts are searched. In the second
  // case the Dataset is found and only the Source is missing.
  const std::vector<Case> cases = {
      {{"other", "a.json", "x", "x"}, "Dataset 'other' is not mounted"},
      {{"logs", "b.json", "x", "x"},
       fmt::format("Dataset source 'logs/b.json' is not in snapshot {}", snapshot->snapshot_id)},
      {{"bad-name", "a.json", "x", "x"}, "Dataset SQL alias 'bad-name' must match [A-Za-z_][A-Za-z0-9_]*"},
  };
  for (const Case& c : cases) {
    auto result = load_live_trajectory(*snapshot, c.key);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error().to_string(), c.error);
  }
}

TEST(LiveTrajectory, LocalFileChangedAfterTheSnapshotIsRefused) {
  TempDir dir;
  const std::string bytes = read_sample("fix-flaky-test.atif.json");
  const std::string id = atif_document_id(bytes);
  // The path inside the Dataset, "run.json", becomes the second part of the key; the error further
  // down names the full path instead.
  const fs::path file = dir.path() / "run.json";
  std::ofstream(file, std::ios::binary) << bytes;
  auto snapshot = snapshot_of(dir.path().string());
  ASSERT_TRUE(snapshot);
  auto live = load_live_trajectory(*snapshot, {"logs", "run.json", id, id});
  ASSERT_TRUE(live) << live.error().to_string();
  ASSERT_TRUE(*live);
  EXPECT_EQ(storyline_document_identity((*live)->document), id);
  EXPECT_TRUE((*live)->events_derived);
  // The file is unchanged and readable, so an identity it does not hold gives an empty result and
  // no error.
  auto absent = load_live_trajectory(*snapshot, {"logs", "run.json", "no-such-run", "x"});
  ASSERT_TRUE(absent) << absent.error().to_string();
  EXPECT_FALSE(*absent);

  // The fields are access time and then modification time, in seconds. The fixed value lies in the
  // past and so differs from the time of the file just written, while size and content stay the
  // same. The refusal therefore rests on the modification time alone.
  struct utimbuf times {1700000000, 1700000000};
  ASSERT_EQ(::utime(file.c_str(), &times), 0);  // only the modification time changes
  // The same key succeeded a moment ago on this snapshot; the file is checked again on each load,
  // and an earlier success is not reused.
  auto touched = load_live_trajectory(*snapshot, {"logs", "run.json", id, id});
  ASSERT_FALSE(touched);
  EXPECT_EQ(touched.error().to_string(), "trajectory query file changed after manifest creation: " + file.string());
  // A new snapshot reads the file as it is now.
  auto again = load_live_trajectory(*snapshot_of(dir.path().string()), {"logs", "run.json", id, id});
  ASSERT_TRUE(again && *again);
}

TEST(LiveTrajectory, ObjectsChangedAfterTheSnapshotAreRefused) {
  const std::string bytes = read_sample("fix-flaky-test.atif.json");
  const std::string id = atif_document_id(bytes);
  // Each root sets its peer's settings when it is made, so make it just before use.
  std::vector<std::pair<std::string, std::function<Result<std::string>()>>> roots;
  // The functions are stored, not called: running all three here would leave only the last one's
  // settings in force.
  roots.emplace_back("azurite", storyline_testing::azurite_root);
  roots.emplace_back("fault S3", storyline_testing::fault_s3_root);
  roots.emplace_back("s3rver", s3rver_root);
  for (auto& [name, make_root] : roots) {
    SCOPED_TRACE(name);
    Result<std::string> root = make_root();
    ASSERT_TRUE(root) << root.error().to_string();
    // Must come after make_root, which sets the peer's settings, and before the store is opened or
    // the catalog built, since both work from the reloaded settings.
    testing::reload_storage_settings_from_env();
    auto store = objstore::open_object_store(*root, storage_object_store_options());
    ASSERT_TRUE(store) << store.error().to_string();
    // Two objects with the same content, one to be overwritten and one to be removed, so that the
    // first change does not disturb the second check.
    ASSERT_TRUE((*store)->put("runs/a.json", bytes));
    ASSERT_TRUE((*store)->put("runs/b.json", bytes));
    auto snapshot = snapshot_of(*root);
    ASSERT_TRUE(snapshot);
    auto live = load_live_trajectory(*snapshot, {"logs", "runs/a.json", id, id});
    ASSERT_TRUE(live) << live.error().to_string();
    ASSERT_TRUE(*live);
    EXPECT_EQ(storyline_document_identity((*live)->document), id);

    // One added newline leaves the JSON valid but makes the object a byte longer. The load is
    // refused for its size, not for a parse error.
    ASSERT_TRUE((*store)->put("runs/a.json", bytes + "\n"));
    auto grown = load_live_trajectory(*snapshot, {"logs", "runs/a.json", id, id});
    ASSERT_FALSE(grown);
    EXPECT_EQ(grown.error().to_string(), "materialize pinned trajectory object runs/a.json: object runs/a.json size "
                                         "changed while freezing Dataset snapshot");
    // The object was listed when the snapshot was built, so its absence now is an error. Compare a
    // key that was never in the snapshot, which fails earlier, in the lookup.
    ASSERT_TRUE((*store)->remove("runs/b.json"));
    auto gone = load_live_trajectory(*snapshot, {"logs", "runs/b.json", id, id});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().to_string(),
              "materialize pinned trajectory object runs/b.json: pinned Dataset object runs/b.json disappeared");
  }
}

// Appends the events of `doc`, each carrying the document's session as its
// Storyline identity, to the event store at `root`.
std::vector<EventRecord> append_document_events(const std::string& root, const StorylineDocument& doc) {
  // The conversion gives events without the identity the lookup needs, so the loop below fills in
  // session and timestamp before they are stored.
  auto converted = storyline_document_to_canonical_events(doc);
  EXPECT_TRUE(converted) << converted.error().to_string();
  std::vector<AppendItem> items;
  std::vector<EventRecord> events;
  // Taken by value because each event is altered and then moved away.
  for (EventRecord event : converted->events) {
    event.session_id = doc.session;
    // Gives each event a fixed time that rises with its sequence number: sequence 3 is stamped
    // 1003.
    event.identity.timestamp_unix_ms = 1000 + event.seq;
    // The copy for the caller has to be made before the move into items below; after it the
    // event's contents are gone.
    events.push_back(event);
    items.push_back({"", "agent", doc.session, std::move(event)});
  }
  EventStore store;
  // Each call opens the writer again under the same id, so a test can call this helper more than
  // once on one root to extend the store.
  auto writer = open_event_writer(store, root, "w");
  EXPECT_TRUE(writer) << writer.error().to_string();
  auto rows = encode_target_rows(items);
  EXPECT_TRUE(rows) << rows.error().to_string();
  auto appended = append_event_batch(store, *writer, *rows);
  EXPECT_TRUE(appended) << appended.error().to_string();
  // Returns the events as they were stored, session and timestamp included, so that tests can
  // project them and count them.
  return events;
}

TEST(LiveTrajectory, CanonicalEventSourceWithoutProjection) {
  TempDir dir;
  const std::string root = (dir.path() / "events.lance").string();
  const std::vector<EventRecord> written = append_document_events(root, make_document("s1", 4));
  // Projects the stored events in the test itself to learn which document identity the loader will
  // arrive at. It is not assumed to equal the session "s1".
  auto projected = canonical_events_to_storyline_document(written);
  ASSERT_TRUE(projected) << projected.error().to_string();
  const std::string id(storyline_document_identity(*projected));
  auto snapshot = snapshot_of(dir.path().string());
  ASSERT_TRUE(snapshot);

  // Events appended after the snapshot are not read through it.
  append_document_events(root, make_document("s2", 2));
  auto live = load_live_trajectory(*snapshot, {"logs", "events.lance", id, "s1"});
  ASSERT_TRUE(live) << live.error().to_string();
  ASSERT_TRUE(*live);
  // The events come from the store itself, so they are not derived; here it is the document that
  // is built from them.
  EXPECT_FALSE((*live)->events_derived);
  EXPECT_EQ((*live)->events.events.size(), written.size());
  EXPECT_EQ((*live)->events.session_id, "s1");
  EXPECT_EQ(storyline_document_identity((*live)->document), id);
  // A session appended after the snapshot is reported as not found, not as a changed Source. An
  // event store may grow under a snapshot, whereas a trajectory file that changes is refused.
  auto later = load_live_trajectory(*snapshot, {"logs", "events.lance", "s2", "s2"});
  ASSERT_TRUE(later) << later.error().to_string();
  EXPECT_FALSE(*later);

  // Fallback limits fail the whole call.
  auto options = snapshot->options;
  options.max_event_fallback_rows = 1;
  auto mount = dataset_mount_new("logs", dir.path().string());
  // The limit travels in the snapshot's options, so a new snapshot is needed for it to take
  // effect.
  auto limited = build_catalog_snapshot({*mount}, std::nullopt, options);
  ASSERT_TRUE(limited);
  // The first dereference opens the result, the second the shared pointer inside it.
  auto refused = load_live_trajectory(**limited, {"logs", "events.lance", id, "s1"});
  // With a limit of one row the load fails outright; it does not return a shortened trajectory or
  // an empty result.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "canonical event fallback exceeds max_event_fallback_rows 1; build or sync a Storyline projection");
}

TEST(LiveTrajectory, CanonicalEventSourceWithAFreshProjection) {
  TempDir dir;
  const std::string root = (dir.path() / "events.lance").string();
  const std::vector<EventRecord> first = append_document_events(root, make_document("s1", 4));
  append_document_events(root, make_document("s2", 2));
  // This snapshot serves only to obtain the facts the catalog pins for the event store. It is
  // taken after both appends, so those facts cover s1 and s2.
  auto before = snapshot_of(dir.path().string());
  ASSERT_TRUE(before);
  auto events_source = snapshot_source(*before, "logs", "events.lance");
  ASSERT_TRUE(events_source) << events_source.error().to_string();
  const CanonicalEventsSourceSnapshot facts = std::get<MountedEvents>((*events_source)->pinned).pinned.facts;

  // A projection that holds only the first Storyline, with the lineage the
  // projection writes for these facts.
  auto projected = canonical_events_to_storyline_document(first);
  ASSERT_TRUE(projected) << projected.error().to_string();
  const std::string id(storyline_document_identity(*projected));
  auto store = open_storyline_store((dir.path() / "storyline").string());
  ASSERT_TRUE(store);
  StorylinePublishRequest request;
  // The lineage ties the projection to the event store by its facts and its path within the
  // Dataset. It must be built from the current facts: appending events after this point would
  // leave it behind the store.
  request.projection = canonical_events_projection_lineage(facts, "events.lance");
  request.store = *store;
  // Only s1's document is published although the lineage covers both sessions. That gap is what
  // the s2 lookup below runs into.
  request.documents = storyline_testing::source_of({*projected});
  request.mode = StorylinePublishMode::CreateIfAbsent;
  // The request is moved from here and must not be used again.
  auto published = storyline_publish_generation(std::move(request));
  ASSERT_TRUE(published) << published.error().to_string();

  auto snapshot = snapshot_of(dir.path().string());
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->datasets[0].sources.size(), 1u);  // the projection folds into its event Source
  // Fresh means that the recorded lineage matches the pinned facts; it does not say that each
  // session has a document, as s2 shows.
  EXPECT_EQ(snapshot->datasets[0].sources[0].projection_status, ProjectionStatus::fresh);
  auto live = load_live_trajectory(*snapshot, {"logs", "events.lance", id, "s1"});
  ASSERT_TRUE(live) << live.error().to_string();
  ASSERT_TRUE(*live);
  EXPECT_FALSE((*live)->events_derived);
  // The store also holds the events of s2; only those of the identity asked for are returned.
  EXPECT_EQ((*live)->events.events.size(), first.size());
  EXPECT_EQ(storyline_document_identity((*live)->document), id);
  // Events without a document are an error, because a fresh projection is expected to hold one for
  // them. The reverse, a document without events, is an empty result, as the next lookup shows.
  auto unprojected = load_live_trajectory(*snapshot, {"logs", "events.lance", "s2", "s2"});
  ASSERT_FALSE(unprojected);
  EXPECT_EQ(unprojected.error().to_string(), "canonical events resolved without a normalized Storyline");
  auto no_events = load_live_trajectory(*snapshot, {"logs", "events.lance", id, "nobody"});
  ASSERT_TRUE(no_events) << no_events.error().to_string();
  EXPECT_FALSE(*no_events);  // no event of the identity, even though the projection holds the document
}

// Each identity is taken separately from the last event that has one. The second event has no
// session, so "s" from the first stays, while its agent "a2" replaces "a1". With no events both
// identities stay unset.
TEST(LiveTrajectory, RawEventsViewTakesTheLastIdentities) {
  EventRecord first, second;
  first.session_id = "s";
  first.agent_id = "a1";
  second.agent_id = "a2";
  EventsView view = raw_events_view_new({first, second});
  EXPECT_EQ(view.view, "events");
  EXPECT_EQ(view.session_id, "s");
  EXPECT_EQ(view.agent_id, "a2");
  EXPECT_EQ(view.events.size(), 2u);
  EventsView empty = raw_events_view_new({});
  EXPECT_FALSE(empty.session_id || empty.agent_id);
}

}  // namespace live_trajectory_tests
}  // namespace corvane::tessaly
