// The catalog of an object-store Dataset on s3rver against the same tree on
// local disk: a projection store beside its event store is bound to it in
// the same way.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "corvane-objstore/src/object_store.h"
#include "corvane-tessaly/src/store/catalog/snapshot/catalog_snapshot.h"
#include "corvane-tessaly/src/store/object_store_settings.h"
#include "corvane-tessaly/src/store/storyline/projection_lineage.h"
#include "corvane-tessaly/tests/support/peer_stores.h"
#include "corvane-tessaly/tests/support/temp_files.h"

namespace corvane::tessaly {
namespace object_store_discovery_tests {

namespace fs = std::filesystem;

// A complete manifest of one sealed segment, whose 10 rows equal fact_rows. No segment data is
// written beside it: pinning the facts here needs the manifest alone.
constexpr const char* kEventManifest =
    R"({"revision":3,"fact_version":2,"fact_rows":10,"active_writer":{"epoch":1,"writer_id":"w"},)"
    R"("segments":[{"id":"s1","version":1,"rows":10,"level":0,"sealed":true}]})";

// A committed CURRENT holding the lineage of a projection of `facts`.
std::string storyline_current(const EventFactSnapshot& facts) {
  StorylineSnapshotPointer pointer;
  pointer.schema_version = 1;
  // Both generation fields get the same name; the test later looks for "gen-0001" in the catalog
  // row.
  pointer.generation = pointer.table_generation = "gen-0001";
  pointer.runs_version = pointer.steps_version = pointer.tool_calls_version = 1;
  // The path is the event store's name within the Dataset, not a full location, so the same record
  // suits local disk and object store.
  pointer.projection = canonical_events_projection_lineage(facts, "events.lance");
  return write_control_record(pointer);
}

// The same files under a local directory and an s3rver root.
class BothStores {
 public:
  // A constructor returns no status, so any failure is recorded and store_ stays null. The test
  // has to check ok() before it calls put, which dereferences the store.
  BothStores() {
    auto root = testing::s3rver_test_root("catalog-discovery");
    EXPECT_TRUE(root) << root.error().to_string();
    if (!root) return;
    uri_ = *root;
    // Has to run between making the root, which sets the peer's settings, and opening the store,
    // which reads them.
    testing::reload_storage_settings_from_env();
    auto store = objstore::open_object_store(uri_, storage_object_store_options());
    EXPECT_TRUE(store) << store.error().to_string();
    if (store) store_ = *store;
  }
  bool ok() const { return store_ != nullptr; }
  // Writes `bytes` at `path` in one of the two locations.
  void put(const std::string& location, const std::string& path, const std::string& bytes) {
    // The location's text decides: the temporary directory's path goes to disk, and any other
    // string goes to the object store.
    if (location == local_location()) {
      const fs::path local = dir_.path() / path;
      // A local file needs its parent directory, such as events.lance, to exist first; an object
      // key does not.
      fs::create_directories(local.parent_path());
      std::ofstream(local, std::ios::binary) << bytes;
    } else {
      auto put = store_->put(path, bytes);
      // A failed ASSERT leaves only this function, not the calling test, which then goes on and
      // fails at its next check.
      ASSERT_TRUE(put) << put.error().to_string();
    }
  }
  std::string local_location() const { return dir_.path().string(); }
  const std::string& uri() const { return uri_; }

 private:
  TempDir dir_;
  std::string uri_;
  std::shared_ptr<objstore::ObjectStore> store_;
};

// Both locations are mounted under the same name with the same options, so that storage is the
// only difference between the two runs.
std::shared_ptr<const CatalogSnapshot> snapshot_of(const std::string& location) {
  auto mount = dataset_mount_new("logs", location);
  EXPECT_TRUE(mount) << mount.error().to_string();
  if (!mount) return nullptr;
  auto options = default_catalog_snapshot_options();
  options.error_policy = CatalogErrorPolicy::strict;
  auto snapshot = build_catalog_snapshot({*mount}, std::nullopt, options);
  EXPECT_TRUE(snapshot) << snapshot.error().to_string();
  return snapshot ? *snapshot : nullptr;
}

TEST(ObjectStoreDiscovery, ProjectionBindsToItsEventStoreAsOnLocalDisk) {
  BothStores both;
  ASSERT_TRUE(both.ok());
  // The loop body is identical for both locations, so a difference in discovery shows up as a
  // failure in one of them, named by the trace.
  for (const std::string& location : {both.local_location(), both.uri()}) {
    SCOPED_TRACE(location);
    both.put(location, "events.lance/_manifest.json", kEventManifest);
    // The projection records the facts the catalog pins for the event store.
    auto before = snapshot_of(location);
    ASSERT_TRUE(before);
    auto events = snapshot_source(*before, "logs", "events.lance");
    ASSERT_TRUE(events) << events.error().to_string();
    // Taken from this location's own snapshot and not shared between the two runs, so each lineage
    // matches the store it sits beside. std::get also checks that the Source was recognised as an
    // event store.
    const EventFactSnapshot facts = std::get<MountedEvents>((*events)->pinned).pinned.facts;
    // Only the pointer is written, without the tables it names; binding is decided from the
    // lineage it holds.
    both.put(location, "storyline/CURRENT", storyline_current(facts));

    auto snapshot = snapshot_of(location);
    ASSERT_TRUE(snapshot);
    const std::vector<DiscoveredSource>& rows = snapshot->datasets[0].sources;
    // The Dataset now holds two stores but lists one Source: the projection is folded into the
    // event store's row.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].file, "events.lance");
    EXPECT_EQ(rows[0].projection_status, ProjectionStatus::fresh);
    EXPECT_EQ(rows[0].projection_generation, "gen-0001");
    EXPECT_EQ(rows[0].projection_candidates, 1u);
    // The rows above describe what was discovered; this second list holds the pinned Sources, and
    // the binding must appear in both.
    ASSERT_EQ(snapshot->dataset_sources[0].sources.size(), 1u);
    EXPECT_TRUE(std::get<MountedEvents>(snapshot->dataset_sources[0].sources[0]->pinned).projection.has_value());
  }
}

}  // namespace object_store_discovery_tests
}  // namespace corvane::tessaly
