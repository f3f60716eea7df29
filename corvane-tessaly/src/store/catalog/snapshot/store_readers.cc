/*
 * Pins a store by reading its small control objects, from a local directory or an object store
 * alike. Both pin methods of the reader class go through read_control_object, which keeps an
 * absent object apart from a failed read, so that each caller decides what absence means. For
 * events an absent manifest is an error; for the optional Storyline counts it is ignored.
 */
#include "corvane-tessaly/src/store/catalog/snapshot/store_readers.h"

#include <filesystem>

#include <fmt/format.h>

#include "corvane-base/src/utf8.h"
#include "corvane-objstore/src/registry.h"
#include "corvane-tessaly/src/store/catalog/discovery/layout_probe.h"
#include "corvane-tessaly/src/store/catalog/discovery/source_paths.h"
#include "corvane-tessaly/src/store/location.h"
#include "corvane-tessaly/src/store/manifest_file.h"
#include "corvane-tessaly/src/store/object_store_settings.h"
#include "corvane-tessaly/src/store/storyline/current_commit.h"
#include "corvane-tessaly/src/store/storyline/store_handle.h"

namespace corvane::tessaly {
namespace store_readers_detail {

// The bytes of `name` under the store root `location`; nullopt when absent.
Result<std::optional<std::string>> read_control_object(std::string_view location, std::string_view name) {
  if (auto local = local_path_from_location_text(location)) {
    std::filesystem::path path = std::filesystem::path(*local) / std::string(name);
    std::error_code ec;
    // The error_code overload doesn't throw, so a path whose status can't be read is treated as
    // absent, as is a directory of that name.
    if (!std::filesystem::is_regular_file(path, ec)) return std::optional<std::string>();
    CORVANE_ASSIGN_OR_RETURN(std::string bytes, read_local_dataset_relative_object(DatasetLocation{std::string(*local), std::filesystem::path(*local), DatasetLocationKind::Local}, name));
    return std::optional<std::string>(std::move(bytes));
  }
  CORVANE_ASSIGN_OR_RETURN(objstore::ObjectStoreAdapter adapter,
                           objstore::objstore_operator_for_uri(location, storage_object_store_options()));
  // The stat comes first so that a missing object yields nullopt; errors from the stat or the read
  // are still returned.
  CORVANE_ASSIGN_OR_RETURN(auto meta, adapter.store->stat(name));
  if (!meta) return std::optional<std::string>();
  CORVANE_ASSIGN_OR_RETURN(std::string bytes, adapter.store->read(name));
  return std::optional<std::string>(std::move(bytes));
}

// The Storyline leaf manifest's counts; any failure leaves them absent.
void read_storyline_counts(std::string_view location, PinnedStoryline& pinned) {
  auto bytes = read_control_object(location, "annalis.manifest");
  // The order matters: a failed read, then an absent object, must be ruled out before the bytes
  // are dereferenced.
  if (!bytes || !*bytes || !is_valid_utf8(**bytes)) return;
  auto manifest = parse_annalis_manifest_toml(**bytes);
  if (!manifest || !annalis_manifest_is_storyline(*manifest) || !manifest->stats) return;
  pinned.record_count = manifest->stats->record_count;
  pinned.failed_count = manifest->stats->failed_count;
}

class LayoutStoreReaders final : public CatalogStoreReaders {
 public:
  Result<PinnedStoryline> pin_storyline(std::string_view location) const override {
    CORVANE_ASSIGN_OR_RETURN(StorylineStore store, open_storyline_store(location));
    CORVANE_ASSIGN_OR_RETURN(StorylineCurrentRead current, read_storyline_current(store));
    if (!current.control.committed) return fail("Storyline Lance store has no committed generation");
    // The paths must be derived before the next statement moves the committed pointer out of
    // `current`.
    StorylineTablePaths paths = storyline_paths_for_pointer(store.root_uri, *current.control.committed);
    PinnedStoryline pinned{store.root_uri, std::move(*current.control.committed), std::move(paths), std::nullopt,
                           std::nullopt};
    // Returns no status on purpose: the counts are extra information, and a store without them is
    // still pinned.
    read_storyline_counts(location, pinned);
    return pinned;
  }

  Result<PinnedEvents> pin_events(std::string_view location) const override {
    CORVANE_ASSIGN_OR_RETURN(auto bytes, read_control_object(location, "_manifest.json"));
    if (!bytes) return fail(fmt::format("canonical event manifest does not exist at {}", location));
    CORVANE_ASSIGN_OR_RETURN(EventManifest manifest, read_event_manifest(*bytes));
    if (manifest.segments.empty()) return fail(fmt::format("canonical event manifest has no visible segments at {}", location));
    // The facts copy their numbers out of the manifest before it is moved below. source_uri keeps
    // the location text exactly as passed in, and projection_lineage_status compares that text, so
    // another spelling of the same place doesn't match.
    CanonicalEventsSourceSnapshot facts{std::string(location), manifest.fact_version, manifest.fact_rows, manifest.revision};
    return PinnedEvents{std::string(location), std::move(manifest), std::move(facts)};
  }
};

}  // namespace store_readers_detail

const CatalogStoreReaders& layout_store_readers() {
  // One instance is shared by all callers; it holds no state, and its initialisation on first use
  // is thread safe.
  static const store_readers_detail::LayoutStoreReaders readers;
  return readers;
}

}  // namespace corvane::tessaly
