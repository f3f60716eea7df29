// Storage ordinals of the `runs` table: the next free ordinal after the
// committed documents, the committed ordinals of a chunk's documents, and
// the import's one-document-once check. Both reads work on the committed
// `runs` table at its pinned version. Blocking; write nothing.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/formats/storyline/storyline_document.h"

namespace corvane::tessaly {

// Max committed ordinal + 1 (0 for an empty table), streamed batch by batch.
// "Storyline runs storage_ordinal column is missing or invalid", "negative
// Storyline storage ordinal", "Storyline storage ordinal overflow".
Result<std::int64_t> next_storage_ordinal(std::string_view runs_location, std::uint64_t runs_version);

// document_id → committed storage_ordinal for those of `ids` committed.
Result<std::unordered_map<std::string, std::int64_t>> committed_run_map(std::string_view runs_location,
                                                                       std::uint64_t runs_version,
                                                                       const std::set<std::string>& ids);

// Enters the document's identity into `seen` and counts it: "import
// contains duplicate document_id" (invalid_request) for a repeated identity,
// "import document count overflow" at the counter's maximum.
Status tally_import_document(StorylineDocument document, std::set<std::string>& seen, std::uint64_t& count);

}  // namespace corvane::tessaly
