// Semantic validation of a Storyline document: what every producer checks
// before a document leaves it and every consumer before it trusts one.
#pragma once

#include "corvane-tessaly/src/formats/input_issue.h"
#include "corvane-tessaly/src/formats/storyline/storyline_document.h"

namespace corvane::tessaly {

// Runs the checks in order and returns the first failure: schema version
// (kind unsupported), session, trajectory, agent id, task, prompt, origin,
// unknown-field counts, then per turn src, prompt, duplicate id and tool
// calls. Never modifies the document. Pure; thread-safe.
IssueStatus validate_storyline_document(const StorylineDocument& doc);

// Recomputes `unknown_key_counts` from `unknown_fields` (no limits). On a
// failure the document keeps its old counts.
IssueStatus refresh_unknown_key_counts(StorylineDocument& doc);

// refresh_unknown_key_counts, then validate_storyline_document: the same
// outcome as calling the two in turn, with the key patterns computed once.
IssueStatus refresh_and_validate_storyline_document(StorylineDocument& doc);

}  // namespace corvane::tessaly
