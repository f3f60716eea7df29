// Segment publication and merge rules, the per-root event writer, the
// batch append, the sealing pass and compacted segment writes.
//
// The rule functions are pure. The writer functions block on storage and
// manifest I/O; one EventWriter is used by one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-lance/src/table/dataset.h"
#include "corvane-tessaly/src/formats/event_record.h"
#include "corvane-tessaly/src/store/events/deferred_sync_store.h"
#include "corvane-tessaly/src/store/events/event_rows.h"
#include "corvane-tessaly/src/store/events/manifest.h"

namespace corvane::tessaly {

struct SegmentPublication {
  EventWriterFence fence;
  EventSegment segment;
};

struct SegmentMerge {
  EventWriterFence fence;
  std::vector<EventSegment> sources;  // manifest order, as read; non-empty
  EventSegment merged;
};

Result<ManifestUpdate> apply_segment_publication(const std::optional<EventManifest>& current,
                                                 const SegmentPublication& publication);
Result<ManifestUpdate> apply_segment_merge(const std::optional<EventManifest>& current, const SegmentMerge& merge);

Result<EventManifest> publish_event_segment(EventStore& store, std::string_view root,
                                            const SegmentPublication& publication);
Result<EventManifest> merge_event_segments(EventStore& store, std::string_view root, const SegmentMerge& merge);

// Opens a segment dataset (local path or a segment below an object-store
// root) at `version`, or its latest.
Result<lance::Dataset> open_event_segment(EventStore& store, std::string_view root, std::string_view segment_id,
                                          std::optional<std::uint64_t> version = std::nullopt);

// The writer of one events root: its fence and active segment.
struct EventWriter {
  std::string root;
  EventWriterFence fence;
  std::string segment_id;
  std::string segment_location;
  std::optional<lance::Dataset> dataset;  // none before the first write
  // The store a local segment is written through; its files are flushed by
  // the append step that publishes them. None on object stores.
  std::shared_ptr<DeferredSyncStore> local_store;
  std::uint64_t rows = 0;
  std::uint64_t append_count = 0;  // saturating
  std::uint64_t revision = 0;      // of the last manifest this writer committed
};

// Claims the fence of `root` and allocates the writer's first segment.
Result<EventWriter> open_event_writer(EventStore& store, std::string_view root, std::string_view writer_id,
                                      const std::optional<EventWriterFence>& expected = std::nullopt);

// Writes `rows` into the writer's active segment and publishes it; returns
// the committed manifest once the rows and the manifest are durable. On
// error the writer should be dropped.
Result<EventManifest> append_event_batch(EventStore& store, EventWriter& writer, std::span<const EventRow> rows);

// Writers and identity of one appending process.
struct AppendContext {
  std::shared_ptr<EventStore> store;
  std::string writer_id;
  std::optional<EventWriterFence> expected_fence;
  std::map<std::string, EventWriter, std::less<>> writers;  // by events root
  // Removes the previous manifests that local publications swapped out.
  std::shared_ptr<BackgroundRemover> remover = std::make_shared<BackgroundRemover>();
};

struct AppendItem {
  std::string root;  // events root of the target
  std::string agent_id;
  std::string session_id;
  EventRecord event;  // normalised for the target
};

// Groups items by events root (ordered), writes and publishes each group
// once, up to 16 roots at a time; one outcome per root. The local roots of
// the batch are made durable together: their segment files and staged
// manifests in one sync step, the manifests' renames in a second one, so a
// batch waits for two rounds of disk flushes however many roots it touches.
Result<std::map<std::string, Status>> append_event_partitions(std::vector<AppendItem> items, AppendContext& context);

// The rows of one group: each event's rows with agent_id and session_id
// taken from the target.
Result<std::vector<EventRow>> encode_target_rows(std::span<const AppendItem> items);

struct SealedSegmentRequest {
  std::string root;
  EventWriterFence fence;
  EventSegment segment;
};

// Seals writers whose append count reached `threshold` (>= 2), switching
// them to a fresh segment; no I/O.
Result<std::vector<SealedSegmentRequest>> seal_fragmented_segments(std::map<std::string, EventWriter, std::less<>>& writers,
                                                                   std::uint64_t threshold);

struct CompactedSegment {
  lance::Dataset dataset;
  std::string id;
  std::uint64_t rows = 0;
};

// Writes the rows of `sources` (in order) as one new "compact-<uuid>"
// segment of `root` with `target_rows` rows per data file.
Result<CompactedSegment> write_compacted_event_segment(EventStore& store, std::span<const lance::Dataset> sources,
                                                       std::string_view root, std::uint64_t target_rows);

}  // namespace corvane::tessaly
