// Path rules shared by Source discovery and the mount: Dataset-relative
// Source paths, object path joins, JSON-family inputs, Lance table
// directories, modification-time text and local file fingerprints.
//
// All functions are stateless and thread safe; those documented as reading
// the file system block the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvane-base/src/error.h"
#include "corvane-objstore/src/object_store.h"
#include "corvane-tessaly/src/store/source_revision.h"

namespace corvane::tessaly {

// `source` relative to `root`, components joined with "/". "." for the root
// itself when `allow_root`. Errors: "make <source> relative to <root>",
// "Dataset source path is not safely relative", "Dataset source path is not
// UTF-8", "Dataset source path is empty". Pure.
Result<std::string> dataset_relative_source_path(const std::filesystem::path& root, const std::filesystem::path& source,
                                                 bool allow_root);
// `base` without trailing '/', then "/" and `relative` (unchanged); the bare
// base when `relative` is empty.
std::string join_object_path(std::string_view base, std::string_view relative);
// The local path a location names (after "local://" or "file://", or the
// whole text without any "://"); nullopt for object-store URIs.
std::optional<std::string> local_path_from_location_text(std::string_view location);
// `path`, or "." when empty.
std::string path_or_dot(std::string_view path);
// The canonical absolute path as text (symbolic links resolved; non-UTF-8
// bytes become U+FFFD). Error context "canonicalize Dataset source <path>".
Result<std::string> canonical_source_path_text(const std::filesystem::path& path);
// Extension of the last component, ASCII case-insensitively, is json, jsonl
// or ndjson. A name whose only '.' is its first character has none.
bool is_json_family_extension(std::string_view path);
// Extension "lance" (any case; no file-system access), else whether
// `path`/_versions is a directory (links followed; errors count as false).
bool is_lance_dataset_dir(const std::filesystem::path& path);
// "local:" + BLAKE3 hex over the path text, then, when the metadata (links
// followed) can be read, size, nanoseconds since the epoch (u128, omitted
// before 1970), device and inode, little-endian. Never fails.
std::string local_file_fingerprint(const std::filesystem::path& path);
// RFC 3339 UTC text ("+00:00" offset; fraction of 3, 6 or 9 digits only when
// non-zero) of a time since the epoch; nullopt before the epoch.
std::optional<std::string> rfc3339_from_unix(std::int64_t seconds, std::uint32_t nanoseconds);
// The modification time of the file at `path` (links followed) as above;
// nullopt when it cannot be read.
std::optional<std::string> file_modified_rfc3339(const std::filesystem::path& path);
// The listing's modification time as the catalog shows it.
std::optional<std::string> object_last_modified_text(const objstore::ObjectMeta& meta);
// The object revision of a listed object at `location`, field by field.
ObjectSourceRevision object_revision_from_listing(const objstore::ObjectMeta& meta, std::string location);

}  // namespace corvane::tessaly
