// The discovery scan: one mounted Dataset location turned into the sorted
// list of the Sources it holds, under the `max_files` and `max_entries`
// limits. Symbolic links inside the tree are neither counted nor followed.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/store/catalog/discovery/discovered_source.h"

namespace corvane::tessaly {

// Scans `location` (a local path, file:// or local:// URI, or an
// object-store URI) and returns its Sources sorted by `file` (byte order,
// stable). Every inspected entry counts against `max_entries` ("Dataset
// manifest exceeds max_entries limit of <n>"), every Source against
// `max_files` ("Dataset manifest exceeds max_files limit of <n>"); a limit of
// N admits exactly N. Nothing partial is returned on error. Blocks the
// calling thread; thread safe.
Result<std::vector<DiscoveredEntry>> discover_dataset_sources(std::string_view location, std::uint64_t max_files,
                                                              std::uint64_t max_entries);

}  // namespace corvane::tessaly
