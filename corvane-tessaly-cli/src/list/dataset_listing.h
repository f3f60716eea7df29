// `tessaly list`: the directory form (one level of a Dataset location, each
// child a Dataset, a directory or a trajectory file), the Sources form (the
// Sources of a catalog snapshot) and the single-Dataset snapshot both the
// Sources form and the status counts open.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-tessaly-cli/src/cli/args.h"
#include "corvane-tessaly-cli/src/records/command_output.h"
#include "corvane-tessaly/src/store/catalog/records/listing_records.h"
#include "corvane-tessaly/src/store/catalog/snapshot/catalog_snapshot.h"

namespace corvane::tessaly_cli {

using tessaly::PathListEntry;
using tessaly::PathListKind;

// The children of `location` one level deep, classified and sorted by name.
// Hidden names, "_meta", the Storyline layout names, *.lance directories,
// links, special files and non-JSON files are left out. Blocks.
Result<std::vector<PathListEntry>> list_dataset_children(std::string_view location);

struct DatasetSnapshot {
  std::string location;
  std::shared_ptr<const tessaly::CatalogSnapshot> snapshot;
};

// Normalises `location`, mounts it as the Dataset `dataset` and builds the
// catalog snapshot under the defaults with the given limits and policy.
// Failures read "discover Dataset Sources at <location>: <cause>". Blocks.
Result<DatasetSnapshot> open_dataset_snapshot(std::string_view location, std::uint64_t max_files,
                                              std::uint64_t max_entries, ErrorPolicy errors);

// The listed form of one snapshot row: a directory Source's path gets a
// trailing "/" (except "."), a failed Source the text "Source discovery failed".
SourceResponse source_response_from_snapshot(const tessaly::DiscoveredSource& source);

}  // namespace corvane::tessaly_cli
