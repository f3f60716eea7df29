// The lineage a projection of canonical events records in the committed
// snapshot pointer, and the decisions made from it: whether a projection is
// fresh for a pinned canonical fact snapshot, whether it is a canonical
// projection of a source at all (so it may be extended incrementally), and
// how canonical events are grouped into Storyline documents.
//
// Pure and thread safe; every writer and checker builds the expected lineage
// through canonical_events_projection_lineage, so that lineages written by
// one compare equal where another expects them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/formats/event_record.h"
#include "corvane-tessaly/src/formats/storyline/control_records.h"
#include "corvane-tessaly/src/formats/storyline/storyline_document.h"

namespace corvane::tessaly {

// The pinned canonical facts of one event source: its location, manifest
// fact version and row count, and layout revision.
using EventFactSnapshot = CanonicalEventsSourceSnapshot;

inline constexpr std::string_view kCanonicalProjectorName = "canonical-events-to-storyline";
inline constexpr std::string_view kCanonicalProjectionRecipe =
    "group=storyline_identity;order=manifest_append;projection=events-storyline";
inline constexpr std::string_view kCanonicalProjectionCompleteness = "full";

// "events:" + BLAKE3 hex of the source location's bytes (no normalisation).
std::string canonical_events_source_id(std::string_view source_uri);
// BLAKE3 hex of the recipe text.
const std::string& canonical_projection_recipe_hash();

// The lineage of the canonical-events projection of `snapshot`, listed by
// the catalog as `source_file`.
StorylineProjectionLineage canonical_events_projection_lineage(const EventFactSnapshot& snapshot,
                                                               std::string source_file);

// True when `lineage` is exactly the lineage built for `snapshot` and the
// lineage's own source_file (watermark and layout revision included).
bool projection_lineage_status(const EventFactSnapshot& snapshot, const std::optional<StorylineProjectionLineage>& lineage);

// True when `lineage` is a complete canonical-events projection of
// `snapshot`'s source by this projector and recipe, whatever facts it
// covered.
bool lineage_matches_canonical_projection(const EventFactSnapshot& snapshot, const StorylineProjectionLineage& lineage);

// One Storyline document per Storyline identity (session, else storyline,
// else run) in ascending byte order of the identity, each built from its
// events in input order. Fails with "canonical event requires session_id,
// storyline_id, or run_id", "canonical event source is empty" or the
// document conversion's error.
Result<std::vector<StorylineDocument>> group_canonical_events_by_identity(std::vector<EventRecord> events);

}  // namespace corvane::tessaly
