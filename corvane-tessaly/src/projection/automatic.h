// Keeping one Storyline destination in step with its canonical event
// source: nothing to do, an incremental update, a full projection into an
// empty destination, or a full rebuild replacing a committed projection the
// source owns. A destination owned by another source, or not made from
// canonical events, is refused and left untouched. A failed or lost attempt
// ends with one more check: a destination that became fresh meanwhile is a
// success.
//
// Blocking (run it off async worker threads); no state between calls; calls
// for different targets may run concurrently. Exclusion between writers of
// one destination comes from the publish's write lock, writer lease and
// conditional CURRENT writes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/store/events/manifest.h"
#include "corvane-tessaly/src/store/events/pinned_event_source.h"
#include "corvane-tessaly/src/store/storyline/projection_lineage.h"

namespace corvane::tessaly {

struct AutomaticProjectionTarget {
  std::string source_file;  // the catalog's name of the event source; written into the lineage
  std::string events_uri;   // the event source to open
  std::string output_uri;   // the Storyline destination root
  EventFactSnapshot facts;  // pinned when the target was bound
  // The handle events are read through (keeps in-process stores alive);
  // a fresh handle when null.
  std::shared_ptr<EventStore> events;
};

enum class AutomaticDestinationStateKind : std::uint8_t { fresh = 0, stale = 1, missing = 2 };
struct AutomaticDestinationState {
  std::optional<std::string> generation;
  std::uint64_t fact_version = 0;
  std::uint64_t fact_rows = 0;
  AutomaticDestinationStateKind state = AutomaticDestinationStateKind::missing;
};

enum class AutomaticProjectionOutcome : std::uint8_t {
  already_fresh = 0,
  created = 1,
  incremental = 2,
  rebuilt = 3,
  converged = 4,
};
std::string_view automatic_projection_outcome_name(AutomaticProjectionOutcome outcome);

struct AutomaticProjectionReport {
  std::optional<std::uint64_t> count;  // documents written; absent when nothing was
  std::string generation;
  std::uint64_t fact_version = 0;
  std::uint64_t fact_rows = 0;
  AutomaticProjectionOutcome outcome = AutomaticProjectionOutcome::already_fresh;
};

// The one entry point. Failures are plain error values: the ownership
// messages, "fresh automatic Storyline projection has no generation",
// "automatic Storyline destination became nonempty without a fresh matching
// projection", open/publish errors (with "open canonical event source {}",
// "open Storyline projection output {}", "publish Storyline projection" on
// the full projection), lineage validation errors.
Result<AutomaticProjectionReport> automatic_storyline_projection(const AutomaticProjectionTarget& target);

// The steps, exposed for callers that need one of them alone.
Result<AutomaticDestinationState> check_automatic_destination(const AutomaticProjectionTarget& target);
Result<AutomaticProjectionReport> create_automatic_projection(const AutomaticProjectionTarget& target);
Result<AutomaticProjectionReport> recheck_after_projection_failure(const AutomaticProjectionTarget& target, Error failure);
// The pinned events of `source` in append order, grouped into one Storyline
// document per identity.
Result<std::vector<StorylineDocument>> collect_grouped_canonical_events(const PinnedEventSource& source);

}  // namespace corvane::tessaly
