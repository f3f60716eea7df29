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
#include "corvane-tessaly/src/store/catalog/snapshot/catalog_snapshot.h"

namespace corvane::tessaly_cli {

enum class PathListKind : std::uint8_t { directory, dataset, file };

// One child of the directory form.
struct PathListEntry {
  std::string name;
  std::string path;
  PathListKind kind = PathListKind::file;
  std::optional<std::string> format;
  std::optional<std::uint64_t> record_count;
  std::optional<std::uint64_t> failed_count;
  bool operator==(const PathListEntry&) const = default;
};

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

namespace corvane::tessaly_cli {

// The JSON of the directory form.
struct PathListing {
  std::string dataset_uri;
  std::vector<PathListEntry> entries;
};

}  // namespace corvane::tessaly_cli

namespace corvane::json {

template <>
struct EnumNames<tessaly_cli::PathListKind> {
  static constexpr std::string_view name = "PathListKind";
  static constexpr std::array<std::string_view, 3> names = {"directory", "dataset", "file"};
};

template <>
struct Record<tessaly_cli::PathListEntry> {
  static constexpr std::string_view name = "PathListEntry";
  static constexpr auto fields() {
    using T = tessaly_cli::PathListEntry;
    return std::make_tuple(field("name", &T::name), field("path", &T::path), field("kind", &T::kind),
                           field("format", &T::format).write_null(), field("record_count", &T::record_count).write_null(),
                           field("failed_count", &T::failed_count).write_null());
  }
};

template <>
struct Record<tessaly_cli::PathListing> {
  static constexpr std::string_view name = "PathListing";
  static constexpr auto fields() {
    using T = tessaly_cli::PathListing;
    return std::make_tuple(field("dataset_uri", &T::dataset_uri), field("entries", &T::entries));
  }
};

}  // namespace corvane::json
