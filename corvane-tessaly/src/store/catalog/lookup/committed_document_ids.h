// The document ids of a Storyline store's committed snapshot: the run
// listing, run resolution and append checks all need the complete, sorted
// set, read at the versions CURRENT pins so a publish landing meanwhile
// never changes the answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"

namespace corvane::tessaly {

struct CommittedDocumentIds {
  std::string generation;             // the committed generation
  std::vector<std::string> document_ids;  // byte-wise ascending, no duplicates, nulls left out
};

// Reads the `document_id` column of the committed `runs` table of the
// Storyline root `root` (local path or object-store URI). nullopt when the
// root has no committed snapshot (no CURRENT, or no committed pointer).
// Errors: the CURRENT reader's and the pinned table checks'; "open
// Storyline Lance table {}" (at version {}), "project …", "scan …", "read
// Storyline Lance table {}"; "Storyline runs document_id column is missing
// or invalid" (absent or not Utf8); "duplicate document_id in committed
// Storyline snapshot". Blocking; reads only; thread safe.
Result<std::optional<CommittedDocumentIds>> committed_storyline_document_ids(std::string_view root);

}  // namespace corvane::tessaly
