// The limits and policies one catalog snapshot is built under, their defaults
// and their validation. Plain values; functions are thread safe.
#pragma once

#include <cstdint>
#include <limits>

#include "corvane-base/src/error.h"

namespace corvane::tessaly {

// What the mount does with a Source that cannot be pinned: fail the whole
// snapshot (strict) or keep the Source as a failed row (report).
enum class CatalogErrorPolicy : std::uint8_t { strict, report };

struct LocalQueryManifestOptions {
  std::uint64_t max_files = 1000000;           // most Sources one discovery may return
  std::uint64_t max_entries = 2000000;         // most entries or objects one discovery may inspect
  std::uint64_t max_detection_bytes = 268435456;  // largest input format detection accepts
};

struct FileTrajectoryDataSourceOptions {
  std::uint64_t batch_size = 8192;
  std::uint64_t max_file_bytes = 268435456;
  std::uint64_t max_record_bytes = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t max_concurrent_files = 1;
  std::uint64_t cache_bytes = 268435456;
  std::uint64_t cache_files = 128;
};

enum class ContentReadMode : std::uint8_t { full, preview };

struct StorylineDataSourceOptions {
  bool use_scalar_indexes = true;
  bool scan_in_order = false;
  ContentReadMode content_read_mode = ContentReadMode::full;
};

struct CatalogSnapshotOptions {
  CatalogErrorPolicy error_policy = CatalogErrorPolicy::strict;
  LocalQueryManifestOptions manifest;
  FileTrajectoryDataSourceOptions files;
  StorylineDataSourceOptions storyline;
  std::uint64_t max_concurrent_sources = 1;
  std::uint64_t max_event_fallback_rows = 100000;
  std::uint64_t max_event_fallback_bytes = 67108864;
};

// The defaults, with the concurrency limits derived from `processors` (the
// available processor count; 0 when unknown): sources min(n, 16), files
// min(n, 8), both 1 when unknown.
CatalogSnapshotOptions catalog_snapshot_options_for_processors(std::uint64_t processors);
// The defaults for this machine; queries the processor count on every call.
CatalogSnapshotOptions default_catalog_snapshot_options();

// Success when all seven limits are positive; otherwise the first zero one,
// in the order max_files, max_entries, max_detection_bytes, max_file_bytes,
// max_concurrent_sources, max_event_fallback_rows, max_event_fallback_bytes,
// as "catalog <name> must be positive". Pure.
Status validate_catalog_limits(const CatalogSnapshotOptions& options);

}  // namespace corvane::tessaly
