// The catalog's pure rules: limits, Source paths, snapshot ids, failure
// marking, projection binding, Source lookups, and the object-store layout
// probe on an in-memory store.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "corvane-objstore/src/object_store.h"
#include "corvane-tessaly/src/store/catalog/discovery/layout_probe.h"
#include "corvane-tessaly/src/store/catalog/discovery/source_paths.h"
#include "corvane-tessaly/src/store/catalog/snapshot/catalog_snapshot.h"
#include "corvane-tessaly/src/store/storyline/projection_lineage.h"
#include "corvane-tessaly/tests/support/temp_files.h"

namespace corvane::tessaly {
namespace {

// Starts each case from the default options and zeroes one limit. The first case zeroes two and
// still expects the max_files message, which pins the order of the checks and that only one
// problem is reported.
TEST(CatalogLimits, FirstZeroLimitIsReported) {
  struct Case {
    // The std::function type gives the generic lambdas below a concrete CatalogSnapshotOptions&
    // parameter.
    std::function<void(CatalogSnapshotOptions&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](auto& o) { o.manifest.max_files = 0; o.max_event_fallback_bytes = 0; }, "catalog max_files must be positive"},
      {[](auto& o) { o.manifest.max_entries = 0; }, "catalog max_entries must be positive"},
      {[](auto& o) { o.manifest.max_detection_bytes = 0; }, "catalog max_detection_bytes must be positive"},
      {[](auto& o) { o.files.max_file_bytes = 0; }, "catalog max_file_bytes must be positive"},
      {[](auto& o) { o.max_concurrent_sources = 0; }, "catalog max_concurrent_sources must be positive"},
      {[](auto& o) { o.max_event_fallback_rows = 0; }, "catalog max_event_fallback_rows must be positive"},
      {[](auto& o) { o.max_event_fallback_bytes = 0; }, "catalog max_event_fallback_bytes must be positive"},
  };
  for (const Case& c : cases) {
    CatalogSnapshotOptions options = default_catalog_snapshot_options();
    c.change(options);
    auto valid = validate_catalog_limits(options);
    // Stops the test here, since error() has no meaning on a successful result.
    ASSERT_FALSE(valid);
    EXPECT_EQ(valid.error().to_string(), c.message);
  }
  CatalogSnapshotOptions batch_zero = default_catalog_snapshot_options();
  // A zero batch size is not treated as a limit, so validation accepts it.
  batch_zero.files.batch_size = 0;
  EXPECT_TRUE(validate_catalog_limits(batch_zero));
  // Large machines are capped: 64 processors give 16 sources and 8 files at a time. Two processors
  // give two sources, and a count of zero still leaves one file.
  EXPECT_EQ(catalog_snapshot_options_for_processors(64).max_concurrent_sources, 16u);
  EXPECT_EQ(catalog_snapshot_options_for_processors(64).files.max_concurrent_files, 8u);
  EXPECT_EQ(catalog_snapshot_options_for_processors(2).max_concurrent_sources, 2u);
  EXPECT_EQ(catalog_snapshot_options_for_processors(0).files.max_concurrent_files, 1u);
}

TEST(CatalogSourcePaths, RelativePathsJoinsAndExtensions) {
  // The last argument decides whether the path may be the dataset root itself: true gives ".",
  // false an error.
  EXPECT_EQ(*dataset_relative_source_path("/data/ds", "/data/ds", true), ".");
  EXPECT_EQ(dataset_relative_source_path("/data/ds", "/data/ds", false).error().to_string(), "Dataset source path is empty");
  EXPECT_EQ(*dataset_relative_source_path("/data/ds", "/data/ds/a/b.jsonl", false), "a/b.jsonl");
  // A path outside the root is an error and is not expressed with "..".
  EXPECT_EQ(dataset_relative_source_path("/data/ds", "/data/other/x.json", false).error().to_string(),
            "make /data/other/x.json relative to /data/ds");
  // Trailing slashes of the root collapse into one separator, and an empty relative path leaves no
  // slash at the end.
  EXPECT_EQ(join_object_path("s3://bucket/prefix//", "a/b"), "s3://bucket/prefix/a/b");
  EXPECT_EQ(join_object_path("s3://bucket/prefix//", ""), "s3://bucket/prefix");
  // Both local schemes are stripped, keeping an absolute path absolute and a relative one
  // relative. Text without a scheme passes unchanged, and an object-store location has no local
  // path.
  EXPECT_EQ(local_path_from_location_text("file:///tmp/ds"), "/tmp/ds");
  EXPECT_EQ(local_path_from_location_text("local://rel/ds"), "rel/ds");
  EXPECT_EQ(local_path_from_location_text("s3://bucket/ds"), std::nullopt);
  EXPECT_EQ(local_path_from_location_text("./ds"), "./ds");
  // Letter case is ignored and only the extension of the last component counts. A bare ".json" is
  // a name without an extension, and in "dir.json/x" the suffix belongs to the directory.
  for (const char* yes : {"trace.JSONL", "x.NdJson", "a/b.json"}) EXPECT_TRUE(is_json_family_extension(yes)) << yes;
  for (const char* no : {"notes.txt", ".json", "json", "dir.json/x"}) EXPECT_FALSE(is_json_family_extension(no)) << no;
  // The directory need not exist: the name decides, again without regard to case.
  EXPECT_TRUE(is_lance_dataset_dir("/nowhere/x.LANCE"));
  EXPECT_FALSE(is_lance_dataset_dir("/nowhere/x"));
  // The fraction is left out when zero, has three digits for whole milliseconds and nine for 1500
  // ns.
  EXPECT_EQ(rfc3339_from_unix(1700049600, 0), "2023-11-15T12:00:00+00:00");
  EXPECT_EQ(rfc3339_from_unix(1700049601, 500000000), "2023-11-15T12:00:01.500+00:00");
  EXPECT_EQ(rfc3339_from_unix(1700049601, 1500), "2023-11-15T12:00:01.000001500+00:00");
  EXPECT_EQ(rfc3339_from_unix(0, 0), "1970-01-01T00:00:00+00:00");
  // The century rule from both sides: 2000 is a leap year, so this is the last second of 29
  // February. 2100 is not, so its 1 March directly follows 28 February.
  EXPECT_EQ(rfc3339_from_unix(951868799, 0), "2000-02-29T23:59:59+00:00");
  EXPECT_EQ(rfc3339_from_unix(4107542400, 0), "2100-03-01T00:00:00+00:00");
  // The last second of year 9999 and the one after it, where the year simply grows to five digits.
  EXPECT_EQ(rfc3339_from_unix(253402300799, 0), "9999-12-31T23:59:59+00:00");
  EXPECT_EQ(rfc3339_from_unix(253402300800, 0), "10000-01-01T00:00:00+00:00");
  // Times before 1970 are rejected, and so is a nanosecond part of a full second, the first value
  // out of range.
  EXPECT_EQ(rfc3339_from_unix(-1, 0), std::nullopt);
  EXPECT_EQ(rfc3339_from_unix(1, 1000000000), std::nullopt);
}

TEST(CatalogSourcePaths, FingerprintFollowsTheFile) {
  TempDir dir;
  const auto path = dir.path() / "a.json";
  // The temporary stream is destroyed at the end of the statement, so the bytes are written out
  // before the fingerprint is taken.
  std::ofstream(path) << "{}";
  const std::string first = local_file_fingerprint(path);
  EXPECT_TRUE(first.starts_with("local:"));
  // Six characters of prefix followed by a 64-character digest.
  EXPECT_EQ(first.size(), 6u + 64u);
  EXPECT_EQ(local_file_fingerprint(path), first);  // reading does not change it
  // Moves the modification time by a whole hour and leaves the content alone. The new fingerprint
  // therefore comes from the metadata, and the shift is large enough for coarse file system
  // timestamps.
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) - std::chrono::hours(1));
  EXPECT_NE(local_file_fingerprint(path), first);
  EXPECT_NE(local_file_fingerprint(dir.path() / "missing.json"), first);  // never fails
}

// Leaves the remaining fields at their defaults, so two rows differ only in what a test sets.
DiscoveredSource row(std::string file, std::optional<CatalogSourceRevision> revision = std::nullopt) {
  DiscoveredSource source;
  source.file = std::move(file);
  source.revision = std::move(revision);
  return source;
}

// Name and mount path are fixed, so differences between snapshot ids come from the sources alone.
CatalogDataset dataset(std::vector<DiscoveredSource> sources) {
  return CatalogDataset{*dataset_mount_new("dataset", "/data/ds"), std::move(sources)};
}

// Each variant copies `base` and changes one aspect, then compares its id with the original: equal
// means the field is not hashed, different means it is.
TEST(CatalogSnapshotId, HashesOnlyIdentityFields) {
  auto base = dataset({row("a.json", LocalFileSourceRevision{"local:1"}), row("b.json")});
  const std::string id = catalog_snapshot_id({base});
  EXPECT_EQ(id.size(), 24u);
  // Kind, size and modification time describe a source without identifying its content, so
  // changing all three at once must keep the id.
  auto cosmetic = base;
  cosmetic.sources[0].kind = DiscoveredSourceKind::store;
  cosmetic.sources[0].size_bytes = 9;
  cosmetic.sources[0].last_modified = "2020-01-01T00:00:00+00:00";
  EXPECT_EQ(catalog_snapshot_id({cosmetic}), id);
  auto changed = base;
  changed.sources[0].revision = LocalFileSourceRevision{"local:2"};
  EXPECT_NE(catalog_snapshot_id({changed}), id);
  // Order is part of the identity: the same two sources swapped give another id, so a stable id
  // needs a stable listing order.
  auto reordered = base;
  std::swap(reordered.sources[0], reordered.sources[1]);
  EXPECT_NE(catalog_snapshot_id({reordered}), id);
  // A status without generation adds nothing; a generation without status adds ":none".
  auto status_only = base;
  status_only.sources[1].projection_status = ProjectionStatus::fresh;
  EXPECT_EQ(catalog_snapshot_id({status_only}), id);
  auto none = base, fresh = base;
  none.sources[1].projection_generation = "g1";
  fresh.sources[1].projection_generation = "g1";
  fresh.sources[1].projection_status = ProjectionStatus::fresh;
  EXPECT_NE(catalog_snapshot_id({none}), catalog_snapshot_id({fresh}));
  // The object version wins over the ETag.
  ObjectSourceRevision both{"v1", "e1", 1, "t", "s3://b/a"}, version_only{"v1", std::nullopt, 2, "u", "s3://b/b"};
  // The two revisions agree only in "v1". Equal ids show that the ETag and the remaining fields
  // stay out of the hash once a version is present.
  EXPECT_EQ(catalog_snapshot_id({dataset({row("a", both)})}), catalog_snapshot_id({dataset({row("a", version_only)})}));
}

TEST(CatalogSnapshotId, FailedSourcesKeepOneFixedText) {
  auto failed = mark_source_discovery_failed(row("store"), Error("first cause"));
  EXPECT_EQ(failed.status, SourceStatus::error);
  // The cause is replaced by a fixed text, so an error message that varies between attempts cannot
  // change the snapshot id.
  EXPECT_EQ(failed.error, "Source discovery failed");
  auto again = mark_source_discovery_failed(row("store"), Error("another cause"));
  EXPECT_EQ(catalog_snapshot_id({dataset({failed})}), catalog_snapshot_id({dataset({again})}));
  // The failure itself still counts: a failed source and a healthy one of the same name get
  // different ids.
  EXPECT_NE(catalog_snapshot_id({dataset({failed})}), catalog_snapshot_id({dataset({row("store")})}));
}

// Builds an events source with no projection bound yet. Its facts 2, 10 and 3 are what a lineage
// must repeat, along with the location, to count as fresh.
std::shared_ptr<const MountedSource> events_source(std::string file, std::string location) {
  auto source = std::make_shared<MountedSource>();
  source->file = std::move(file);
  PinnedEvents pinned;
  pinned.location = location;
  pinned.facts = CanonicalEventsSourceSnapshot{location, 2, 10, 3};
  source->pinned = MountedEvents{pinned, std::nullopt};
  return source;
}

std::shared_ptr<const MountedSource> projection_source(std::string file, std::string generation,
                                                       CanonicalEventsSourceSnapshot lineage) {
  auto source = std::make_shared<MountedSource>();
  source->file = std::move(file);
  PinnedStoryline pinned;
  pinned.pointer.generation = std::move(generation);
  // Uses the library's own lineage builder, so an unmodified fixture carries exactly what a real
  // projection would record.
  pinned.pointer.projection = canonical_events_projection_lineage(lineage, "events.lance");
  source->pinned = MountedStoryline{pinned};
  return source;
}

// One events source meets a fresh projection, a stale one and one built from other events.
TEST(CatalogProjectionBinding, FreshProjectionWinsAndProjectionsLeaveTheList) {
  const CanonicalEventsSourceSnapshot current{"/ds/events.lance", 2, 10, 3};
  const CanonicalEventsSourceSnapshot old{"/ds/events.lance", 1, 5, 2};
  std::vector<std::shared_ptr<const MountedSource>> sources = {
      events_source("events.lance", "/ds/events.lance"), projection_source("fresh", "g1", current),
      projection_source("stale", "g9", old), projection_source("other", "g2", {"/elsewhere", 1, 1, 1})};
  // Rows and sources are parallel lists: the row at an index describes the source at the same
  // index.
  std::vector<DiscoveredSource> rows = {row("events.lance"), row("fresh"), row("stale"), row("other")};
  rows[2].last_modified = "2030-01-01T00:00:00+00:00";  // newer, but stale
  ASSERT_TRUE(bind_canonical_event_projections(rows, sources));
  // Of four rows two remain: the events row and "other", whose lineage names a different location.
  // The fresh and the stale projection are both folded into the events row.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].projection_status, ProjectionStatus::fresh);
  EXPECT_EQ(rows[0].projection_generation, "g1");
  // Counts every projection of these events, the stale one included, but not "other".
  EXPECT_EQ(rows[0].projection_candidates, 2u);
  EXPECT_EQ(rows[1].file, "other");
  // The generation shown in the row must also be the one attached to the mounted source; otherwise
  // the listing and the pinned data would disagree.
  const auto& events = std::get<MountedEvents>(sources[0]->pinned);
  ASSERT_TRUE(events.projection);
  EXPECT_EQ(events.projection->pointer.generation, "g1");

  // With only a stale projection the row still leaves the list and is counted, but nothing is
  // attached to the events source.
  std::vector<std::shared_ptr<const MountedSource>> stale_only = {events_source("events.lance", "/ds/events.lance"),
                                                                   projection_source("stale", "g9", old)};
  std::vector<DiscoveredSource> stale_rows = {row("events.lance"), row("stale")};
  ASSERT_TRUE(bind_canonical_event_projections(stale_rows, stale_only));
  ASSERT_EQ(stale_rows.size(), 1u);
  EXPECT_EQ(stale_rows[0].projection_status, ProjectionStatus::stale);
  EXPECT_EQ(stale_rows[0].projection_candidates, 1u);
  EXPECT_FALSE(std::get<MountedEvents>(stale_only[0]->pinned).projection);
}

// Changes one part of a matching lineage at a time, so a comparison that ignored that part would
// fail its case.
TEST(CatalogProjectionBinding, OnlyTheWholeWrittenLineageIsFresh) {
  const CanonicalEventsSourceSnapshot current{"/ds/events.lance", 2, 10, 3};
  const auto projection = [&](auto change) {
    // Casting const away is allowed here because the fixture created the object as a non-const
    // MountedSource.
    auto source = std::const_pointer_cast<MountedSource>(projection_source("p", "g1", current));
    change(*std::get<MountedStoryline>(source->pinned).pinned.pointer.projection);
    return std::shared_ptr<const MountedSource>(source);
  };
  struct Case {
    const char* name;
    std::shared_ptr<const MountedSource> source;
    ProjectionStatus status;
  };
  // The first case is the control: it is fresh without a change, so each stale result below is due
  // to its single edit.
  const std::vector<Case> cases = {
      {"as written", projection([](auto&) {}), ProjectionStatus::fresh},
      {"another layout revision", projection([](auto& l) { std::get<0>(l.source).layout_revision = 4; }),
       ProjectionStatus::stale},
      {"another recipe", projection([](auto& l) { l.recipe_hash = "00"; }), ProjectionStatus::stale},
      {"partial", projection([](auto& l) { l.completeness = "partial"; }), ProjectionStatus::stale},
      {"another source id", projection([](auto& l) { l.source_id = "events:00"; }), ProjectionStatus::stale},
  };
  for (const Case& c : cases) {
    // Both lists are built anew for each case because binding modifies them.
    std::vector<std::shared_ptr<const MountedSource>> sources = {events_source("events.lance", "/ds/events.lance"),
                                                                 c.source};
    std::vector<DiscoveredSource> rows = {row("events.lance"), row("p")};
    ASSERT_TRUE(bind_canonical_event_projections(rows, sources)) << c.name;
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0].projection_status, c.status) << c.name;
  }
}

TEST(CatalogLookup, SourcesByDatasetAndPath) {
  CatalogSnapshot snapshot;
  // A fixed id lets the error text below be compared literally.
  snapshot.snapshot_id = "0123456789abcdef01234567";
  auto file = std::make_shared<MountedSource>();
  file->file = "a.json";
  file->pinned = MountedLocalFile{"/ds/a.json", 2, std::nullopt, std::nullopt, std::nullopt};
  snapshot.dataset_sources.push_back({"claude", {file, events_source("events.lance", "/ds/events.lance")}, 1});
  // The alias is trimmed and lowercased before the lookup.
  EXPECT_EQ((*snapshot_source(snapshot, " Claude ", "a.json"))->file, "a.json");
  // The alias is validated before it is looked up. The hyphen breaks the pattern, "public" fits it
  // but is reserved, and "logs" is valid but not mounted.
  EXPECT_EQ(snapshot_source(snapshot, "claude-code", "a.json").error().to_string(),
            "Dataset SQL alias 'claude-code' must match [A-Za-z_][A-Za-z0-9_]*");
  EXPECT_EQ(snapshot_source(snapshot, "public", "a.json").error().to_string(), "Dataset SQL alias 'public' is reserved");
  EXPECT_EQ(snapshot_source(snapshot, "logs", "a.json").error().to_string(), "Dataset 'logs' is not mounted");
  // Source paths are compared as text: "./a.json" is not reduced to "a.json".
  EXPECT_EQ(snapshot_source(snapshot, "claude", "./a.json").error().to_string(),
            "Dataset source 'claude/./a.json' is not in snapshot 0123456789abcdef01234567");
  // The two lookups treat a plain file differently. Asking for a physical location is an error,
  // while the catalog lookup succeeds with an empty answer and keeps its error for sources that do
  // not exist.
  EXPECT_EQ(physical_source_location(snapshot, "claude", "a.json").error().to_string(),
            "physical source is not a Lance dataset: claude/a.json");
  EXPECT_FALSE(*catalog_lookup_source(snapshot, "claude", "a.json"));
  EXPECT_EQ(std::get<std::string>(*physical_source_location(snapshot, "claude", "events.lance")), "/ds/events.lance");
  EXPECT_EQ(catalog_lookup_source(snapshot, "claude", "x").error().to_string(), "physical source not found: claude/x");
}

// Each prefix holds its own combination of markers, so the results show which marker decides when
// several are present.
TEST(CatalogObjectProbe, MarkersInOrder) {
  auto store = *objstore::open_object_store("memory://catalog-probe-test");
  const char* storyline_leaf = "schema_version = 1\nkind = \"leaf\"\nformat = \"storyline/v1\"\n";
  ASSERT_TRUE(store->put("both/annalis.manifest", storyline_leaf));
  // Four bytes, unlike the longer manifest, so the size checked below tells which object was
  // measured.
  ASSERT_TRUE(store->put("both/CURRENT", "{}{}"));
  ASSERT_TRUE(store->put("branch/annalis.manifest", "schema_version = 1\nkind = \"branch\"\n"));
  // A CURRENT beside a branch manifest must not turn the prefix into a store.
  ASSERT_TRUE(store->put("branch/CURRENT", "{}"));
  ASSERT_TRUE(store->put("runs/events.lance/_manifest.json", "{}"));
  ASSERT_TRUE(store->put("a/events.lance/_manifest.json", "{}"));
  ASSERT_TRUE(store->put("x/my-events.lance/_manifest.json", "{}"));
  ASSERT_TRUE(store->put("nocurrent/annalis.manifest", storyline_leaf));
  ASSERT_TRUE(store->put("badutf/annalis.manifest", "\xff\xfe"));
  ASSERT_TRUE(store->put("badutf/CURRENT", "{}"));

  // The root ends in a slash here, yet the expected location has a single separator.
  auto both = *probe_store_prefix_layout("both", *store, "s3://b/root/", "both");
  const auto& entry = std::get<StorylineStoreEntry>(std::get<ProbeEntry>(both).entry);
  EXPECT_EQ(entry.size_bytes, 4u);  // CURRENT's metadata, not the manifest's
  EXPECT_EQ(entry.location, "s3://b/root/both");
  EXPECT_TRUE(std::holds_alternative<ProbeBranch>(*probe_store_prefix_layout("branch", *store, "s3://b/root", "branch")));
  // Three ways to reach an events dataset: the prefix is the dataset itself, it is the parent of
  // an events.lance, or it is a dataset whose name merely ends in "events.lance".
  for (const auto& [prefix, file] : std::vector<std::pair<std::string, std::string>>{
           {"runs/events.lance", "runs/events.lance"}, {"a", "a/events.lance"}, {"x/my-events.lance", "x/my-events.lance"}}) {
    auto probe = *probe_store_prefix_layout(prefix, *store, "s3://b/root", prefix);
    EXPECT_EQ(std::get<CanonicalEventsEntry>(std::get<ProbeEntry>(probe).entry).file, file) << prefix;
  }
  EXPECT_EQ(probe_store_prefix_layout("nocurrent", *store, "s3://b/root", "nocurrent").error().to_string(),
            "storyline annalis.manifest requires CURRENT under nocurrent");
  EXPECT_EQ(probe_store_prefix_layout("badutf", *store, "s3://b/root", "badutf").error().to_string(),
            "annalis.manifest must be UTF-8");
  // A prefix with no objects is an ordinary outcome, not an error.
  EXPECT_TRUE(std::holds_alternative<ProbeNothing>(*probe_store_prefix_layout("none", *store, "s3://b/root", "none")));
}

// The local counterpart of the object probe, on real directories below a temporary root.
TEST(CatalogLocalProbe, MarkerOrderAndLeafManifests) {
  TempDir dir;
  const auto root = dir.path();
  // Creates missing parents first, as opening a file stream does not; the stream closes at the end
  // of its statement.
  auto write = [](const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  };
  write(root / "both/CURRENT", "{}");
  write(root / "both/events.lance/_manifest.json", "{}");
  write(root / "runs/events.lance/_manifest.json", "{}");
  write(root / "runs/storyline/CURRENT", "{}");
  // This manifest does not parse, but a CURRENT lies beside it. The directory must still yield
  // sources, so a broken manifest alone is no reason to fail.
  write(root / "broken/annalis.manifest", "not toml [");
  write(root / "broken/CURRENT", "{}");
  write(root / "nocurrent/annalis.manifest", "schema_version = 1\nkind = \"leaf\"\nformat = \"storyline/v1\"\n");
  write(root / "other/annalis.manifest", "schema_version = 1\nkind = \"leaf\"\nformat = \"parquet/v1\"\n");
  std::filesystem::create_directories(root / "empty.LANCE");

  auto both = *classify_local_dataset_dir(root, root / "both");
  // CURRENT takes precedence: the events.lance in the same directory is not listed as a second
  // entry.
  ASSERT_EQ(std::get<LayoutSources>(both).entries.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<StorylineStoreEntry>(std::get<LayoutSources>(both).entries[0]));
  auto runs = *classify_local_dataset_dir(root, root / "runs");
  const auto& entries = std::get<LayoutSources>(runs).entries;
  // A directory without its own CURRENT lists both children, the events dataset ahead of the
  // nested store.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(discovered_entry_file(entries[0]), "runs/events.lance");
  EXPECT_EQ(discovered_entry_file(entries[1]), "runs/storyline");
  EXPECT_TRUE(std::holds_alternative<LayoutSources>(*classify_local_dataset_dir(root, root / "broken")));
  EXPECT_EQ(classify_local_dataset_dir(root, root / "nocurrent").error().to_string(),
            "storyline annalis.manifest requires CURRENT at " + (root / "nocurrent").string());
  // A well-formed leaf of an unknown format is an error, unlike the unparsable manifest above.
  EXPECT_EQ(classify_local_dataset_dir(root, root / "other").error().to_string(),
            "annalis.manifest leaf format Some(\"parquet/v1\") is not supported for discovery yet");
  // An empty directory with a Lance name is skipped instead of being reported as a source or a
  // failure.
  EXPECT_TRUE(std::holds_alternative<LayoutSkip>(*classify_local_dataset_dir(root, root / "empty.LANCE")));
  // When the dataset directory is itself the root, its relative file name is ".", as in the path
  // rules above.
  auto root_events = *classify_local_dataset_dir(root / "runs/events.lance", root / "runs/events.lance");
  EXPECT_EQ(discovered_entry_file(std::get<LayoutSources>(root_events).entries[0]), ".");
}

}  // namespace
}  // namespace corvane::tessaly
