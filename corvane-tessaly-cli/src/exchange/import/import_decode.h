// One import Source from bytes to Storyline documents: format detection
// (forced, detected, or a suggested format that passes its shape test),
// decoding, the scan of a local input (one file or a directory's importable
// files), the staging of a preserved Source, and the renaming or skipping of
// duplicate document ids.
//
// Pure functions except scan_import_input and stage_import_source, which touch
// the file system. Thread safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-tessaly-cli/src/cli/args.h"
#include "corvane-tessaly/src/formats/storyline/storyline_document.h"

namespace corvane::tessaly_cli {

// One Source found in a local input: its path relative to the input root
// ("/"-separated; the file name for a single file), its absolute path, size.
struct ImportSourceEntry {
  std::string relative_path;
  std::filesystem::path absolute_path;
  std::optional<std::uint64_t> size;
};

struct ImportDecoded {
  std::string label;
  std::string document_name;
  ImportFormat format = ImportFormat::auto_detect;
  std::vector<tessaly::StorylineDocument> documents;
  std::uint64_t input_bytes = 0;
  // What the reader skipped without failing (an unfinished last line of a
  // file still being written), as "warning: ..." texts naming the Source by
  // its label; the caller adds them to the import's warnings.
  std::vector<std::string> warnings;
};
// The Source contributes nothing; the caller warns with skipped_source_warning.
struct ImportSkippable {
  std::string label;
  std::string message;
};
using ImportDecodeOutcome = std::variant<ImportDecoded, ImportSkippable>;

struct ImportDecodeRequest {
  std::optional<std::string> label;          // absent: standard input ("stdin")
  std::optional<std::string> source_path;    // name and extension hints
  std::optional<std::string> document_name;  // Dataset-relative name, present for discovered Sources
  ImportFormat forced = ImportFormat::auto_detect;
  std::optional<ImportFormat> suggested;
  bool plain_names = false;
};

// Detects and decodes `bytes`. Failures carry invalid_request or unsupported;
// with a document name, undetectable or undecodable content is Skippable
// instead (invalid UTF-8 never is).
Result<ImportDecodeOutcome> decode_import_source(std::string_view bytes, const ImportDecodeRequest& request);

// One Source for a regular file (a symbolic link followed once), or the
// importable files of a directory sorted by path: extension json, jsonl or
// ndjson (any case), no "_meta" component, nothing inside a directory named
// *.lance, symbolic links skipped. An empty directory fails with
// invalid_request.
Result<std::vector<ImportSourceEntry>> scan_import_input(const std::filesystem::path& input);

// Decodes the Source as a check and writes its bytes unchanged to
// staging / document name (created exclusively and synced). A Skippable
// Source appends its warning and stages nothing; a decoded one appends its
// decode warnings. Returns the decoded outcome.
Result<std::optional<ImportDecoded>> stage_import_source(std::string_view bytes, const ImportDecodeRequest& request,
                                                         const std::filesystem::path& staging,
                                                         std::vector<std::string>& warnings);

// invalid_request: "import directory contains no detectable trajectory files"
// for a multi-Source input, else "cannot detect import format; pass --format
// explicitly".
Error detection_error(bool multi_source);
// "warning: skipped import source {label}: {message}".
std::string skipped_source_warning(std::string_view label, std::string_view message);

// Duplicate ids within one import. `used` holds every id taken so far.
// Returns the warning for a duplicate (and renames it under suffix), or
// nullopt for a fresh id (which is added to `used`). Under skip the caller
// drops a document that got a warning.
std::optional<std::string> apply_duplicate_policy(tessaly::StorylineDocument& document,
                                                  std::set<std::string, std::less<>>& used, OnDuplicate mode);

}  // namespace corvane::tessaly_cli
