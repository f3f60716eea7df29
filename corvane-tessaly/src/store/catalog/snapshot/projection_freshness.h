// Whether a Storyline projection is fresh for the canonical events it was
// projected from: its recorded lineage must be exactly the lineage the
// canonical-events projection writes for the pinned facts. Pure functions,
// thread safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvane-tessaly/src/formats/storyline/control_records.h"

namespace corvane::tessaly {

// The lineage the canonical-events projection records for `facts`:
// source_id "events:" + BLAKE3 hex of source_uri, the given source_file, the
// facts, projector "canonical-events-to-storyline", the BLAKE3 hex of its
// recipe text and completeness "full".
StorylineProjectionLineage canonical_events_lineage_for(const CanonicalEventsSourceSnapshot& facts,
                                                        std::string source_file);

struct ProjectionLineageStatus {
  bool fresh = false;
  std::string_view reason;  // a fixed text naming why
};

// Fresh only when `lineage` is present, comes from canonical events with the
// same source_uri, fact_version and fact_rows as `facts`, and equals
// canonical_events_lineage_for(facts, lineage->source_file) in every other
// field. Reasons: "projection matches the pinned canonical fact snapshot",
// "projection has no canonical source lineage", "projection was not derived
// from canonical events", "projection fact watermark does not match
// canonical events", "projection lineage does not match the pinned canonical
// fact snapshot".
ProjectionLineageStatus projection_lineage_status(const CanonicalEventsSourceSnapshot& facts,
                                                  const std::optional<StorylineProjectionLineage>& lineage);

}  // namespace corvane::tessaly
