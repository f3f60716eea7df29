/*
 * Builds the lineage that ties a Storyline projection to its event snapshot, judges stored
 * lineages against it, and groups events into documents. Both checks rebuild the expected lineage
 * with the same builder and feed it the stored source_file, so a different file name does not
 * count as a mismatch.
 */
#include "corvane-tessaly/src/store/storyline/projection_lineage.h"

#include <map>

#include "corvane-base/src/hash/blake3.h"
#include "corvane-tessaly/src/formats/events/convert.h"

namespace corvane::tessaly {

// The id depends on the exact spelling of the URI: two spellings of one place give two ids.
std::string canonical_events_source_id(std::string_view source_uri) { return "events:" + hash::blake3_hex(source_uri); }

// Hashed once and reused. Changing the recipe text changes the digest, so lineages stored under
// the old recipe stop matching in both checks below.
const std::string& canonical_projection_recipe_hash() {
  static const std::string digest = hash::blake3_hex(kCanonicalProjectionRecipe);
  return digest;
}

StorylineProjectionLineage canonical_events_projection_lineage(const EventFactSnapshot& snapshot,
                                                               std::string source_file) {
  StorylineProjectionLineage lineage;
  lineage.source_id = canonical_events_source_id(snapshot.source_uri);
  lineage.source_file = std::move(source_file);
  lineage.source = snapshot;
  lineage.projector_name = std::string(kCanonicalProjectorName);
  lineage.recipe_hash = canonical_projection_recipe_hash();
  lineage.completeness = std::string(kCanonicalProjectionCompleteness);
  return lineage;
}

// True only for a projection of exactly this snapshot: a lineage recorded at fact_version 7 fails
// against version 8. A missing lineage or another kind of source also gives false.
bool projection_lineage_status(const EventFactSnapshot& snapshot,
                               const std::optional<StorylineProjectionLineage>& lineage) {
  if (!lineage) return false;
  const auto* source = std::get_if<CanonicalEventsSourceSnapshot>(&lineage->source);
  if (source == nullptr) return false;
  if (source->source_uri != snapshot.source_uri || source->fact_version != snapshot.fact_version ||
      source->fact_rows != snapshot.fact_rows)
    return false;
  return *lineage == canonical_events_projection_lineage(snapshot, lineage->source_file);
}

// Looser than the check above, as it ignores fact_version and fact_rows: a lineage from version 7
// with 100 rows still matches a snapshot at version 8 with 120.
bool lineage_matches_canonical_projection(const EventFactSnapshot& snapshot,
                                          const StorylineProjectionLineage& lineage) {
  const auto* source = std::get_if<CanonicalEventsSourceSnapshot>(&lineage.source);
  if (source == nullptr || source->source_uri != snapshot.source_uri) return false;
  const StorylineProjectionLineage expected = canonical_events_projection_lineage(snapshot, lineage.source_file);
  return lineage.source_id == expected.source_id && lineage.projector_name == expected.projector_name &&
         lineage.recipe_hash == expected.recipe_hash && lineage.completeness == kCanonicalProjectionCompleteness;
}

Result<std::vector<StorylineDocument>> group_canonical_events_by_identity(std::vector<EventRecord> events) {
  std::map<std::string, std::vector<EventRecord>> groups;  // byte order of the identity
  for (EventRecord& event : events) {
    std::optional<std::string> key = canonical_event_storyline_key(event);
    if (!key) return fail("canonical event requires session_id, storyline_id, or run_id");
    // The key is taken before the event is moved away. Events keep their input order within a
    // group, while documents come out in key order.
    groups[*key].push_back(std::move(event));
  }
  if (groups.empty()) return fail("canonical event source is empty");
  std::vector<StorylineDocument> documents;
  documents.reserve(groups.size());
  for (auto& [key, group] : groups) {
    CORVANE_ASSIGN_OR_RETURN(StorylineDocument document, canonical_events_to_storyline_document(group));
    documents.push_back(std::move(document));
  }
  return documents;
}

}  // namespace corvane::tessaly
