/*
 * Builds an immutable picture of the mounted datasets and answers lookups against it. Each
 * discovered entry is pinned into a row for display and a source for reading, and the two are tied
 * together by their file name. Storyline stores that were projected from an events source in the
 * same dataset are then folded into that source. Afterwards both lists are sorted, the snapshot id
 * is computed, and the result is shared as const, so later reads need no lock on it.
 */
#include "corvane-tessaly/src/store/catalog/snapshot/catalog_snapshot.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "corvane-tessaly/src/store/catalog/discovery/discovery_scan.h"
#include "corvane-tessaly/src/store/catalog/discovery/source_paths.h"
#include "corvane-tessaly/src/store/storyline/projection_lineage.h"
#include "corvane-tessaly/src/store/manifest_file.h"

namespace corvane::tessaly {
namespace catalog_snapshot_detail {

// The row and the source of one entry, made together and carrying the same file name, which
// binding and lookup use to match them.
struct Pinned {
  DiscoveredSource row;
  std::shared_ptr<const MountedSource> source;
};

// Takes the row by value and returns the completed copy, so on failure the caller still has its
// own unchanged row to mark. The checks within each branch run before the source is filled.
Result<Pinned> pin_source(const DatasetMount& mount, const DiscoveredEntry& entry, DiscoveredSource row,
                          const CatalogSnapshotOptions& options, const CatalogStoreReaders& readers) {
  auto source = std::make_shared<MountedSource>();
  source->file = row.file;
  if (const auto* store = std::get_if<StorylineStoreEntry>(&entry)) {
    // A mount that selects a conflicting format fails here, before the store is opened.
    CORVANE_TRY(check_source_format_selection(mount.source_selection, SourceFormat::storyline_lance, row.file));
    auto pinned = readers.pin_storyline(store->location);
    if (!pinned) return fail(std::move(pinned.error()).context(fmt::format("pin Storyline source {}", store->location)));
    // The row's values must be copied out before the pinned state is moved into the source below.
    row.revision = StorylineSourceRevision{pinned->pointer.generation};
    row.record_count = pinned->record_count;
    row.failed_count = pinned->failed_count;
    source->pinned = MountedStoryline{std::move(*pinned)};
  } else if (const auto* events = std::get_if<CanonicalEventsEntry>(&entry)) {
    CORVANE_TRY(check_source_format_selection(mount.source_selection, SourceFormat::canonical_event, row.file));
    auto pinned = readers.pin_events(events->location);
    if (!pinned) return fail(std::move(pinned.error()).context(fmt::format("pin canonical event source {}", events->location)));
    row.revision = EventsSourceRevision{pinned->facts.fact_version, pinned->facts.fact_rows, pinned->facts.layout_revision};
    // The projection starts empty and is filled in by bind_canonical_event_projections once the
    // whole dataset has been pinned.
    source->pinned = MountedEvents{std::move(*pinned), std::nullopt};
  } else if (const auto* compact = std::get_if<CompactJsonlEntry>(&entry)) {
    // Counts are optional extras: a location that is not local, or a manifest that cannot be read
    // or has no stats, leaves them unset and the source is still mounted.
    auto local = local_path_from_location_text(compact->location);
    if (local) {
      if (auto manifest = read_annalis_manifest_lenient(*local); manifest && manifest->stats) {
        row.record_count = manifest->stats->record_count;
        row.failed_count = manifest->stats->failed_count;
      }
    }
    source->pinned = MountedCompactJsonl{compact->location};
  } else if (const auto* file = std::get_if<LocalFileEntry>(&entry)) {
    // Uses the size found by discovery, so an oversized file is refused without being opened.
    if (file->size_bytes > options.files.max_file_bytes) {
      return fail(fmt::format("trajectory query file {} is {} bytes, exceeding max_file_bytes {}", file->file,
                              file->size_bytes, options.files.max_file_bytes));
    }
    if (file->path.empty()) return fail("trajectory source path is empty");
    struct stat info {};
    // The path may have changed since discovery. stat follows symbolic links, so a link to a
    // regular file passes, while a directory or a dangling link fails.
    if (::stat(file->path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      return fail(fmt::format("trajectory query input is no longer a regular file: {}", file->path));
    }
    // This is the state that later reads compare the file with, so it has to be taken while the
    // snapshot is being built.
    CORVANE_ASSIGN_OR_RETURN(QueryFileFingerprint fingerprint, query_file_fingerprint(file->path));
    if (mount.source_selection) row.format = std::string(source_format_identifier(*mount.source_selection));
    source->pinned =
        MountedLocalFile{file->path, file->size_bytes, file->last_modified, mount.source_selection, fingerprint};
  } else {
    // std::get throws for any other alternative, so a new entry kind needs its own branch above.
    const auto& object = std::get<StoreObjectEntry>(entry);
    // An object has to fit both limits, and this one is tested first. With a detection limit of 10
    // bytes and a file limit of 100, an object of 50 bytes is refused here.
    if (object.size_bytes > options.manifest.max_detection_bytes) {
      return fail(fmt::format("format detection input {} is {} bytes, exceeding max_detection_bytes {}", object.file,
                              object.size_bytes, options.manifest.max_detection_bytes));
    }
    if (object.size_bytes > options.files.max_file_bytes) {
      return fail(fmt::format("trajectory query file {} is {} bytes, exceeding max_file_bytes {}", object.file,
                              object.size_bytes, options.files.max_file_bytes));
    }
    if (mount.source_selection) row.format = std::string(source_format_identifier(*mount.source_selection));
    source->pinned = MountedObjectFile{object.location, object.meta, object.store, mount.source_selection};
  }
  return Pinned{std::move(row), std::move(source)};
}

// Splits the nanosecond count into whole seconds and a rest: 1500000000 becomes 1 second and
// 500000000 nanoseconds. If the conversion fails, the result is an empty string.
std::string now_rfc3339() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  return rfc3339_from_unix(nanos / 1000000000, static_cast<std::uint32_t>(nanos % 1000000000)).value_or("");
}

// One Storyline store that names a mounted events source as its origin. It holds its own copy of
// the pinned state, so it does not depend on the source list, which changes during binding.
struct Candidate {
  std::string projection_file;
  std::string canonical_file;
  PinnedStoryline snapshot;
  std::optional<std::string> last_modified;
  bool fresh = false;
};

}  // namespace catalog_snapshot_detail

using namespace catalog_snapshot_detail;

// Works in three passes: group the Storyline stores by the events source they came from, choose
// one per group, then remove the grouped stores from both lists. Rows and sources are matched by
// file name and not by position, because failed entries have a row but no source.
Status bind_canonical_event_projections(std::vector<DiscoveredSource>& rows,
                                        std::vector<std::shared_ptr<const MountedSource>>& sources) {
  std::map<std::string, std::vector<Candidate>> groups;
  for (const auto& source : sources) {
    const auto* storyline = std::get_if<MountedStoryline>(&source->pinned);
    // A store without a projection record, with another kind of lineage, or whose origin is not
    // mounted in this dataset is skipped and stays listed as a source of its own.
    if (storyline == nullptr || !storyline->pinned.pointer.projection) continue;
    const auto* lineage = std::get_if<CanonicalEventsSourceSnapshot>(&storyline->pinned.pointer.projection->source);
    if (lineage == nullptr) continue;
    auto canonical = std::find_if(sources.begin(), sources.end(), [&](const auto& other) {
      const auto* events = std::get_if<MountedEvents>(&other->pinned);
      // The locations are compared as exact text, so two spellings of the same place do not match.
      return events != nullptr && events->pinned.location == lineage->source_uri;
    });
    if (canonical == sources.end()) continue;
    const auto& facts = std::get<MountedEvents>((*canonical)->pinned).pinned.facts;
    const bool fresh = projection_lineage_status(facts, storyline->pinned.pointer.projection);
    Candidate candidate{source->file, (*canonical)->file, storyline->pinned, std::nullopt, fresh};
    for (const auto& row : rows) {
      if (row.file == source->file) candidate.last_modified = row.last_modified;
    }
    groups[candidate.canonical_file].push_back(std::move(candidate));
  }
  std::set<std::string> bound;
  for (auto& [canonical_file, group] : groups) {
    if (group.empty()) return fail("projection binding group is empty");
    // Sorts the best candidate to the back. Freshness outweighs the rest, so a fresh store beats a
    // stale one that was modified later. Time and generation are compared as stored, a missing
    // time sorts lowest, and the file name settles remaining ties so that the choice does not
    // depend on input order.
    std::sort(group.begin(), group.end(), [](const Candidate& a, const Candidate& b) {
      return std::tuple(a.fresh, a.last_modified.value_or(""), a.snapshot.pointer.generation, a.projection_file) <
             std::tuple(b.fresh, b.last_modified.value_or(""), b.snapshot.pointer.generation, b.projection_file);
    });
    const Candidate& chosen = group.back();
    // The whole group is marked, so stores that lost the choice disappear from the listing too.
    for (const auto& candidate : group) bound.insert(candidate.projection_file);
    auto it = std::find_if(sources.begin(), sources.end(), [&](const auto& s) { return s->file == canonical_file; });
    if (it == sources.end()) return fail("bound canonical event source disappeared");
    const auto* events = std::get_if<MountedEvents>(&(*it)->pinned);
    if (events == nullptr) return fail("bound Catalog source is not canonical events");
    // Mounted sources are shared as const, so a new one is built and swapped in. The events
    // pointer refers to the old source and must not be used after the swap.
    auto replaced = std::make_shared<MountedSource>();
    replaced->file = (*it)->file;
    // A stale projection is not attached, which makes load_live_trajectory rebuild the document
    // from events. The row below still reports its generation and status.
    replaced->pinned = MountedEvents{events->pinned, chosen.fresh ? std::optional(chosen.snapshot) : std::nullopt};
    *it = std::move(replaced);
    auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.file == canonical_file; });
    if (row == rows.end()) return fail("bound canonical event source row disappeared");
    row->projection_status = chosen.fresh ? ProjectionStatus::fresh : ProjectionStatus::stale;
    row->projection_generation = chosen.snapshot.pointer.generation;
    // Counts the chosen store as well: three stores from one events source give 3.
    row->projection_candidates = group.size();
  }
  // Removal waits until the loop is done, because the loop searches both lists. Using the same set
  // for both keeps them in agreement.
  std::erase_if(rows, [&](const DiscoveredSource& row) { return bound.contains(row.file); });
  std::erase_if(sources, [&](const auto& source) { return bound.contains(source->file); });
  return {};
}

Result<std::shared_ptr<const CatalogSnapshot>> build_catalog_snapshot(const std::vector<DatasetMount>& mounts,
                                                                      const std::optional<std::string>& default_dataset,
                                                                      const CatalogSnapshotOptions& options,
                                                                      const CatalogStoreReaders& readers) {
  // Mounts, limits, names and the default dataset are checked before discovery touches storage.
  if (mounts.empty()) return fail("mount at least one Dataset");
  CORVANE_TRY(validate_catalog_limits(options));
  std::set<std::string> names;
  std::set<std::vector<std::string>> namespaces;
  for (const DatasetMount& mount : mounts) {
    if (!names.insert(mount.name).second) return fail(fmt::format("duplicate Dataset name '{}'", mount.name));
    if (!namespaces.insert(mount.namespace_path).second) {
      return fail(fmt::format("duplicate Namespace '{}'", fmt::join(mount.namespace_path, "/")));
    }
  }
  auto snapshot = std::make_shared<CatalogSnapshot>();
  snapshot->options = options;
  if (default_dataset) {
    // The default is looked up in its normalised form, so it is found only if the mount's name is
    // already in that form.
    CORVANE_ASSIGN_OR_RETURN(std::string normalised, validate_dataset_sql_alias(*default_dataset));
    if (!names.contains(normalised)) return fail(fmt::format("default Dataset '{}' is not mounted", normalised));
    snapshot->default_dataset = std::move(normalised);
  }
  for (const DatasetMount& mount : mounts) {
    CORVANE_ASSIGN_OR_RETURN(auto entries,
                             discover_dataset_sources(mount.uri, options.manifest.max_files, options.manifest.max_entries));
    std::vector<DiscoveredSource> rows;
    std::vector<std::shared_ptr<const MountedSource>> sources;
    for (const DiscoveredEntry& entry : entries) {
      // The row is copied into pin_source, because the error branches below still need its file
      // name or the row itself.
      DiscoveredSource row = catalog_source_row(entry);
      auto pinned = pin_source(mount, entry, row, options, readers);
      if (pinned) {
        rows.push_back(std::move(pinned->row));
        sources.push_back(std::move(pinned->source));
      } else if (options.error_policy == CatalogErrorPolicy::strict) {
        return fail(std::move(pinned.error())
                        .context(fmt::format("discover Dataset '{}' source '{}'", mount.name, row.file)));
      } else {
        // Under a policy other than strict, the failed entry keeps a marked row but gets no
        // source, so it is listed while lookups do not find it.
        rows.push_back(mark_source_discovery_failed(std::move(row), pinned.error()));
      }
    }
    // Runs once per dataset, so a projection is bound only to events in the same dataset.
    CORVANE_TRY(bind_canonical_event_projections(rows, sources));
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.file < b.file; });
    std::stable_sort(sources.begin(), sources.end(), [](const auto& a, const auto& b) { return a->file < b->file; });
    snapshot->datasets.push_back(CatalogDataset{mount, std::move(rows)});
    snapshot->dataset_sources.push_back(MountedDatasetSources{mount.name, std::move(sources), options.max_concurrent_sources});
  }
  // Computed after the last dataset is added, and from the datasets alone, so the creation time
  // does not affect the id.
  snapshot->snapshot_id = catalog_snapshot_id(snapshot->datasets);
  snapshot->created_at = now_rfc3339();
  return std::shared_ptr<const CatalogSnapshot>(std::move(snapshot));
}

namespace catalog_snapshot_detail {

// Gives three outcomes besides an alias error: two null pointers when the dataset is not mounted,
// a dataset with a null source when the file is unknown, and both when found. The pointers refer
// into the snapshot.
Result<std::pair<const MountedDatasetSources*, const MountedSource*>> find_source(const CatalogSnapshot& snapshot,
                                                                                  std::string_view dataset,
                                                                                  std::string_view file) {
  CORVANE_ASSIGN_OR_RETURN(std::string name, validate_dataset_sql_alias(dataset));
  for (const auto& mounted : snapshot.dataset_sources) {
    if (mounted.name != name) continue;
    for (const auto& source : mounted.sources) {
      if (source->file == file) return std::pair{&mounted, source.get()};
    }
    return std::pair<const MountedDatasetSources*, const MountedSource*>{&mounted, nullptr};
  }
  return std::pair<const MountedDatasetSources*, const MountedSource*>{nullptr, nullptr};
}

}  // namespace catalog_snapshot_detail

// The returned pointer is owned by the snapshot, so the caller must keep the snapshot alive while
// using it.
Result<const MountedSource*> snapshot_source(const CatalogSnapshot& snapshot, std::string_view dataset,
                                             std::string_view file) {
  CORVANE_ASSIGN_OR_RETURN(auto found, find_source(snapshot, dataset, file));
  if (found.first == nullptr) return fail(fmt::format("Dataset '{}' is not mounted", dataset));
  if (found.second == nullptr) {
    return fail(fmt::format("Dataset source '{}/{}' is not in snapshot {}", dataset, file, snapshot.snapshot_id));
  }
  return found.second;
}

// Reports an unknown dataset and an unknown file with the same message. Storyline sources return
// their full pinned state, while events sources return just the location text, without the pinned
// manifest.
Result<std::variant<PinnedStoryline, std::string>> physical_source_location(const CatalogSnapshot& snapshot,
                                                                            std::string_view dataset,
                                                                            std::string_view file) {
  CORVANE_ASSIGN_OR_RETURN(auto found, find_source(snapshot, dataset, file));
  if (found.second == nullptr) return fail(fmt::format("physical source not found: {}/{}", dataset, file));
  if (const auto* storyline = std::get_if<MountedStoryline>(&found.second->pinned)) {
    return std::variant<PinnedStoryline, std::string>(storyline->pinned);
  }
  if (const auto* events = std::get_if<MountedEvents>(&found.second->pinned)) {
    return std::variant<PinnedStoryline, std::string>(events->pinned.location);
  }
  return fail(fmt::format("physical source is not a Lance dataset: {}/{}", dataset, file));
}

// An unknown source is an error, but a known source of another kind gives nullopt, so callers can
// tell the two apart.
Result<std::optional<PinnedStoryline>> catalog_lookup_source(const CatalogSnapshot& snapshot, std::string_view dataset,
                                                             std::string_view file) {
  CORVANE_ASSIGN_OR_RETURN(auto found, find_source(snapshot, dataset, file));
  if (found.second == nullptr) return fail(fmt::format("physical source not found: {}/{}", dataset, file));
  if (const auto* storyline = std::get_if<MountedStoryline>(&found.second->pinned)) {
    return std::optional<PinnedStoryline>(storyline->pinned);
  }
  return std::optional<PinnedStoryline>();
}

}  // namespace corvane::tessaly
