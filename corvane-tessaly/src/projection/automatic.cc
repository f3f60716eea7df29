/*
 * Brings one Storyline destination up to date with its canonical event source, choosing the path
 * from what is already committed there. A first check sorts the destination: a fresh one is
 * reported as it stands, a missing one gets a full projection, and a stale one goes through the
 * incremental pass, which may hand over to a rebuild. The full paths open the source again and
 * take both lineage and report from that snapshot, so they can carry newer facts than the target.
 * When another writer gets there first, a second check decides whether its result can be reported
 * as converged.
 */
#include "corvane-tessaly/src/projection/automatic.h"

#include <fmt/format.h>

#include "corvane-tessaly/src/projection/destination.h"
#include "corvane-tessaly/src/projection/incremental.h"
#include "corvane-tessaly/src/store/storyline/current_control.h"
#include "corvane-tessaly/src/store/storyline/publish.h"
#include "corvane-tessaly/src/store/storyline/snapshot.h"
#include "corvane-tessaly/src/store/storyline/store_handle.h"

namespace corvane::tessaly {
namespace automatic_projection_detail {

// The caller has to hold the returned pointer for as long as it uses the dereferenced store,
// because with a null target.events nothing else here owns the new handle.
std::shared_ptr<EventStore> events_of(const AutomaticProjectionTarget& target) {
  return target.events ? target.events : std::make_shared<EventStore>();
}

// Both the destination and the output name are output_uri, and events_uri becomes the source name.
// The facts are those pinned in the target, so freshness is judged against them and not against a
// newly opened source.
ProjectionTarget inspection_target(const AutomaticProjectionTarget& target) {
  return ProjectionTarget{target.output_uri, target.facts, target.events_uri, target.output_uri};
}

// Turns a vector into a pull source that hands out one document per call. The vector and the
// cursor sit behind shared pointers, so copies of the callable advance together. With two
// documents the calls yield index 0, then index 1, then an empty optional on each later call.
StorylineDocumentSource documents_in_order(std::vector<StorylineDocument> documents) {
  auto remaining = std::make_shared<std::vector<StorylineDocument>>(std::move(documents));
  auto next = std::make_shared<std::size_t>(0);
  return [remaining, next]() -> Result<std::optional<StorylineDocument>> {
    if (*next >= remaining->size()) return std::optional<StorylineDocument>();
    // The document is moved out and the cursor advances in the same step, so no document is handed
    // out twice and the source cannot be rewound.
    return std::optional<StorylineDocument>(std::move((*remaining)[(*next)++]));
  };
}

// Builds the report for a destination that someone else brought up to date. The count stays absent
// because this call wrote no documents, and the facts are the target's own, copied through the
// state.
AutomaticProjectionReport converged(const AutomaticDestinationState& state) {
  return AutomaticProjectionReport{std::nullopt, state.generation.value_or(""), state.fact_version, state.fact_rows,
                                   AutomaticProjectionOutcome::converged};
}

// The destination was empty when the projection started and is not now.
Result<AutomaticProjectionReport> after_destination_filled(const AutomaticProjectionTarget& target) {
  CORVANE_ASSIGN_OR_RETURN(AutomaticDestinationState state, check_automatic_destination(target));
  // Stale counts as a failure here, just like missing: a filled destination is accepted if its
  // lineage matches the target's facts, and no further projection is tried.
  if (state.state == AutomaticDestinationStateKind::fresh) return converged(state);
  return fail("automatic Storyline destination became nonempty without a fresh matching projection");
}

// Replaces the whole projection after checking who owns the committed one. The ownership check
// runs first and returns its errors directly, while errors from the attempt go through the
// recheck. A destination with nothing committed passes the check, as there is no owner to compare.
Result<AutomaticProjectionReport> rebuild_automatic_projection(const AutomaticProjectionTarget& target) {
  {
    CORVANE_ASSIGN_OR_RETURN(DestinationInspection inspection, inspect_storyline_destination(target.output_uri));
    if (inspection.committed) {
      const auto& lineage = inspection.committed->projection;
      if (!lineage) return fail("automatic Storyline destination has no canonical lineage");
      const auto* source = std::get_if<CanonicalEventsSourceSnapshot>(&lineage->source);
      if (source == nullptr) return fail("automatic Storyline destination was not derived from canonical events");
      // Both the URI and the source id must match. The id is derived from the target's facts and
      // source_file, which makes this stricter than the destination inspection, where the URI
      // alone is compared.
      if (source->source_uri != target.facts.source_uri ||
          lineage->source_id != canonical_events_projection_lineage(target.facts, target.source_file).source_id) {
        return fail("automatic Storyline destination does not have matching canonical source ownership");
      }
    }
  }
  // The steps sit in a lambda because the assign-or-return macros leave the enclosing function on
  // error. Here they leave just the lambda, so each failure lands in `rebuilt` and reaches the
  // recheck below.
  auto attempt = [&]() -> Result<AutomaticProjectionReport> {
    std::shared_ptr<EventStore> events = events_of(target);
    CORVANE_ASSIGN_OR_RETURN(PinnedEventSource source, open_canonical_event_source(*events, target.events_uri));
    CORVANE_ASSIGN_OR_RETURN(StorylineStore store, open_storyline_store(target.output_uri));
    CORVANE_ASSIGN_OR_RETURN(std::optional<StorylineTablePaths> committed, storyline_open_pinned_tables(store));
    // The lineage comes from the snapshot opened in this attempt, not from target.facts, so it
    // describes the events that are read on the next line. If the target was bound at 100 rows and
    // the source now has 120, the lineage and the report both say 120.
    StorylineProjectionLineage lineage = canonical_events_projection_lineage(source.snapshot, target.source_file);
    CORVANE_ASSIGN_OR_RETURN(std::vector<StorylineDocument> documents, collect_grouped_canonical_events(source));
    // Validated before the publish, so a bad lineage ends the attempt while the committed
    // generation is still in place.
    CORVANE_TRY(validate_storyline_projection_lineage(lineage));
    StorylinePublishRequest request;
    request.store = store;
    request.documents = documents_in_order(std::move(documents));
    request.projection = std::move(lineage);
    request.mode = StorylinePublishMode::Replace;
    request.maintain = true;
    // Ties the replacement to the generation read at the start of this attempt, so that a
    // generation committed in the meantime can be told apart from it.
    if (committed) request.expected_generation = committed->generation;
    CORVANE_ASSIGN_OR_RETURN(std::optional<StorylinePublishOutcome> output,
                             storyline_publish_generation(std::move(request)));
    CORVANE_ASSIGN_OR_RETURN(StorylinePublishOutcome published, expect_storyline_publication_output(std::move(output)));
    return AutomaticProjectionReport{published.documents, published.generation, source.snapshot.fact_version,
                                     source.snapshot.fact_rows, AutomaticProjectionOutcome::rebuilt};
  };
  auto rebuilt = attempt();
  // The failure may mean that another writer won, so the destination is looked at once more before
  // the error is returned.
  if (!rebuilt) return recheck_after_projection_failure(target, std::move(rebuilt.error()));
  return rebuilt;
}

}  // namespace automatic_projection_detail

namespace auto_detail = automatic_projection_detail;

std::string_view automatic_projection_outcome_name(AutomaticProjectionOutcome outcome) {
  switch (outcome) {
    case AutomaticProjectionOutcome::already_fresh: return "already_fresh";
    case AutomaticProjectionOutcome::created: return "created";
    case AutomaticProjectionOutcome::incremental: return "incremental";
    case AutomaticProjectionOutcome::rebuilt: return "rebuilt";
    case AutomaticProjectionOutcome::converged: return "converged";
  }
  // Reached when the value matches none of the enumerators, which a cast from an integer can
  // produce.
  return "unknown";
}

// Reduces the destination inspection to fresh, stale or missing. Ownership and lineage problems
// come back as errors rather than as a state, so callers stop before they write over such a
// destination.
Result<AutomaticDestinationState> check_automatic_destination(const AutomaticProjectionTarget& target) {
  CORVANE_ASSIGN_OR_RETURN(AutomaticDestination destination,
                           inspect_automatic_destination(auto_detail::inspection_target(target)));
  AutomaticDestinationState state;
  // These are the target's facts in all three states. For a stale destination they tell what it
  // should reach, not what its committed lineage holds.
  state.fact_version = target.facts.fact_version;
  state.fact_rows = target.facts.fact_rows;
  if (const auto* committed = std::get_if<DestinationCommitted>(&destination)) {
    state.generation = committed->snapshot.generation;
    state.state = committed->current ? AutomaticDestinationStateKind::fresh : AutomaticDestinationStateKind::stale;
  } else {
    state.state = AutomaticDestinationStateKind::missing;
  }
  return state;
}

// Reads from row 0 up to the snapshot's own row count, so events appended after the pin stay out
// and the documents agree with a lineage built from the same snapshot.
Result<std::vector<StorylineDocument>> collect_grouped_canonical_events(const PinnedEventSource& source) {
  auto events = read_pinned_event_append_range(source, 0, source.snapshot.fact_rows);
  if (!events) return fail(std::move(events.error()).context("collect pinned canonical events in append order"));
  return group_canonical_events_by_identity(std::move(*events));
}

// Projects the full source into a destination with no committed generation. Emptiness is tested
// twice: once before the events are read, to avoid needless work, and again by the publish itself,
// since another writer can commit in between.
Result<AutomaticProjectionReport> create_automatic_projection(const AutomaticProjectionTarget& target) {
  std::shared_ptr<EventStore> events = auto_detail::events_of(target);
  auto source = open_canonical_event_source(*events, target.events_uri);
  if (!source) return fail(std::move(source.error()).context(fmt::format("open canonical event source {}", target.events_uri)));
  auto store = open_storyline_store(target.output_uri);
  if (!store) {
    return fail(std::move(store.error()).context(fmt::format("open Storyline projection output {}", target.output_uri)));
  }
  CORVANE_ASSIGN_OR_RETURN(std::optional<StorylineTablePaths> committed, storyline_open_pinned_tables(*store));
  if (committed) return auto_detail::after_destination_filled(target);
  StorylineProjectionLineage lineage = canonical_events_projection_lineage(source->snapshot, target.source_file);
  CORVANE_ASSIGN_OR_RETURN(std::vector<StorylineDocument> documents, collect_grouped_canonical_events(*source));
  CORVANE_TRY(validate_storyline_projection_lineage(lineage));
  StorylinePublishRequest request;
  request.store = *store;
  request.documents = auto_detail::documents_in_order(std::move(documents));
  request.projection = std::move(lineage);
  // In this mode an empty outcome means that a generation was already there. That is why the
  // result is tested on two levels below: first for an error, then for an absent outcome.
  request.mode = StorylinePublishMode::CreateIfAbsent;
  request.maintain = true;
  auto published = storyline_publish_generation(std::move(request));
  if (!published) return fail(std::move(published.error()).context("publish Storyline projection"));
  if (!*published) return auto_detail::after_destination_filled(target);
  return AutomaticProjectionReport{(*published)->documents, (*published)->generation, source->snapshot.fact_version,
                                   source->snapshot.fact_rows, AutomaticProjectionOutcome::created};
}

// Gives a failed attempt a second chance by checking whether the destination is fresh by now. If
// it is not, or if the check itself fails, the caller gets the original failure and the check's
// error is dropped.
Result<AutomaticProjectionReport> recheck_after_projection_failure(const AutomaticProjectionTarget& target,
                                                                   Error failure) {
  auto state = check_automatic_destination(target);
  if (state && state->state == AutomaticDestinationStateKind::fresh) return auto_detail::converged(*state);
  return fail(std::move(failure));
}

Result<AutomaticProjectionReport> automatic_storyline_projection(const AutomaticProjectionTarget& target) {
  // This check comes before any write, so a destination owned by another source is refused here,
  // whatever the later paths would do.
  CORVANE_ASSIGN_OR_RETURN(AutomaticDestinationState state, check_automatic_destination(target));
  switch (state.state) {
    case AutomaticDestinationStateKind::fresh:
      // The generation is optional in the state but required in the report, so its absence is an
      // error here instead of an empty string.
      if (!state.generation) return fail("fresh automatic Storyline projection has no generation");
      return AutomaticProjectionReport{std::nullopt, *state.generation, state.fact_version, state.fact_rows,
                                       AutomaticProjectionOutcome::already_fresh};
    case AutomaticDestinationStateKind::missing:
      return create_automatic_projection(target);
    // Leaves the switch for the incremental pass below; the other two states have returned by now.
    case AutomaticDestinationStateKind::stale:
      break;
  }
  std::shared_ptr<EventStore> events = auto_detail::events_of(target);
  // Opens the source and the destination anew, so its outcome can differ from the stale state seen
  // above. The visit below therefore also handles an empty destination and one that is already
  // current.
  auto incremental = project_storyline_incrementally(*events, target.events_uri, target.output_uri);
  if (!incremental) return recheck_after_projection_failure(target, std::move(incremental.error()));
  return std::visit(
      [&](auto& outcome) -> Result<AutomaticProjectionReport> {
        using O = std::decay_t<decltype(outcome)>;
        if constexpr (std::is_same_v<O, NoCommittedGeneration>) {
          return create_automatic_projection(target);
        } else if constexpr (std::is_same_v<O, RebuildRequired>) {
          return auto_detail::rebuild_automatic_projection(target);
        } else if constexpr (std::is_same_v<O, ProjectionCurrent>) {
          // Reported as converged and not as already_fresh, because the first check found the
          // destination stale and it became current without a write from this call.
          return AutomaticProjectionReport{std::nullopt, outcome.report.generation, outcome.report.pinned_fact_version,
                                           outcome.report.pinned_fact_rows, AutomaticProjectionOutcome::converged};
        } else {
          // The count is the number of Storylines rewritten, not of events. If 30 new events touch
          // 4 Storylines, it is 4.
          return AutomaticProjectionReport{outcome.report.affected_storylines, outcome.report.generation,
                                           outcome.report.pinned_fact_version, outcome.report.pinned_fact_rows,
                                           AutomaticProjectionOutcome::incremental};
        }
      },
      *incremental);
}

}  // namespace corvane::tessaly
