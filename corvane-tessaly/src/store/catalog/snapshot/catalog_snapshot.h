// The catalog snapshot: every mounted Dataset's Sources discovered, pinned
// to the state a command reads, and frozen under one snapshot id; and the
// lookups of one Source in it.
//
// A CatalogSnapshot is immutable once built and shared by reference count;
// Sources changed after the build are not seen by it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/store/catalog/discovery/discovered_source.h"
#include "corvane-tessaly/src/store/catalog/snapshot/snapshot_options.h"
#include "corvane-tessaly/src/store/catalog/snapshot/store_readers.h"
#include "corvane-tessaly/src/store/files/query_input_file.h"

namespace corvane::tessaly {

struct MountedStoryline {
  PinnedStoryline pinned;
};
struct MountedEvents {
  PinnedEvents pinned;
  std::optional<PinnedStoryline> projection;  // the bound fresh projection
};
struct MountedLocalFile {
  std::string path;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> last_modified;
  std::optional<SourceFormat> format;  // the selected format; none: detected when read
  // The file as the snapshot saw it; a read of a file that no longer
  // matches is refused.
  std::optional<QueryFileFingerprint> fingerprint;
};
struct MountedObjectFile {
  std::string location;
  objstore::ObjectMeta meta;
  std::shared_ptr<objstore::ObjectStore> store;
  std::optional<SourceFormat> format;
};
struct MountedCompactJsonl {
  std::string location;
};

// One pinned Source of a snapshot.
struct MountedSource {
  std::string file;
  std::variant<MountedStoryline, MountedEvents, MountedLocalFile, MountedObjectFile, MountedCompactJsonl> pinned;
};

struct MountedDatasetSources {
  std::string name;
  std::vector<std::shared_ptr<const MountedSource>> sources;  // sorted by file
  std::uint64_t max_concurrent_sources = 1;
};

struct CatalogSnapshot {
  std::string snapshot_id;
  std::string created_at;
  std::vector<CatalogDataset> datasets;  // mount order; rows sorted by file
  std::vector<MountedDatasetSources> dataset_sources;
  std::optional<std::string> default_dataset;
  CatalogSnapshotOptions options;
};

// Checks the mounts and options, discovers and pins every Source of every
// Dataset (the error policy deciding about Sources that cannot be pinned),
// binds projections, sorts, and computes the snapshot id. Errors:
// "mount at least one Dataset", the limit messages, "duplicate Dataset name
// '<n>'", "duplicate Namespace '<ns>'", "default Dataset '<n>' is not
// mounted", a failed scan, or under strict a pin error in "discover Dataset
// '<n>' source '<file>'". Blocks the calling thread; `readers` is borrowed
// for the call.
Result<std::shared_ptr<const CatalogSnapshot>> build_catalog_snapshot(
    const std::vector<DatasetMount>& mounts, const std::optional<std::string>& default_dataset,
    const CatalogSnapshotOptions& options, const CatalogStoreReaders& readers = layout_store_readers());

// Folds every Storyline projection of a canonical-event Source into that
// Source (`rows` and `sources` are changed in place; projections leave both
// lists and the canonical row shows projection_status/generation/candidates).
Status bind_canonical_event_projections(std::vector<DiscoveredSource>& rows,
                                        std::vector<std::shared_ptr<const MountedSource>>& sources);

// The Source `file` of Dataset `dataset` (alias rules applied to the name).
// "Dataset '<n>' is not mounted"; "Dataset source '<n>/<f>' is not in
// snapshot <id>". The result is borrowed from `snapshot`.
Result<const MountedSource*> snapshot_source(const CatalogSnapshot& snapshot, std::string_view dataset,
                                             std::string_view file);
// The pinned Storyline store, or the event store's location. "physical
// source not found: <n>/<f>"; "physical source is not a Lance dataset: <n>/<f>".
Result<std::variant<PinnedStoryline, std::string>> physical_source_location(const CatalogSnapshot& snapshot,
                                                                            std::string_view dataset,
                                                                            std::string_view file);
// The pinned Storyline store; nullopt for any other kind.
Result<std::optional<PinnedStoryline>> catalog_lookup_source(const CatalogSnapshot& snapshot, std::string_view dataset,
                                                             std::string_view file);

}  // namespace corvane::tessaly
