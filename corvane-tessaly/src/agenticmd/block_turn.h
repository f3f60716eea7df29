// An AgenticMD block read as a Storyline turn. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <expected>

#include "corvane-tessaly/src/formats/input_issue.h"
#include "corvane-tessaly/src/formats/storyline/control_records.h"
#include "corvane-tessaly/src/formats/storyline/storyline_document.h"

namespace corvane::tessaly {

// The turn a block describes: its header's `storyline` object with `msg` set
// to the body (parsed as JSON when `message_encoding` is "json"). Failures
// carry the location "block[{index}].storyline" or "block[{index}].body".
std::expected<StorylineTurn, InputIssue> agenticmd_block_to_turn(const MarkdownBlock& block, std::size_t index);

}  // namespace corvane::tessaly
