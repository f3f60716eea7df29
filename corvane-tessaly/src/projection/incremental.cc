/*
 * Applies newly appended canonical events to a committed Storyline projection. It pins the source,
 * opens the destination and compares the two watermarks, returning early when there is nothing to
 * apply or when a rebuild is needed. Otherwise the appended rows serve to find the affected
 * Storylines, whose full histories are then read, regrouped and published together with a new
 * lineage. All reads go through the one pinned snapshot, so documents and watermark describe the
 * same facts.
 */
#include "corvane-tessaly/src/projection/incremental.h"

#include <set>

#include "corvane-tessaly/src/store/events/pinned_event_source.h"
#include "corvane-tessaly/src/store/storyline/current_control.h"
#include "corvane-tessaly/src/store/storyline/projection_lineage.h"
#include "corvane-tessaly/src/store/storyline/publish.h"
#include "corvane-tessaly/src/store/storyline/snapshot.h"

namespace corvane::tessaly {
namespace incremental_projection_detail {

// Yields the documents one by one, then an empty optional as the end mark. Vector and cursor are
// shared between copies of the callable, and each document is moved out as it is handed over.
StorylineDocumentSource documents_in_order(std::vector<StorylineDocument> documents) {
  auto remaining = std::make_shared<std::vector<StorylineDocument>>(std::move(documents));
  auto next = std::make_shared<std::size_t>(0);
  return [remaining, next]() -> Result<std::optional<StorylineDocument>> {
    if (*next >= remaining->size()) return std::optional<StorylineDocument>();
    return std::optional<StorylineDocument>(std::move((*remaining)[(*next)++]));
  };
}

}  // namespace incremental_projection_detail

Result<IncrementalProjectionOutcome> project_storyline_incrementally(EventStore& events,
                                                                    std::string_view source_location,
                                                                    std::string_view destination_root) {
  // The source is pinned before the destination is opened. If another writer commits newer facts
  // in between, the destination can turn out to be ahead of this pin, which the watermark test
  // below catches.
  CORVANE_ASSIGN_OR_RETURN(PinnedEventSource source, open_canonical_event_source(events, source_location));
  CORVANE_ASSIGN_OR_RETURN(auto opened, storyline_open_committed_tables(destination_root));
  auto& [store, committed] = opened;
  if (!committed) return IncrementalProjectionOutcome(NoCommittedGeneration{});
  if (!committed->projection) return IncrementalProjectionOutcome(RebuildRequired{RebuildReason::NoLineage});
  const StorylineProjectionLineage& lineage = *committed->projection;
  const EventFactSnapshot& pinned = source.snapshot;
  // Guards the std::get below, which would throw if the lineage held another kind of source.
  if (!lineage_matches_canonical_projection(pinned, lineage)) {
    return IncrementalProjectionOutcome(RebuildRequired{RebuildReason::NotCanonicalProjection});
  }
  // A canonical lineage always carries the canonical-events source.
  const auto& watermark = std::get<CanonicalEventsSourceSnapshot>(lineage.source);
  IncrementalProjectionReport report;
  report.previous_fact_version = watermark.fact_version;
  report.previous_fact_rows = watermark.fact_rows;
  report.pinned_fact_version = pinned.fact_version;
  report.pinned_fact_rows = pinned.fact_rows;
  report.source_location = source.location;
  report.destination_root = store.root_uri;
  report.generation = committed->generation;
  // Has to come before the row comparison: a current projection has equal row counts too and would
  // otherwise be sent to a rebuild as LayoutChanged. The report goes out with its counts at zero
  // and published false.
  if (projection_lineage_status(pinned, lineage)) return IncrementalProjectionOutcome(ProjectionCurrent{report});
  // One counter being ahead is enough. With a watermark of 130 rows and a pin at 100 there is no
  // valid append range to read.
  if (watermark.fact_rows > pinned.fact_rows || watermark.fact_version > pinned.fact_version) {
    return IncrementalProjectionOutcome(RebuildRequired{RebuildReason::WatermarkAhead});
  }
  // Compaction and other layout changes move the revision (and possibly the
  // fact version) without new rows: nothing can be applied incrementally.
  if (watermark.fact_rows == pinned.fact_rows) {
    return IncrementalProjectionOutcome(RebuildRequired{RebuildReason::LayoutChanged});
  }

  // With a watermark of 100 rows and a pin at 130, the range bounds are 100 and 130. The checks
  // above guarantee that the lower bound is the smaller one.
  CORVANE_ASSIGN_OR_RETURN(std::vector<EventRecord> appended,
                           read_pinned_event_append_range(source, watermark.fact_rows, pinned.fact_rows));
  // A set, so a Storyline touched by several appended events is rebuilt once.
  std::set<std::string> affected;
  for (const EventRecord& event : appended) {
    std::optional<std::string> key = canonical_event_storyline_key(event);
    // One event without a key stops the whole run before anything is published; skipping it would
    // move the watermark past an event that no document contains.
    if (!key) return fail("new canonical event has no Storyline identity");
    affected.insert(std::move(*key));
  }
  // Each appended event adds a key or fails, so the set is empty exactly when the range read
  // returned no events.
  if (affected.empty()) return fail("canonical fact watermark advanced without visible appended events");
  // The appended events alone are not enough, because each document is rebuilt from its
  // Storyline's whole history.
  CORVANE_ASSIGN_OR_RETURN(std::vector<EventRecord> history, scan_storyline_event_histories(source, affected));
  // Taken now because the vector is moved into the grouping on the next line.
  const std::uint64_t history_events = history.size();
  CORVANE_ASSIGN_OR_RETURN(std::vector<StorylineDocument> documents,
                           group_canonical_events_by_identity(std::move(history)));
  // Grouping gives one document per identity, so 4 affected Storylines must yield 4 documents. A
  // mismatch ends the run before the watermark can advance.
  if (documents.size() != affected.size()) return fail("incremental projection did not cover every affected Storyline");

  // The source_file is carried over from the committed lineage, since the caller does not pass
  // one; the facts come from the new pin.
  StorylineProjectionLineage next = canonical_events_projection_lineage(pinned, lineage.source_file);
  CORVANE_TRY(validate_storyline_projection_lineage(next));

  StorylinePublishRequest request;
  // Copied and not moved, because the store is needed again after the publish to read the
  // committed tables back.
  request.store = store;
  request.documents = incremental_projection_detail::documents_in_order(std::move(documents));
  request.projection = std::move(next);
  request.mode = StorylinePublishMode::Append;
  request.maintain = true;
  // The watermark read above must still be the committed one when this
  // publish commits: a projection committed meanwhile is never overwritten
  // with older facts.
  request.expected_generation = committed->generation;
  CORVANE_ASSIGN_OR_RETURN(std::optional<StorylinePublishOutcome> published,
                           storyline_publish_generation(std::move(request)));
  CORVANE_ASSIGN_OR_RETURN(std::optional<StorylineTablePaths> after, storyline_open_pinned_tables(store));
  if (!after) return fail("incremental projection committed no CURRENT generation");
  report.generation = published ? published->generation : after->generation;
  // Counts distinct Storylines, while the next field counts the new events and history_events
  // counts all events read to rebuild them.
  report.affected_storylines = affected.size();
  report.appended_events = appended.size();
  report.history_events = history_events;
  report.published = true;
  return IncrementalProjectionOutcome(ProjectionApplied{std::move(report)});
}

}  // namespace corvane::tessaly
