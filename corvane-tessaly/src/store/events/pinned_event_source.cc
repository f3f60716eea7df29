/*
 * Opens the segments an event manifest lists at exactly the versions it names and reads events
 * back from them. The manifest is loaded and validated first, then its segments are opened in
 * parallel windows and kept in manifest order, which is what lets datasets, row counts and
 * manifest entries be matched by index. The resulting source is a fixed snapshot: one reader takes
 * a range of global row positions from it, another gathers whole histories by identity under row
 * and byte limits. Both decode record batches through the same helper.
 */
#include "corvane-tessaly/src/store/events/pinned_event_source.h"

#include <filesystem>
#include <future>
#include <limits>

#include <fmt/format.h>

#include "corvane-tessaly/src/store/events/compaction.h"
#include "corvane-tessaly/src/store/events/event_rows.h"
#include "corvane-tessaly/src/store/events/segments.h"

namespace corvane::tessaly {
namespace pinned_event_source_detail {

// Row positions here are unsigned, but a scan's limit and offset are kept within the signed 64-bit
// range.
constexpr std::uint64_t kMaxI64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::string without_trailing_slashes(std::string_view root) {
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  return std::string(root);
}

// Appends to out, so one vector can collect many batches. A row that fails to decode leaves the
// earlier ones in out; the callers here return the error and drop the vector.
Status decode_events_into(const arrow::RecordBatch& batch, std::vector<EventRecord>& out) {
  CORVANE_ASSIGN_OR_RETURN(std::vector<EventRow> rows, read_event_rows_batch(batch));
  for (const EventRow& row : rows) {
    CORVANE_ASSIGN_OR_RETURN(EventRecord event, decode_event_row_checked(row));
    out.push_back(std::move(event));
  }
  return {};
}

// Doubles each single quote so that the text cannot end the literal early: O'Brien becomes
// 'O''Brien'.
std::string sql_text_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

// Opens every segment, at most kEventSegmentOpenConcurrency at a time; the
// results keep manifest order and the first failure in that order wins.
Result<std::vector<lance::Dataset>> open_segments_in_order(EventStore& store, const std::string& root,
                                                           const std::vector<EventSegment>& segments) {
  std::vector<lance::Dataset> opened;
  opened.reserve(segments.size());
  // Works window by window: were the limit 4, ten segments would open as 0-3, 4-7 and 8-9. A
  // window starts only after the one before it has finished without a failure.
  for (std::size_t begin = 0; begin < segments.size(); begin += kEventSegmentOpenConcurrency) {
    const std::size_t end = std::min(segments.size(), begin + kEventSegmentOpenConcurrency);
    std::vector<std::future<Result<lance::Dataset>>> window;
    for (std::size_t i = begin; i < end; ++i) {
      // The tasks borrow store, root and the segment by reference, which holds because each future
      // is waited for before this function returns.
      window.push_back(std::async(std::launch::async, [&store, &root, &segment = segments[i]] {
        return open_event_segment_at_version(store, root, segment);
      }));
    }
    std::optional<Error> first;
    for (auto& pending : window) {
      auto result = pending.get();  // every open of the window finishes before returning
      if (!result) {
        if (!first) first = std::move(result.error());
      } else if (!first) {
        opened.push_back(std::move(*result));
      }
    }
    if (first) return fail(std::move(*first));
  }
  return opened;
}

}  // namespace pinned_event_source_detail

namespace detail_ns = pinned_event_source_detail;

Result<lance::Dataset> open_event_segment_at_version(EventStore& store, std::string_view root,
                                                     const EventSegment& segment) {
  const std::string location = event_segment_path(root, segment.id);
  const std::string base = detail_ns::without_trailing_slashes(root);
  // The version the manifest names is opened directly: versions above it
  // were never published and are not read (a write cut short by a crash
  // may have left them incomplete). Only a failure is told apart: a segment
  // that cannot be opened at all, or one that lacks the version.
  auto pinned = open_event_segment(store, base, segment.id, segment.version);
  if (!pinned) {
    // Opened without a version merely to choose the message. If this fails too, the segment itself
    // cannot be opened; if it succeeds, the named version is the trouble and the first error is
    // returned.
    auto latest = open_event_segment(store, base, segment.id);
    if (!latest) return fail(std::move(latest.error()).context(fmt::format("open event segment {}", location)));
    return fail(std::move(pinned.error())
                    .context(fmt::format("open visible event segment version {} at {}", segment.version, location)));
  }
  lance::Dataset dataset = std::move(*pinned);
  CORVANE_TRY(check_event_table_schema(dataset, location));
  return dataset;
}

// Reads a remote manifest without a stat, since a reader needs no version token for a later write.
// Absence gives nullopt, and each caller decides whether that is an error.
Result<std::optional<EventManifest>> load_event_manifest(EventStore& store, std::string_view location) {
  if (!contains_uri_scheme(location)) {
    return read_local_event_manifest(std::string(location) + "/" + std::string(kEventManifestFileName));
  }
  CORVANE_ASSIGN_OR_RETURN(objstore::ObjectStoreAdapter adapter,
                           store.root_adapter(detail_ns::without_trailing_slashes(location)));
  auto bytes = adapter.store->read(kEventManifestFileName);
  if (!bytes) {
    if (bytes.error().detail() == Detail::not_found) return std::nullopt;
    return fail(std::move(bytes.error()));
  }
  auto manifest = read_event_manifest(*bytes);
  if (!manifest) return fail(std::move(manifest.error()).context(fmt::format("object {}", kEventManifestFileName)));
  CORVANE_TRY(validate_event_manifest(*manifest));
  return std::optional<EventManifest>(std::move(*manifest));
}

Result<PinnedEventSource> open_canonical_event_source(EventStore& store, std::string_view location_text) {
  std::string location(location_text);
  if (!contains_uri_scheme(location)) {
    std::error_code ec;
    // Resolves symbolic links and relative parts, so the location kept in the snapshot does not
    // depend on the working directory. The path has to exist for this to succeed.
    std::filesystem::path canonical = std::filesystem::canonical(location, ec);
    if (ec) {
      return fail(Error(ErrorKind::not_found, ec.message())
                      .context(fmt::format("canonicalize canonical event source {}", location)));
    }
    location = canonical.string();
  }
  CORVANE_ASSIGN_OR_RETURN(std::optional<EventManifest> manifest, load_event_manifest(store, location));
  if (!manifest) return fail(fmt::format("canonical event manifest does not exist at {}", location));
  if (manifest->segments.empty()) return fail(fmt::format("canonical event manifest has no visible segments at {}", location));
  CORVANE_ASSIGN_OR_RETURN(std::vector<lance::Dataset> datasets,
                           detail_ns::open_segments_in_order(store, location, manifest->segments));
  if (datasets.size() != manifest->segments.size()) {
    return fail("canonical event manifest segment count does not match opened datasets");
  }
  PinnedEventSource source;
  source.location = location;
  source.snapshot = EventFactSnapshot{location, manifest->fact_version, manifest->fact_rows, manifest->revision};
  // segment_rows runs parallel to segments and holds the manifest's counts, which the range reader
  // uses to place each segment. The manifest is moved into the source last because these lines
  // still read it.
  for (const EventSegment& segment : manifest->segments) source.segment_rows.push_back(segment.rows);
  source.segments = std::move(datasets);
  source.manifest = std::move(*manifest);
  return source;
}

// Reads the half-open range [start, end) of positions counted across the segments in manifest
// order. With segments of 100, 50 and 80 rows, the range 120 to 170 skips the first, takes 30 rows
// after skipping 20 in the second (positions 100 to 149), and takes the first 20 of the third. An
// empty range returns before any scan.
Result<std::vector<EventRecord>> read_pinned_event_append_range(const PinnedEventSource& source, std::uint64_t start,
                                                                std::uint64_t end) {
  if (end < start) return fail("event append range start exceeds end");
  if (source.snapshot.fact_rows < end) {
    return fail(fmt::format("event append range end {} exceeds pinned fact rows {}", end, source.snapshot.fact_rows));
  }
  std::vector<EventRecord> events;
  if (start == end) return events;
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < source.segments.size(); ++i) {
    const std::uint64_t rows = source.segment_rows[i];
    if (std::numeric_limits<std::uint64_t>::max() - offset < rows) return fail("event segment row range overflow");
    const std::uint64_t segment_end = offset + rows;
    const std::uint64_t part_start = std::max(start, offset);
    const std::uint64_t part_end = std::min(end, segment_end);
    // False for a segment wholly before or after the range; its rows still advance offset.
    if (part_start < part_end) {
      const std::uint64_t limit = part_end - part_start;
      const std::uint64_t skip = part_start - offset;
      if (limit > detail_ns::kMaxI64) return fail("event range limit exceeds i64");
      if (skip > detail_ns::kMaxI64) return fail("event range offset exceeds i64");
      lance::ScanOptions options;
      options.limit = limit;
      options.offset = skip;
      auto reader = source.segments[i].scan(options);
      if (!reader) return fail(std::move(reader.error()).context("scan pinned canonical events in append order"));
      std::vector<arrow::RecordBatch> batches;
      while (true) {
        auto batch = (*reader)->next();
        if (!batch) return fail(std::move(batch.error()).context("collect pinned canonical events in append order"));
        if (!*batch) break;
        batches.push_back(std::move(**batch));
      }
      for (const arrow::RecordBatch& batch : batches) CORVANE_TRY(detail_ns::decode_events_into(batch, events));
    }
    offset = segment_end;
  }
  // The positions rest on the manifest's row counts. A segment that yields fewer rows than its
  // entry claims shows up here as an error instead of a short result.
  if (events.size() != end - start) {
    return fail(fmt::format("pinned event append range returned {} rows; expected {}", events.size(), end - start));
  }
  return events;
}

// Returns events in segment order, for the given identities or, with nullopt, for all of them. The
// filter narrows the scan by session_id, rows without one are matched by their computed key, and a
// last pass checks the whole result.
Result<std::vector<EventRecord>> scan_storyline_event_histories(const PinnedEventSource& source,
                                                                const std::optional<std::set<std::string>>& identities,
                                                                std::optional<std::uint64_t> max_rows,
                                                                std::optional<std::uint64_t> max_bytes) {
  std::vector<EventRecord> events;
  std::optional<std::string> filter;
  if (identities) {
    // An empty set asks for nothing, unlike nullopt, and would also give an empty IN list.
    if (identities->empty()) return events;
    std::string list;
    for (const std::string& id : *identities) {
      if (!list.empty()) list += ',';
      list += detail_ns::sql_text_literal(id);
    }
    // Events without a session id belong to their storyline or run identity,
    // which no physical column carries: they are read and matched below.
    filter = fmt::format("session_id IN ({}) OR session_id IS NULL OR session_id = ''", list);
  }
  std::uint64_t retained = 0;
  for (const lance::Dataset& dataset : source.segments) {
    lance::ScanOptions options;
    options.filter = filter;
    auto reader = dataset.scan(options);
    if (!reader) return fail(std::move(reader.error()).context("scan pinned Storyline event histories"));
    while (true) {
      auto batch = (*reader)->next();
      if (!batch) return fail(std::move(batch.error()).context("read pinned Storyline event history batch"));
      if (!*batch) break;
      std::uint64_t size = 0;
      // Counts whole batches as scanned, including rows dropped later for their identity, and the
      // sum does not shrink again. The check comes before decoding, so the batch that crosses the
      // limit is not decoded. Reaching max_bytes exactly is allowed.
      for (const auto& column : (*batch)->columns()) size += static_cast<std::uint64_t>(column.byte_size());
      if (std::numeric_limits<std::uint64_t>::max() - retained < size) {
        return fail("event fallback retained byte count overflow");
      }
      retained += size;
      if (max_bytes && retained > *max_bytes) {
        return fail(ErrorKind::resource_exhausted,
                    fmt::format("canonical event fallback exceeds max_event_fallback_bytes {}; build or sync a "
                                "Storyline projection",
                                *max_bytes));
      }
      std::vector<EventRecord> decoded;
      CORVANE_TRY(detail_ns::decode_events_into(**batch, decoded));
      for (EventRecord& event : decoded) {
        if (identities && (!event.session_id || event.session_id->empty())) {
          // Fallback identities are matched here; others leave the scan.
          std::optional<std::string> key = canonical_event_storyline_key(event);
          if (!key || !identities->contains(*key)) continue;
        }
        // Unlike the byte limit, this counts only the events kept. With max_rows 2 the third
        // matching event fails the call, and no partial result is returned.
        if (max_rows && events.size() + 1 > *max_rows) {
          return fail(ErrorKind::resource_exhausted,
                      fmt::format("canonical event fallback exceeds max_event_fallback_rows {}; build or sync a "
                                  "Storyline projection",
                                  *max_rows));
        }
        events.push_back(std::move(event));
      }
    }
  }
  // Rows with a session_id were selected by the filter alone, so their computed key is compared
  // with the request here. One event outside it fails the whole call.
  if (identities) {
    for (const EventRecord& event : events) {
      std::optional<std::string> key = canonical_event_storyline_key(event);
      if (!key || !identities->contains(*key)) return fail("Storyline event history scan returned an unrequested identity");
    }
  }
  return events;
}

// A root without a manifest gives an empty list here, where open_canonical_event_source fails.
// Each dataset is paired with the manifest entry at the same index, which relies on the opener
// keeping manifest order.
Result<std::vector<EventSegmentTable>> open_event_segment_tables(EventStore& store, std::string_view location) {
  CORVANE_ASSIGN_OR_RETURN(std::optional<EventManifest> manifest, load_event_manifest(store, location));
  std::vector<EventSegmentTable> tables;
  if (!manifest) return tables;
  CORVANE_ASSIGN_OR_RETURN(std::vector<lance::Dataset> datasets,
                           detail_ns::open_segments_in_order(store, std::string(location), manifest->segments));
  for (std::size_t i = 0; i < datasets.size(); ++i) {
    tables.push_back(EventSegmentTable{manifest->segments[i], std::move(datasets[i])});
  }
  return tables;
}

}  // namespace corvane::tessaly
