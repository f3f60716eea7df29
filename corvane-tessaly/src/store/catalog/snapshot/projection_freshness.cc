/*
 * Builds the lineage record expected for a set of canonical facts and tests a recorded lineage
 * against it. The test narrows step by step, from presence to kind to watermark to the whole
 * record, so the reason returned names the first check that failed.
 */
#include "corvane-tessaly/src/store/catalog/snapshot/projection_freshness.h"

#include "corvane-base/src/hash/blake3.h"

namespace corvane::tessaly {

StorylineProjectionLineage canonical_events_lineage_for(const CanonicalEventsSourceSnapshot& facts,
                                                        std::string source_file) {
  // Hashed once, on the first call. Editing this text changes the hash, and lineages recorded
  // under the old text then stop counting as fresh.
  static const std::string recipe_hash =
      hash::blake3_hex(std::string_view("group=storyline_identity;order=manifest_append;projection=events-storyline"));
  return StorylineProjectionLineage{"events:" + hash::blake3_hex(std::string_view(facts.source_uri)),
                                    std::move(source_file),
                                    facts,
                                    "canonical-events-to-storyline",
                                    recipe_hash,
                                    "full"};
}

ProjectionLineageStatus projection_lineage_status(const CanonicalEventsSourceSnapshot& facts,
                                                  const std::optional<StorylineProjectionLineage>& lineage) {
  if (!lineage) return {false, "projection has no canonical source lineage"};
  const auto* source = std::get_if<CanonicalEventsSourceSnapshot>(&lineage->source);
  if (source == nullptr) return {false, "projection was not derived from canonical events"};
  if (source->source_uri != facts.source_uri || source->fact_version != facts.fact_version ||
      source->fact_rows != facts.fact_rows) {
    return {false, "projection fact watermark does not match canonical events"};
  }
  // source_file is taken from the lineage itself, so it can't cause a mismatch here; a different
  // source_id, projector, recipe hash or completeness does.
  if (*lineage != canonical_events_lineage_for(facts, lineage->source_file)) {
    return {false, "projection lineage does not match the pinned canonical fact snapshot"};
  }
  return {true, "projection matches the pinned canonical fact snapshot"};
}

}  // namespace corvane::tessaly
