// The AgenticMD file view: keeps one local AgenticMD file in step with a
// growing Storyline document. It upserts the block of one turn by its edit
// key, appends blocks, rewrites the front matter and validates block headers
// before any byte is written. Every replacement of a file goes through
// write_file_atomically (temporary file beside the target, fsync, rename,
// fsync of the directory), so a reader or a crash never sees a torn file.
//
// Synchronous file I/O; the caller serialises updates of one file.
#pragma once

#include <filesystem>
#include <string_view>

#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/formats/input_issue.h"
#include "corvane-tessaly/src/formats/storyline/control_records.h"
#include "corvane-tessaly/src/formats/storyline/storyline_document.h"

namespace corvane::tessaly {

// Type: non-empty; no ':' or newline; only letters, digits, '-', '.', '/',
// '_'. Speaker (`source`, else `role`, else "system"): non-empty; only
// letters, digits, '-', '_'.
IssueStatus validate_agenticmd_block_header(const MarkdownBlock& block);

// The validated block as Markdown text; a header failure is returned as is,
// a rendering failure as "agenticmd encode: {}".
Result<std::string> encode_agenticmd_block(const MarkdownBlock& block);

// Replaces `path` with `bytes` by the durable-write routine (staging files
// "{stem}.tmp-{pid}.{hex}" beside it; missing parents are created). On
// failure the target keeps its old content and no staging file is left.
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// Appends one block (creating the file and its parents); a file that is
// empty when opened gets the default preamble first. The block is validated
// before the file is touched; the file is synced before return.
Status append_agenticmd_block(const std::filesystem::path& path, const MarkdownBlock& block);

// Replaces the front matter of an existing file by the preamble of
// `document`, keeping every byte of the body.
Status rewrite_agenticmd_preamble(const std::filesystem::path& path, const StorylineDocument& document);

// Inserts or replaces the block of `turn`, identified by `edit_key` (written
// as the header's `call_id`) together with the block role. A missing file is
// created with the document's preamble. Returns true when an existing block
// was replaced, false when the block was added. Everything is validated and
// encoded before the file is touched.
Result<bool> render_agenticmd_markdown(const std::filesystem::path& path, const StorylineDocument& document,
                                       const StorylineTurn& turn, std::string_view edit_key);

}  // namespace corvane::tessaly
