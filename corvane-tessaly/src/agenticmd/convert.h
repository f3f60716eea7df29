// AgenticMD <-> Storyline conversion. An AgenticMD file carries a whole
// Storyline document: the front-matter key `storyline` holds everything but
// the turns (and is authoritative), and every block holds one turn. Keys the
// conversion does not own (foreign front-matter keys, extra block header
// keys) come back as unknown fields of source "agenticmd" at
// "/frontmatter/{key}" and "/blocks/{i}/header/{key}".
//
// Pure functions over caller-owned values; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvane-base/src/error.h"
#include "corvane-base/src/json/value.h"
#include "corvane-tessaly/src/agenticmd/codec.h"
#include "corvane-tessaly/src/formats/input_issue.h"
#include "corvane-tessaly/src/formats/storyline/control_records.h"
#include "corvane-tessaly/src/formats/storyline/storyline_document.h"

namespace corvane::tessaly {

// Decodes a whole AgenticMD text. Fails with the codec's issue, "missing
// authoritative Storyline metadata", "expected an object" (location
// "frontmatter.storyline" or "block[{i}].storyline"), a body parse failure
// (location "block[{i}].body"), a document read failure (location
// "frontmatter.storyline") or the unknown-field check.
Result<StorylineDocument> agenticmd_to_storyline(std::string_view text);

// The stored unknown-key counts must equal a fresh count of the unknown
// fields ("storyline unknown_key_counts do not match AgenticMD
// unknown_fields"); then a copy with refreshed counts must validate. The
// document is not changed.
IssueStatus check_agenticmd_unknown_fields(const StorylineDocument& document);

// {format: "corvane", storyline: the document without `turns` and without
// the unknown fields (and counts) of source "agenticmd"}.
Result<json::Value> agenticmd_front_matter(const StorylineDocument& document);

// The front matter text of a document: the check above, then the YAML front
// matter ("---\n", YAML, "---\n\n").
Result<std::string> render_agenticmd_preamble(const StorylineDocument& document);

// One turn as one block: type and message_encoding "text" for a string
// `msg` (body = the string), else "json" (body = compact JSON); header keys
// source, step_id, message_encoding, storyline (the turn without `msg`) and,
// when `edit_key` is given, call_id.
Result<MarkdownBlock> storyline_turn_to_agenticmd_block(const StorylineTurn& turn,
                                                        const std::optional<std::string>& edit_key);

}  // namespace corvane::tessaly
