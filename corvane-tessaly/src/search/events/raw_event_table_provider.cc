/*
 * Serves the events of a pinned event store, either as stored or reshaped into Storyline tables.
 * The provider scans its Lance segments in turn as one table, passes filters down to them and
 * arranges each batch by the requested projection. A separate function opens the segments that a
 * manifest pins. The fallback works on event records already in memory: it groups them by
 * identity, projects each group into a document and keeps the rows of one table, subject to a byte
 * limit.
 */
#include "corvane-tessaly/src/search/events/raw_event_table_provider.h"

#include <map>

#include <fmt/format.h>

#include "corvane-tessaly/src/formats/events/convert.h"
#include "corvane-tessaly/src/search/scan/positioned_batches.h"
#include "corvane-tessaly/src/store/events/compaction.h"
#include "corvane-tessaly/src/store/events/manifest.h"
#include "corvane-tessaly/src/store/events/segments.h"
#include "corvane-tessaly/src/store/storyline/document_rows.h"
#include "corvane-tessaly/src/store/storyline/table_batches.h"
#include "corvane-tessaly/src/store/storyline/table_schemas.h"

namespace corvane::tessaly {

Result<std::shared_ptr<const RawEventTableProvider>> RawEventTableProvider::make(std::vector<lance::Dataset> datasets,
                                                                                RawEventDataSourceOptions options) {
  // Only this factory refuses an empty list. The constructor accepts one and then takes the
  // canonical events schema, as there is no segment to take it from.
  if (datasets.empty()) return fail("event manifest has no visible Lance segments");
  return std::make_shared<const RawEventTableProvider>(std::move(datasets), options);
}

RawEventTableProvider::RawEventTableProvider(std::vector<lance::Dataset> datasets, RawEventDataSourceOptions options)
    : datasets_(std::move(datasets)), options_(options) {
  // The first segment's schema stands for the whole table, and scan() arranges the batches of
  // every segment by it.
  schema_ = datasets_.empty() ? canonical_events_schema() : datasets_.front().schema();
}

std::vector<sql::FilterSupport> RawEventTableProvider::supports_filters(std::span<const sql::Expr> filters) const {
  std::vector<sql::FilterSupport> out;
  for (const sql::Expr& filter : filters) {
    // An exact answer promises that scan() applies the whole predicate, so it may be given only
    // for filters the segment scans can evaluate in full against this schema.
    out.push_back(table_store_can_evaluate(filter, *schema_) ? sql::FilterSupport::exact
                                                             : sql::FilterSupport::unsupported);
  }
  return out;
}

Result<std::unique_ptr<arrow::RecordBatchReader>> RawEventTableProvider::scan(const sql::ScanRequest& request) const {
  lance::ScanOptions options;
  options.columns = projected_column_names(*schema_, request.projection);
  // A request that needs no column, such as a row count, still needs batches with a length, so the
  // row id is read in place of data.
  if (options.columns.empty()) options.columns = {"_rowid"};
  options.filter = filter_text_of(request.filters);
  options.use_scalar_index = options_.use_scalar_indexes;
  // The lambda opens segment i when called. It reaches datasets_ through `this`, so the provider
  // has to outlive the reader returned below; the schema and projection are copied in.
  auto open = [this, options, schema = schema_,
               projection = request.projection](std::size_t i) -> Result<std::unique_ptr<arrow::RecordBatchReader>> {
    CORVANE_ASSIGN_OR_RETURN(std::unique_ptr<arrow::RecordBatchReader> reader, datasets_[i].scan(options));
    return std::unique_ptr<arrow::RecordBatchReader>(std::make_unique<MappedBatchReader>(
        std::move(reader), schema,
        [schema, projection](arrow::RecordBatch batch) -> Result<arrow::RecordBatch> {
          CORVANE_ASSIGN_OR_RETURN(batch, lance_json_cells_as_text(batch));
          return position_batch(batch, *schema, projection);
        }));
  };
  // The limit goes to the concatenation and not to the segment scans: a limit of 10 applied to
  // each of three segments could yield 30 rows.
  return std::unique_ptr<arrow::RecordBatchReader>(
      std::make_unique<ConcatBatchReader>(schema_, datasets_.size(), std::move(open), request.limit));
}

Result<PinnedEventSegments> open_snapshot_event_segments(const PinnedEvents& pinned) {
  EventStore store;
  PinnedEventSegments pin{pinned.location, pinned.manifest, {}};
  for (const auto& segment : pinned.manifest.segments) {
    const std::string location = event_segment_path(pinned.location, segment.id);
    auto opened = open_event_segment(store, pinned.location, segment.id, segment.version);
    if (!opened) return fail(std::move(opened).error().context(fmt::format("open event segment {}", location)));
    // Checked right after opening, so a segment with an unsuitable schema fails here under its own
    // path and not in the middle of a later scan.
    CORVANE_TRY(check_event_table_schema(*opened, location));
    pin.datasets.push_back(std::move(*opened));
  }
  if (pin.datasets.size() != pinned.manifest.segments.size())
    return fail("canonical event manifest segment count does not match opened datasets");
  return pin;
}

Result<std::shared_ptr<const sql::MemoryTable>> normalize_canonical_event_fallback(std::vector<EventRecord> events,
                                                                                  EventFallbackTable table,
                                                                                  std::uint64_t max_bytes) {
  // The ordered map makes the output deterministic: groups come out sorted by identity, and the
  // events of a group keep their input order.
  std::map<std::string, std::vector<EventRecord>> groups;
  for (EventRecord& event : events) {
    // The key has to be read before the event is moved into its group.
    std::optional<std::string> key = canonical_event_storyline_key(event);
    if (!key) return fail("canonical event cannot be projected without a Storyline identity");
    groups[*key].push_back(std::move(event));
  }
  // Refused only after the grouping, so an event without an identity is reported first even when
  // the events table was asked for.
  if (table == EventFallbackTable::events) return fail("canonical events do not require Storyline normalization");
  std::vector<StorylineRunRow> runs;
  std::vector<StorylineStepRow> steps;
  std::vector<StorylineToolCallRow> calls;
  for (auto& [key, group] : groups) {
    CORVANE_ASSIGN_OR_RETURN(StorylineDocument document, canonical_events_to_storyline_document(group));
    // The projection derives the identity again from the grouped events. Were it to differ from
    // the key, the rows would appear under a session that the grouping did not choose.
    if (document.session != key) return fail("projected Storyline identity changed");
    CORVANE_ASSIGN_OR_RETURN(StorylineRowGroup rows, storyline_document_to_rows(document));
    // Flattening yields the rows of all three tables, and only those of the requested one are
    // kept. The events case was turned away above and is here to complete the switch.
    switch (table) {
      case EventFallbackTable::runs: runs.push_back(std::move(rows.run)); break;
      case EventFallbackTable::steps:
        for (auto& step : rows.steps) steps.push_back(std::move(step));
        break;
      case EventFallbackTable::tool_calls:
        for (auto& call : rows.tool_calls) calls.push_back(std::move(call));
        break;
      case EventFallbackTable::events: break;
    }
  }
  Result<arrow::RecordBatch> batch = table == EventFallbackTable::runs    ? build_runs_lance_batch(runs)
                                     : table == EventFallbackTable::steps ? build_steps_lance_batch(steps)
                                                                          : build_tool_calls_lance_batch(calls);
  if (!batch) return fail(std::move(batch).error());
  // The size is that of the finished batch's buffers, taken before JSON cells become text. The
  // limit therefore bounds the result and not the memory used while building it; a batch of
  // exactly max_bytes passes.
  if (static_cast<std::uint64_t>(batch->total_buffer_size()) > max_bytes) {
    return fail(fmt::format(
        "normalized canonical event fallback exceeds max_event_fallback_bytes {}; build or sync a Storyline projection",
        max_bytes));
  }
  CORVANE_ASSIGN_OR_RETURN(arrow::RecordBatch readable, lance_json_cells_as_text(*batch));
  // Taken from the converted batch, so that it describes the text cells, and before the next
  // statement moves that batch away.
  arrow::SchemaPtr schema = readable.schema();
  return std::shared_ptr<const sql::MemoryTable>(
      std::make_shared<sql::MemoryTable>(std::move(schema), std::vector<arrow::RecordBatch>{std::move(readable)}));
}

}  // namespace corvane::tessaly
