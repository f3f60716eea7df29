// Reads of canonical events from one pinned manifest state: the segments
// and versions one manifest names, opened once, so concurrent appends never
// change what a reader sees.
//
// Blocking; a pin is read-only and its const functions may run on several
// threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-lance/src/table/dataset.h"
#include "corvane-tessaly/src/formats/event_record.h"
#include "corvane-tessaly/src/store/events/manifest.h"

namespace corvane::tessaly {

struct PinnedEventSegments {
  std::string root;
  EventManifest manifest;
  std::vector<lance::Dataset> datasets;  // manifest order, at pinned versions
};

struct EventRangeRequest {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
};

// Reads the manifest of `root` and opens every visible segment at its
// pinned version.
Result<PinnedEventSegments> open_pinned_event_segments(EventStore& store, std::string_view root);
// The events with append offsets [start, end) in append order.
Result<std::vector<EventRecord>> read_pinned_event_range(const PinnedEventSegments& pin, const EventRangeRequest& range);
// Every pinned event (of the requested session identities, when given),
// within the row and byte limits.
Result<std::vector<EventRecord>> scan_event_fallback(const PinnedEventSegments& pin,
                                                     const std::optional<std::set<std::string>>& identities,
                                                     std::uint64_t max_rows, std::uint64_t max_bytes);

}  // namespace corvane::tessaly
