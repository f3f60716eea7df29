// Storage ordinals of the `runs` table: the next free ordinal after the
// committed documents, the committed ordinals of a chunk's documents, and
// the import's one-document-once check. Both reads work on the committed
// `runs` table at its pinned version. Blocking; write nothing.
//
// A table version never changes once written, so what a scan learnt about a
// version (its largest ordinal and a 64-bit hash of every document_id) is
// kept in a small process-wide memo, and a publish that wrote a new version
// on top of a known one records that version too. A progressive import then
// never rescans the rows it committed itself: a chunk whose id hashes are
// all absent has no committed ids, and only ids whose hash is present are
// looked up in the table. Thread safe.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <optional>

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

// Records that the runs table at `location`/`version` holds exactly the rows
// of `base` (a location and version, when the write built on one) plus rows
// for `ids`, whose largest storage ordinal is `max_ordinal` (nullopt: no
// rows). Nothing is recorded when `base` is given but was never scanned or
// recorded in this process.
void remember_storyline_runs_version(std::string_view location, std::uint64_t version,
                                     std::optional<std::pair<std::string, std::uint64_t>> base,
                                     const std::set<std::string>& ids, std::optional<std::int64_t> max_ordinal);

// Enters the document's identity into `seen` and counts it: "import
// contains duplicate document_id" (invalid_request) for a repeated identity,
// "import document count overflow" at the counter's maximum.
Status tally_import_document(StorylineDocument document, std::set<std::string>& seen, std::uint64_t& count);

}  // namespace corvane::tessaly
