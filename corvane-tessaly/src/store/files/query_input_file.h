// Input files of a file-backed trajectory query: each file is recorded with
// a fingerprint when the query's file list is built, and every later read
// checks that the file is still the one that was listed and within the
// caller's byte limit.
//
// Blocking file I/O on the calling thread; thread-safe (no shared state).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvane-base/src/error.h"

namespace corvane::tessaly {

// What identifies one version of a file: size, device, inode and
// modification time (nanoseconds when the file system reports them).
struct QueryFileFingerprint {
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t modified_seconds = 0;
  std::optional<std::uint32_t> modified_nanos;
  bool operator==(const QueryFileFingerprint&) const = default;
};

// One input file of a file-backed query.
struct LocalQueryInputFile {
  std::filesystem::path path;  // the file to open
  std::string relative_path;   // relative to the query root; source path of its documents
  QueryFileFingerprint fingerprint;
};

// Stats `path` (following links). Fails with the I/O error, or with
// "trajectory query input is no longer a regular file: {}" for anything but
// a regular file.
Result<QueryFileFingerprint> query_file_fingerprint(const std::filesystem::path& path);

// The file as it is now, for a file list: path, relative path, fingerprint.
Result<LocalQueryInputFile> local_query_input_file(std::filesystem::path path, std::string relative_path);

// Fails with "trajectory query file changed after manifest creation: {}"
// (the path) when the file no longer matches its recorded fingerprint.
Status check_query_file_unchanged(const LocalQueryInputFile& file);

// The whole content of `file`. Checks the fingerprint before and after the
// read; a recorded size over `max_file_bytes` fails before reading with
// "{kind} input {path} is {size} bytes, exceeding max_file_bytes {limit}",
// more bytes than the limit while reading with "{kind} input {path}
// exceeded max_file_bytes {limit} while reading"; I/O errors pass through.
Result<std::string> read_input_file_bounded(const LocalQueryInputFile& file, std::uint64_t max_file_bytes,
                                            std::string_view kind);

}  // namespace corvane::tessaly
