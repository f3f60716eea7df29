// Maintenance of sealed event segments: fragment compaction of a sealed
// segment, its sealed publication, and merging runs of sealed segments of
// one level into one segment a level higher.
//
// Blocking; a job holds the in-process write lock of its events root and,
// for a local root, an exclusive flock on "lance.write.lock" under it.
#pragma once

#include <cstdint>

#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/store/events/segments.h"

namespace corvane::tessaly {

struct SegmentMaintenanceParams {
  std::uint64_t fragment_target_rows = 8;
  std::uint64_t hierarchy_fanout = 8;
};

// Compacts the sealed segment's fragments, publishes it sealed, then merges
// sealed runs of the root.
Status compact_sealed_segment(EventStore& store, const SealedSegmentRequest& request,
                              const SegmentMaintenanceParams& params);
// Merges every run of `fanout` sealed segments of one level, repeatedly.
Status merge_sealed_segment_runs(EventStore& store, std::string_view root, const EventWriterFence& fence,
                                 std::uint64_t fanout);
// Fails unless the table has the canonical events schema.
Status check_event_table_schema(const lance::Dataset& table, std::string_view location);

}  // namespace corvane::tessaly
