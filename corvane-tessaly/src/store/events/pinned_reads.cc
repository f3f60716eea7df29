/*
 * Opens the segments one manifest names at the versions it records, then reads them either by
 * global row number or by scanning whole histories under row and byte limits. Opening comes first
 * and fills a PinnedEventSegments in which datasets[i] belongs to manifest.segments[i]; the range
 * read depends on that pairing. Both reads turn Arrow batches into EventRecords through
 * decode_batch_into and check the result at the end, so a caller gets the full list or an error,
 * not a partial one.
 */
#include "corvane-tessaly/src/store/events/pinned_reads.h"

#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "corvane-tessaly/src/store/events/compaction.h"
#include "corvane-tessaly/src/store/events/event_rows.h"
#include "corvane-tessaly/src/store/events/segments.h"

namespace corvane::tessaly {
namespace pinned_reads_detail {

// Largest offset or limit passed to a segment scan. Row numbers here are unsigned 64-bit, so both
// values are compared with this before they go into ScanOptions.
constexpr std::uint64_t kPinnedMaxI64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Appends the batch's events to out in row order. A row that fails to decode leaves the earlier
// ones in out; both callers then return the error and drop the list.
Status decode_batch_into(const arrow::RecordBatch& batch, std::vector<EventRecord>& out) {
  CORVANE_ASSIGN_OR_RETURN(auto rows, read_event_rows_batch(batch));
  for (const auto& row : rows) {
    CORVANE_ASSIGN_OR_RETURN(EventRecord event, decode_event_row_checked(row));
    out.push_back(std::move(event));
  }
  return {};
}

// Quotes text as a SQL string by doubling each single quote: it's becomes 'it''s', so a quote
// inside an identity does not end the literal.
std::string sql_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

}  // namespace pinned_reads_detail

using pinned_reads_detail::decode_batch_into;

Result<PinnedEventSegments> open_pinned_event_segments(EventStore& store, std::string_view root_text) {
  std::string root(root_text);
  // A local root is made absolute so the pin does not depend on the later working directory. The
  // normalising is textual and does not resolve symbolic links; a URI is kept as given.
  if (!contains_uri_scheme(root)) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(root, ec);
    if (ec) return fail(Error(ec.message()).context(fmt::format("canonicalize canonical event source {}", root)));
    root = absolute.lexically_normal().string();
  }
  CORVANE_ASSIGN_OR_RETURN(auto manifest, store.read_manifest(root));
  if (!manifest) return fail(ErrorKind::not_found, fmt::format("canonical event manifest does not exist at {}", root));
  if (manifest->segments.empty())
    return fail(ErrorKind::not_found, fmt::format("canonical event manifest has no visible segments at {}", root));
  PinnedEventSegments pin{root, *manifest, {}};
  // Segments are opened and pushed in manifest order, which gives datasets the same indexes as
  // manifest.segments. The first failure ends the whole open.
  for (const auto& segment : manifest->segments) {
    std::string location = event_segment_path(root, segment.id);
    auto opened = open_event_segment(store, root, segment.id, segment.version);
    if (!opened) return std::unexpected(std::move(opened.error()).context(fmt::format("open event segment {}", location)));
    CORVANE_TRY(check_event_table_schema(*opened, location));
    pin.datasets.push_back(std::move(*opened));
  }
  if (pin.datasets.size() != manifest->segments.size())
    return fail("canonical event manifest segment count does not match opened datasets");
  return pin;
}

Result<std::vector<EventRecord>> read_pinned_event_range(const PinnedEventSegments& pin, const EventRangeRequest& range) {
  if (range.start > range.end) return fail(ErrorKind::invalid_request, "event append range start exceeds end");
  if (range.end > pin.manifest.fact_rows)
    return fail(ErrorKind::invalid_request, fmt::format("event append range end {} exceeds pinned fact rows {}",
                                                        range.end, pin.manifest.fact_rows));
  std::vector<EventRecord> events;
  // An empty range is valid anywhere up to fact_rows, including at the very end, and touches no
  // dataset.
  if (range.start == range.end) return events;
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < pin.manifest.segments.size(); ++i) {
    std::uint64_t rows = pin.manifest.segments[i].rows;
    if (std::numeric_limits<std::uint64_t>::max() - offset < rows) return fail("event segment row range overflow");
    std::uint64_t seg_end = offset + rows;
    std::uint64_t lo = std::max(range.start, offset);
    std::uint64_t hi = std::min(range.end, seg_end);
    // Clips the range to this segment, whose rows are [offset, seg_end). With segments of 100, 50
    // and 30 rows and range [90, 120), the first is scanned at offset 90 with limit 10, the second
    // at offset 0 with limit 20, and the third gives lo 150 and hi 120 and is skipped.
    if (lo < hi) {
      if (lo - offset > pinned_reads_detail::kPinnedMaxI64) return fail("event range offset exceeds i64");
      if (hi - lo > pinned_reads_detail::kPinnedMaxI64) return fail("event range limit exceeds i64");
      lance::ScanOptions options;
      options.offset = lo - offset;
      options.limit = hi - lo;
      auto batches = pin.datasets[i].scan_all(options);
      if (!batches) return std::unexpected(std::move(batches.error()).context("scan pinned canonical events in append order"));
      for (const auto& batch : *batches) {
        auto decoded = decode_batch_into(batch, events);
        if (!decoded)
          return std::unexpected(std::move(decoded.error()).context("collect pinned canonical events in append order"));
      }
    }
    offset = seg_end;
  }
  // The plan trusts the row counts in the manifest; this catches segments that returned a
  // different number of rows, which would shift the numbering.
  if (events.size() != range.end - range.start)
    return fail(fmt::format("pinned event append range returned {} rows; expected {}", events.size(),
                            range.end - range.start));
  return events;
}

Result<std::vector<EventRecord>> scan_event_fallback(const PinnedEventSegments& pin,
                                                     const std::optional<std::set<std::string>>& identities,
                                                     std::uint64_t max_rows, std::uint64_t max_bytes) {
  if (max_rows == 0) return fail(ErrorKind::invalid_request, "event fallback max_rows must be positive");
  if (max_bytes == 0) return fail(ErrorKind::invalid_request, "event fallback max_bytes must be positive");
  std::vector<EventRecord> events;
  // An empty set asks for nothing, while an absent set asks for every event. Returning here also
  // avoids building an IN list with no entries.
  if (identities && identities->empty()) return events;
  std::optional<std::string> filter;
  if (identities) {
    std::string list;
    for (const auto& id : *identities) {
      if (!list.empty()) list += ',';
      list += pinned_reads_detail::sql_literal(id);
    }
    filter = fmt::format("session_id IN ({})", list);
  }
  std::uint64_t retained = 0;
  for (const auto& dataset : pin.datasets) {
    lance::ScanOptions options;
    options.filter = filter;
    auto reader = dataset.scan(options);
    if (!reader) return std::unexpected(std::move(reader.error()).context("scan pinned Storyline event histories"));
    while (true) {
      auto batch = (*reader)->next();
      if (!batch) return std::unexpected(std::move(batch.error()).context("read pinned Storyline event history batch"));
      if (!*batch) break;
      std::uint64_t size = 0;
      // Measures the Arrow columns as scanned, not the decoded records. The total runs across all
      // segments, and a batch is already in memory when it is counted.
      for (const auto& column : (*batch)->columns()) size += static_cast<std::uint64_t>(column.byte_size());
      if (std::numeric_limits<std::uint64_t>::max() - retained < size)
        return fail("event fallback retained byte count overflow");
      retained += size;
      if (retained > max_bytes)
        return fail(ErrorKind::resource_exhausted,
                    fmt::format("canonical event fallback exceeds max_event_fallback_bytes {}; build or sync a "
                                "Storyline projection",
                                max_bytes));
      // Checked before decoding, so an oversized batch is not turned into records. With max_rows
      // 1000 and 900 events held, a batch of 100 passes and one of 101 fails.
      if (events.size() + static_cast<std::uint64_t>((*batch)->num_rows()) > max_rows)
        return fail(ErrorKind::resource_exhausted,
                    fmt::format("canonical event fallback exceeds max_event_fallback_rows {}; build or sync a "
                                "Storyline projection",
                                max_rows));
      CORVANE_TRY(decode_batch_into(**batch, events));
    }
  }
  // Checks the pushed-down filter against the decoded events; an event without a session id also
  // fails here when identities were given.
  if (identities) {
    for (const auto& e : events) {
      if (!e.session_id || !identities->contains(*e.session_id))
        return fail("Storyline event history scan returned an unrequested identity");
    }
  }
  return events;
}

}  // namespace corvane::tessaly
