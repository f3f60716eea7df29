// What discovery finds (one DiscoveredEntry per Source) and the catalog's row
// for each Source (DiscoveredSource), with the conversion between them, the
// `--source` selection check, the failure marking and the catalog snapshot
// id. Plain values; functions are pure (apart from the failure log event)
// and thread safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-objstore/src/object_store.h"
#include "corvane-tessaly/src/formats/source_format.h"
#include "corvane-tessaly/src/store/source_revision.h"

namespace corvane::tessaly {

// A Source that is a store directory or prefix: where it lies and its marker
// (CURRENT, _manifest.json, the compact table directory or its manifest).
struct StoreEntryFields {
  std::string file;      // Dataset-relative; "." for the root
  std::string location;  // canonical path or object URI
  std::uint64_t size_bytes = 0;
  std::optional<std::string> last_modified;
};
struct StorylineStoreEntry : StoreEntryFields {};
struct CanonicalEventsEntry : StoreEntryFields {};
struct CompactJsonlEntry : StoreEntryFields {};
struct LocalFileEntry {
  std::string file;
  std::string path;  // the local path of the file
  std::uint64_t size_bytes = 0;
  std::optional<std::string> last_modified;
};
struct StoreObjectEntry {
  std::string file;      // object key relative to the Dataset URI
  std::string location;  // the Dataset URI joined with `file`
  objstore::ObjectMeta meta;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> last_modified;
  std::shared_ptr<objstore::ObjectStore> store;  // the Dataset's store
};
using DiscoveredEntry =
    std::variant<StorylineStoreEntry, CanonicalEventsEntry, CompactJsonlEntry, LocalFileEntry, StoreObjectEntry>;

// `file` of any entry.
const std::string& discovered_entry_file(const DiscoveredEntry& entry);

enum class DiscoveredSourceKind : std::uint8_t { store, file, directory };
enum class ProjectionStatus : std::uint8_t { fresh, stale };
enum class SourceStatus : std::uint8_t { ready, error };

std::string_view discovered_source_kind_name(DiscoveredSourceKind kind);  // "store", "file", "directory"
std::string_view projection_status_name(ProjectionStatus status);         // "fresh", "stale"
std::string_view source_status_name(SourceStatus status);                 // "ready", "error"

struct DiscoveredSource {
  std::string file;
  std::optional<std::string> format;
  DiscoveredSourceKind kind = DiscoveredSourceKind::file;
  std::optional<CatalogSourceRevision> revision;
  std::optional<ProjectionStatus> projection_status;
  std::optional<std::string> projection_generation;
  std::uint64_t projection_candidates = 0;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> last_modified;
  SourceStatus status = SourceStatus::ready;
  std::optional<std::string> error;
  std::optional<std::uint64_t> record_count;
  std::optional<std::uint64_t> failed_count;
  bool operator==(const DiscoveredSource&) const = default;
};

// The first row of an entry: stores get their format ("storyline-lance",
// "canonical-event", "compact-jsonl/v1") and kind store; files and objects
// kind file and no format; compact tables and local files a local_file
// revision (fingerprint of the location or path), objects an object revision.
DiscoveredSource catalog_source_row(const DiscoveredEntry& entry);

// Fails with "Dataset source <path> is <format>, but --source selected
// <selected>" when a format is selected and differs.
Status check_source_format_selection(std::optional<SourceFormat> selected, SourceFormat format, std::string_view path);

// Logs "Tessaly Catalog source discovery failed" (fields error, source) at
// error level under "corvane_tessaly::store::catalog", then returns the row
// with status error and the fixed error text "Source discovery failed".
DiscoveredSource mark_source_discovery_failed(DiscoveredSource source, const Error& error);

// One mounted Dataset.
struct DatasetMount {
  std::string name;  // normalised SQL alias
  std::string uri;
  std::vector<std::string> namespace_path;
  std::optional<SourceFormat> source_selection;
  bool operator==(const DatasetMount&) const = default;
};

// Trimmed, ASCII-lowered, matching [A-Za-z_][A-Za-z0-9_]* and not "public"
// or "information_schema".
Result<std::string> validate_dataset_sql_alias(std::string_view alias);
// Namespace component check, alias check, non-blank URI, in that order.
Result<DatasetMount> dataset_mount_new(std::string_view name, std::string_view uri);

struct CatalogDataset {
  DatasetMount mount;
  std::vector<DiscoveredSource> sources;
};

// 24 lower-case hex digits of BLAKE3 over each Dataset's name, 0, URI,
// optional 0 "format:" id, then per Source 0 file, 0 token, 0 "projection:"
// generation and freshness suffix, 0 error.
std::string catalog_snapshot_id(const std::vector<CatalogDataset>& datasets);

}  // namespace corvane::tessaly
