/*
 * Replaces the rows of one region in a table and returns the resulting version. The blocking part
 * first makes the committed content the newest, then either deletes the region, when there are no
 * replacement rows, or runs one merge that updates, inserts and deletes together. The coroutine
 * only moves that work to the blocking pool. The predicate builder produces region text that
 * selects whole documents, with ids quoted so that they cannot end a literal early.
 */
#include "corvane-tessaly/src/store/content/region_replacement.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "corvane-base/src/async/blocking_pool.h"
#include "corvane-lance/src/table/filter.h"
#include "corvane-tessaly/src/store/storyline/maintenance.h"

namespace corvane::tessaly {

namespace {

// A quote inside the text is doubled: a'b becomes 'a''b'.
std::string sql_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// The table at `version`, opened through the gate. Failures carry "open
// Storyline Lance table {}" or "... at version {}".
Result<lance::Dataset> open_table_at(const StorylineTableLocation& location, std::optional<std::uint64_t> version) {
  auto latest = open_lance_dataset_gated(location);
  if (!latest) return fail(std::move(latest).error().context(fmt::format("open Storyline Lance table {}", location.uri)));
  if (!version || latest->version() == *version) return std::move(*latest);
  auto at = latest->checkout(*version);
  if (!at) {
    return fail(std::move(at).error().context(
        fmt::format("open Storyline Lance table {} at version {}", location.uri, *version)));
  }
  return std::move(*at);
}

Result<std::uint64_t> mutate_blocking(StorylineMutation& m) {
  const std::string& name = m.table.uri;
  CORVANE_ASSIGN_OR_RETURN(lance::Dataset working, open_table_at(m.table, m.committed_version));
  // This second handle serves only to learn the latest version; the restore and all changes go
  // through `working`.
  CORVANE_ASSIGN_OR_RETURN(lance::Dataset newest, open_table_at(m.table, std::nullopt));
  if (newest.version() != m.committed_version) {
    if (Status restored = working.restore(); !restored) {
      return fail(std::move(restored).error().context(
          fmt::format("restore committed Storyline table version {} for {}", m.committed_version, name)));
    }
  }
  // Rows are counted rather than batches, since a list of batches with zero rows each must also
  // take the delete path.
  const bool any_row = std::any_of(m.replacement.begin(), m.replacement.end(),
                                   [](const arrow::RecordBatch& b) { return b.num_rows() > 0; });
  if (!any_row) {
    auto deleted = working.delete_rows(m.region);
    if (!deleted) return fail(std::move(deleted).error().context(fmt::format("delete empty Storyline region from {}", name)));
    return working.version();
  }
  auto filter = lance::Filter::parse(m.region);
  if (filter) {
    for (const std::string& column : filter->columns()) {
      if (!working.schema()->field_index(column)) {
        // The assignment replaces the filter whose columns are being walked, so the loop has to
        // stop right after it. The error is then reported below like a parse failure.
        filter = std::unexpected(Error(ErrorKind::invalid_request,
                                       fmt::format("column {} does not exist in the table schema", column)));
        break;
      }
    }
  }
  if (!filter) {
    return fail(std::move(filter).error().context(fmt::format("build Storyline replacement filter for {}", name)));
  }
  lance::MergeInsertOptions options;
  options.on = m.keys;
  options.when_matched_update_all = true;
  options.when_not_matched_insert_all = true;
  options.when_not_matched_by_source_delete = true;
  // Limits the delete of unmatched rows to the region. With keys A1, A2 and B1 in the table, a
  // region covering the A rows and a replacement of A2 and A3, the merge updates A2, inserts A3,
  // deletes A1 and keeps B1. Without this filter B1 would be deleted too.
  options.not_matched_by_source_filter = m.region;
  arrow::VectorBatchReader source(m.schema, std::move(m.replacement));
  auto merged = working.merge_insert(options, source);
  if (!merged) return fail(std::move(merged).error().context(fmt::format("merge replacement rows into {}", name)));
  return working.version();
}

}  // namespace

std::string document_id_region_predicate(const std::vector<std::string>& document_ids) {
  std::vector<std::string> literals;
  literals.reserve(document_ids.size());
  for (const auto& id : document_ids) literals.push_back(sql_literal(id));
  // Sorting makes the text independent of the caller's order. Duplicates stay: b, a, b gives
  // document_id IN ('a', 'b', 'b').
  std::sort(literals.begin(), literals.end());
  std::string joined;
  for (const auto& l : literals) {
    if (!joined.empty()) joined += ", ";
    joined += l;
  }
  return fmt::format("{} IN ({})", "document_id", joined);
}

// GCC 12 pairs Asio's frame allocator with the wrong delete when it inlines
// this coroutine's frame and warns; the allocation and release are Asio's own.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<Result<std::uint64_t>> run_storyline_mutation(StorylineMutation mutation) {
  // The mutation is a by-value parameter kept in the coroutine frame, so the reference stays valid
  // until the pool work has finished.
  co_return co_await run_blocking([&mutation] { return mutate_blocking(mutation); });
}
#pragma GCC diagnostic pop

}  // namespace corvane::tessaly
