// Bringing a Storyline projection of canonical events up to date without a
// rebuild: only the events appended after the projection's watermark are
// read, the Storylines they touch are rebuilt from their whole pinned
// history, and the rebuilt documents are published as one new generation on
// top of the committed one, with a lineage that records the new watermark.
//
// The operation never decides on a full rebuild itself: an empty
// destination, a destination without a usable lineage, one ahead of the
// source, or a source whose layout changed without new rows answer with an
// outcome that says so, and nothing is written.
//
// Blocking (run it off async worker threads); holds no state between calls;
// writers of one destination are serialised by the publish's write lock and
// writer lease.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/store/events/manifest.h"

namespace corvane::tessaly {

struct NoCommittedGeneration {};

enum class RebuildReason : std::uint8_t {
  NoLineage = 0,
  NotCanonicalProjection = 1,
  WatermarkAhead = 2,
  // The layout revision or fact version moved without appended rows.
  LayoutChanged = 3,
};
struct RebuildRequired {
  RebuildReason reason = RebuildReason::NoLineage;
};

// Carried by Current (published false, counts 0) and Projected.
struct IncrementalProjectionReport {
  std::uint64_t previous_fact_version = 0;
  std::uint64_t previous_fact_rows = 0;
  std::uint64_t pinned_fact_version = 0;
  std::uint64_t pinned_fact_rows = 0;
  std::string source_location;  // the pinned source's normalised location
  std::string destination_root;
  std::string generation;  // committed generation (for Projected: the one this call committed)
  std::uint64_t affected_storylines = 0;
  std::uint64_t appended_events = 0;
  std::uint64_t history_events = 0;
  bool published = false;
};
struct ProjectionCurrent {
  IncrementalProjectionReport report;
};
struct ProjectionApplied {
  IncrementalProjectionReport report;
};

using IncrementalProjectionOutcome =
    std::variant<NoCommittedGeneration, RebuildRequired, ProjectionCurrent, ProjectionApplied>;

// Projects the events of `source_location` appended since the committed
// lineage of the Storyline root `destination_root`. `events` is the handle
// the source is read through (it keeps in-process stores alive). Failures:
// the source open and range read errors, "new canonical event has no
// Storyline identity", "canonical fact watermark advanced without visible
// appended events", "incremental projection did not cover every affected
// Storyline", the grouping, lineage and publish errors, and "incremental
// projection committed no CURRENT generation". A publish that finds the
// destination changed since it was read fails with the publish's conflict.
Result<IncrementalProjectionOutcome> project_storyline_incrementally(EventStore& events,
                                                                    std::string_view source_location,
                                                                    std::string_view destination_root);

}  // namespace corvane::tessaly
