// Dataset locations: what a location text names (a local directory or an
// object-store prefix), the Dataset URI grammar that keeps credentials,
// signed queries and endpoints out of URIs, and the local walks over
// Dataset and input directories.
//
// parse_dataset_uri, dataset_uri_trim_trailing_slashes and the name
// predicates are pure. The other functions touch the file system and block
// the calling thread. Everything here is thread safe and keeps no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"

namespace corvane::tessaly {

enum class DatasetLocationKind : std::uint8_t { Local, ObjectStore };

// A parsed Dataset location. `kind` is ObjectStore exactly when
// `local_path` is absent. `uri` is the form shown in every message.
struct DatasetLocation {
  std::string uri;
  std::optional<std::filesystem::path> local_path;
  DatasetLocationKind kind = DatasetLocationKind::Local;

  bool is_local() const { return local_path.has_value(); }
  bool operator==(const DatasetLocation&) const = default;
};

// Parses a location text: a plain local path (no "://" anywhere; kept as
// given, maybe relative, maybe missing) or a Dataset URI with scheme s3, az,
// gs, memory, shared-memory (object stores), file or local. URIs must carry
// no credentials, query, fragment or (object stores) port; s3/az/gs bucket
// names must be 3-63 characters of a-z, 0-9, '.' and '-'. Never touches the
// file system.
Result<DatasetLocation> parse_dataset_uri(std::string_view text);

// `text` without trailing '/', keeping "scheme://" (and the root slash of
// "file:///" and "local:///") and a lone "/".
std::string dataset_uri_trim_trailing_slashes(std::string_view text);

// For a plain local path: the canonical absolute path (symbolic links
// resolved; the path must exist) as both `local_path` and `uri`. Any other
// location comes back unchanged.
Result<DatasetLocation> canonicalize_local_dataset_location(const DatasetLocation& location);

// Checks and resolves the output of an import that creates a new Dataset
// directory: the path must name a new entry in an existing directory; the
// result is that directory's canonical path joined with the name.
// Object-store locations come back unchanged.
Result<DatasetLocation> resolve_import_output_location(const DatasetLocation& location);

// False for "", ".", "..", names starting with '.', and "_meta".
bool is_visible_dataset_entry_name(std::string_view name);
// True for the Storyline layout entries "generations", "objects.lance",
// "writer" and "leases".
bool is_storyline_layout_entry_name(std::string_view name);

// The importable files (extension json, jsonl or ndjson, any case) under a
// local input directory, skipping symbolic links, special files, *.lance
// directories and anything under a "_meta" component; sorted by path.
Result<std::vector<std::filesystem::path>> discover_dataset_inputs(const std::filesystem::path& root);

// Every non-directory entry (files, symbolic links, special files) of a
// local tree, found without following symbolic links; sorted by path.
Result<std::vector<std::filesystem::path>> list_files_recursive(const std::filesystem::path& root);

// The bytes of one file of a local Dataset, by its Dataset-relative path
// (leading '/' ignored; a ".." component is refused so the read stays inside
// the Dataset). For any root use read_dataset_relative_object
// (store/object_location.h).
Result<std::string> read_local_dataset_relative_object(const DatasetLocation& root, std::string_view relative_path);

// The path as text, bytes that are not UTF-8 replaced by U+FFFD.
std::string path_display_text(const std::filesystem::path& path);

}  // namespace corvane::tessaly
