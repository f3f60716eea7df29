// The `events` table of one canonical event store, exactly as its pinned
// segments hold the events, and the in-memory Storyline table built from
// those events when the store has no fresh Storyline projection.
//
// Providers are immutable and shared; scans may run on several threads.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-lance/src/table/dataset.h"
#include "corvane-sql/src/engine/provider.h"
#include "corvane-tessaly/src/formats/event_record.h"
#include "corvane-tessaly/src/store/catalog/snapshot/store_readers.h"
#include "corvane-tessaly/src/store/events/pinned_reads.h"

namespace corvane::tessaly {

struct RawEventDataSourceOptions {
  bool use_scalar_indexes = true;
  bool scan_in_order = false;
};

class RawEventTableProvider final : public sql::TableProvider {
 public:
  // Fails with "event manifest has no visible Lance segments" for no segment.
  static Result<std::shared_ptr<const RawEventTableProvider>> make(std::vector<lance::Dataset> datasets,
                                                                  RawEventDataSourceOptions options);
  RawEventTableProvider(std::vector<lance::Dataset> datasets, RawEventDataSourceOptions options);

  const arrow::SchemaPtr& schema() const override { return schema_; }
  // Exact for every predicate the segment scans can evaluate.
  std::vector<sql::FilterSupport> supports_filters(std::span<const sql::Expr> filters) const override;
  // The segment scans in manifest order; the limit applies to the union.
  Result<std::unique_ptr<arrow::RecordBatchReader>> scan(const sql::ScanRequest& request) const override;
  std::string display_name() const override { return "RawEventTable"; }

 private:
  std::vector<lance::Dataset> datasets_;
  arrow::SchemaPtr schema_;
  RawEventDataSourceOptions options_;
};

// Opens every segment of the snapshot's pinned manifest at its recorded
// version (never the store's current manifest). "canonical event manifest
// segment count does not match opened datasets"; open errors under "open
// event segment {}". Blocking.
Result<PinnedEventSegments> open_snapshot_event_segments(const PinnedEvents& pinned);

// Which Storyline table the fallback builds.
enum class EventFallbackTable : std::uint8_t { runs, steps, tool_calls, events };

// The events grouped by Storyline identity, each group projected into a
// Storyline document and flattened, the rows of `table` kept as one in-memory
// table. Errors: "canonical event cannot be projected without a Storyline
// identity", "canonical events do not require Storyline normalization",
// "projected Storyline identity changed", "normalized canonical event
// fallback exceeds max_event_fallback_bytes {}; build or sync a Storyline
// projection", projection and flattening errors unchanged. Pure.
Result<std::shared_ptr<const sql::MemoryTable>> normalize_canonical_event_fallback(std::vector<EventRecord> events,
                                                                                  EventFallbackTable table,
                                                                                  std::uint64_t max_bytes);

}  // namespace corvane::tessaly
