// The AgenticMD file view: appends blocks to a local AgenticMD file, rewrites
// its front matter in place and validates block headers before any byte is
// written. Every replacement of a file goes through write_file_atomically
// (temporary file beside the target, fsync, rename, fsync of the directory).
//
// Synchronous file I/O; the caller serialises updates of one file.
#pragma once

#include <filesystem>
#include <string_view>

#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/formats/input_issue.h"
#include "corvane-tessaly/src/formats/storyline/control_records.h"

namespace corvane::tessaly {

// Type: non-empty; no ':' or newline; only letters, digits, '-', '.', '/',
// '_'. Speaker (`source`, else `role`, else "system"): non-empty; only
// letters, digits, '-', '_'.
IssueStatus validate_agenticmd_block_header(const MarkdownBlock& block);

// The validated block as Markdown text; rendering failures are
// "agenticmd encode: {}".
Result<std::string> encode_agenticmd_block(const MarkdownBlock& block);

// Writes `bytes` to "{stem}.tmp-{pid}-{nanos}" beside `path`, syncs it,
// renames it over `path` and syncs the directory. Creates missing parents.
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// Appends one block (creating the file and its parents); a file that is
// empty when opened gets the default preamble first. Synced before return.
Status append_agenticmd_block(const std::filesystem::path& path, const MarkdownBlock& block);

// Replaces the front matter of an existing file by `preamble` (rendered
// front matter text), keeping every byte of the body.
Status rewrite_agenticmd_front_matter(const std::filesystem::path& path, std::string_view preamble);

}  // namespace corvane::tessaly
