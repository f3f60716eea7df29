/*
 * Derives snapshot options from the processor count and rejects zero limits before they are used.
 * Only the two concurrency limits depend on the machine; the rest keep their declared defaults.
 */
#include "corvane-tessaly/src/store/catalog/snapshot/snapshot_options.h"

#include <algorithm>
#include <thread>

namespace corvane::tessaly {

CatalogSnapshotOptions catalog_snapshot_options_for_processors(std::uint64_t processors) {
  CatalogSnapshotOptions options;
  // Zero means the count is unknown and becomes 1, since a source limit of 0 would fail
  // validate_catalog_limits. With 12 processors this gives 12 sources and 8 files; with 64 it
  // gives 16 and 8.
  options.max_concurrent_sources = processors == 0 ? 1 : std::min<std::uint64_t>(processors, 16);
  options.files.max_concurrent_files = processors == 0 ? 1 : std::min<std::uint64_t>(processors, 8);
  return options;
}

CatalogSnapshotOptions default_catalog_snapshot_options() {
  return catalog_snapshot_options_for_processors(std::thread::hardware_concurrency());
}

Status validate_catalog_limits(const CatalogSnapshotOptions& options) {
  // The order of the entries decides which message is returned when more than one limit is zero.
  const std::pair<std::uint64_t, const char*> limits[] = {
      {options.manifest.max_files, "catalog max_files must be positive"},
      {options.manifest.max_entries, "catalog max_entries must be positive"},
      {options.manifest.max_detection_bytes, "catalog max_detection_bytes must be positive"},
      {options.files.max_file_bytes, "catalog max_file_bytes must be positive"},
      {options.max_concurrent_sources, "catalog max_concurrent_sources must be positive"},
      {options.max_event_fallback_rows, "catalog max_event_fallback_rows must be positive"},
      {options.max_event_fallback_bytes, "catalog max_event_fallback_bytes must be positive"},
  };
  for (const auto& [value, message] : limits) {
    if (value == 0) return fail(message);
  }
  return {};
}

}  // namespace corvane::tessaly
