// The query manifest of trajectory files queried in place: one format for
// the whole input and its files, each with a relative name and the
// fingerprint taken when the manifest was made. Later reads compare each
// file with its fingerprint, so a file that changed, moved or stopped being
// a regular file is refused instead of read half old, half new.
//
// Every operation is synchronous, runs blocking file I/O on the calling
// thread and keeps no state; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/formats/source_format.h"
#include "corvane-tessaly/src/store/catalog/snapshot/snapshot_options.h"
#include "corvane-tessaly/src/store/files/query_input_file.h"

namespace corvane::tessaly {

struct LocalQueryManifest {
  SourceFormat format = SourceFormat::storyline;
  // Never empty once validated; shared and immutable.
  std::shared_ptr<const std::vector<LocalQueryInputFile>> files;
};

// The limit counter of a Dataset discovery walk.
struct ManifestTraversalCounter {
  std::uint64_t max_files = 0;
  std::uint64_t max_entries = 0;
  std::uint64_t files_seen = 0;
  std::uint64_t entries_seen = 0;
};

using QueryFilePredicate = std::function<bool(const std::filesystem::path&)>;

// "local query max_files|max_entries|max_detection_bytes must be greater
// than zero", first zero wins.
Status validate_local_query_manifest_options(const LocalQueryManifestOptions& options);

// Whether some format that supports direct query has a codec for `format`.
bool format_supports_direct_query(SourceFormat format);
// Whether some direct-query format accepts the file name of `path`.
bool any_direct_query_handler_accepts(const std::filesystem::path& path);

// A regular file (links followed) is the one result, unfiltered; a directory
// is walked depth first (links inside it skipped) and the accepted files come
// back in path order. Errors: "query input does not exist: {}", "read
// trajectory query directory {}", "trajectory query traversal exceeds
// max_entries limit of {}", "trajectory query manifest exceeds max_files
// limit of {}".
Result<std::vector<std::filesystem::path>> collect_query_input_files(const std::filesystem::path& input,
                                                                     const LocalQueryManifestOptions& options,
                                                                     const QueryFilePredicate& accepts);

// The format of one file from its name and content (at most 32 non-blank
// lines of a .jsonl/.ndjson file). Errors: "inspect query input for format
// detection: {}", "format detection input {} is {} bytes, exceeding
// max_detection_bytes {}", "read query input for format detection: {}",
// "cannot detect trajectory format: {}", "unsupported direct query format
// '{}' in {}".
Result<SourceFormat> detect_direct_query_format(const std::filesystem::path& path,
                                                const LocalQueryManifestOptions& options);

// "unsupported direct query format '{}' in {}" unless the format has a
// decoding codec.
Status require_direct_query_format(SourceFormat format, const std::filesystem::path& input);

// The name of `path` relative to `root` (its file name without a root),
// components joined with "/". Errors: "make {} relative to {}", "query input
// has no filename: {}", "trajectory source path is not a safe relative
// path", "trajectory source path is not UTF-8", "trajectory source path is
// empty".
Result<std::string> query_input_relative_path(const std::optional<std::filesystem::path>& root,
                                              const std::filesystem::path& path);
// The same rules for a stored relative name.
Status validate_query_relative_path(std::string_view relative);

// Fingerprints every path (in order) under `input` (the root of relative
// names when it is a directory).
Result<LocalQueryManifest> build_query_manifest(const std::filesystem::path& input, SourceFormat format,
                                                const std::vector<std::filesystem::path>& paths);
// Checks a manifest made elsewhere: the format, "query manifest contains no
// files", each relative name and that each file is unchanged.
Result<LocalQueryManifest> validate_query_manifest(SourceFormat format, const std::filesystem::path& input,
                                                   std::vector<LocalQueryInputFile> files);

// Without a format: detects the first file's format and uses it for all
// ("query input contains no JSON files: {}").
Result<LocalQueryManifest> resolve_detected_query_input(const std::filesystem::path& input,
                                                        const LocalQueryManifestOptions& options);
// With a format: only files its codec accepts ("{} query input contains no
// supported files: {}").
Result<LocalQueryManifest> resolve_query_input_with_format(const std::filesystem::path& input, SourceFormat format,
                                                           const LocalQueryManifestOptions& options);

// Discovery counters: "Dataset manifest exceeds max_entries limit of {}" and
// "Dataset manifest exceeds max_files limit of {}"; a count equal to the
// limit passes.
Status count_manifest_entry(ManifestTraversalCounter& counter);
Status count_manifest_file(ManifestTraversalCounter& counter);

}  // namespace corvane::tessaly
