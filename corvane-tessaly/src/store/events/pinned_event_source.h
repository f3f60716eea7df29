// A canonical event source pinned at one manifest state, for projection:
// the manifest read once, every listed segment opened at the version the
// manifest records (later appends stay invisible), and reads of rows by
// their global append-order number and of the histories of chosen
// Storylines.
//
// Rows are numbered from 0 across the segments in manifest order. Every
// function blocks on storage I/O (run it off async worker threads) and only
// reads; a PinnedEventSource is immutable after opening and its reads may
// run on several threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-lance/src/table/dataset.h"
#include "corvane-tessaly/src/formats/event_record.h"
#include "corvane-tessaly/src/store/events/manifest.h"
#include "corvane-tessaly/src/store/storyline/projection_lineage.h"

namespace corvane::tessaly {

// Segment opens of one source in flight at once.
inline constexpr std::size_t kEventSegmentOpenConcurrency = 16;

struct PinnedEventSource {
  // Object-store URIs as given; local paths canonical and absolute.
  std::string location;
  EventManifest manifest;
  EventFactSnapshot snapshot;              // location, fact_version, fact_rows, revision
  std::vector<lance::Dataset> segments;    // manifest order, at the pinned versions
  std::vector<std::uint64_t> segment_rows; // as the manifest records them
};

// The segment dataset "{root}/segments/{id}.lance" at the segment's pinned
// version: "open event segment {}" when it does not open, "open visible
// event segment version {} at {}" when that version cannot be checked out,
// "trajectory dataset schema mismatch at {}: expected {}, found {}" for
// another schema.
Result<lance::Dataset> open_event_segment_at_version(EventStore& store, std::string_view root,
                                                     const EventSegment& segment);

// The validated manifest of an events root (used as given), nullopt when
// `_manifest.json` does not exist. Object stores: a decode failure carries
// "object _manifest.json"; local roots: "decode event manifest {path}".
Result<std::optional<EventManifest>> load_event_manifest(EventStore& store, std::string_view location);

// Opens `location` pinned at its current manifest. Failures:
// "canonicalize canonical event source {}", "canonical event manifest does
// not exist at {}", "canonical event manifest has no visible segments at
// {}", the segment open's errors (the first in manifest order), "canonical
// event manifest segment count does not match opened datasets".
Result<PinnedEventSource> open_canonical_event_source(EventStore& store, std::string_view location);

// The events of rows [start, end) in append order; only the segments that
// overlap the range are scanned, each with a pushed-down offset and limit.
// Failures: "event append range start exceeds end", "event append range end
// {} exceeds pinned fact rows {}", "event segment row range overflow",
// "event range limit exceeds i64", "event range offset exceeds i64", the
// scan contexts, row decoding errors, and "pinned event append range
// returned {} rows; expected {}" when the segments hold other row counts.
Result<std::vector<EventRecord>> read_pinned_event_append_range(const PinnedEventSource& source, std::uint64_t start,
                                                                std::uint64_t end);

// Every pinned event whose Storyline identity (session, else storyline,
// else run) is in `identities` (all events when absent), in segment order
// then scan order. The session filter is pushed down; events without a
// session id are read and matched by their fallback identity. Limits, when
// given, fail with "canonical event fallback exceeds max_event_fallback_rows
// {}; build or sync a Storyline projection" (or …_bytes); an event outside
// the set fails with "Storyline event history scan returned an unrequested
// identity".
Result<std::vector<EventRecord>> scan_storyline_event_histories(const PinnedEventSource& source,
                                                                const std::optional<std::set<std::string>>& identities,
                                                                std::optional<std::uint64_t> max_rows = std::nullopt,
                                                                std::optional<std::uint64_t> max_bytes = std::nullopt);

// One manifest segment with its table opened at the pinned version.
struct EventSegmentTable {
  EventSegment segment;
  lance::Dataset table;
};
// Every segment of the store at `location`, in manifest order, opened at
// most 16 at a time; an empty list when the store has no manifest; the
// first failing segment in manifest order gives the error.
Result<std::vector<EventSegmentTable>> open_event_segment_tables(EventStore& store, std::string_view location);

}  // namespace corvane::tessaly
