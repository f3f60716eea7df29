/*
 * Opens a table at one version, checks the requested columns against that version's schema and
 * drains the scan into a vector. All batches are held in memory together, so the cost grows with
 * what the columns and the filter let through. The first error ends the read, and the batches
 * gathered until then are dropped.
 */
#include "corvane-tessaly/src/store/storyline/pinned_read.h"

#include <fmt/core.h>

#include "corvane-lance/src/table/dataset.h"
#include "corvane-tessaly/src/store/storyline/maintenance.h"

namespace corvane::tessaly {

Result<std::vector<arrow::RecordBatch>> read_storyline_table_at_version(std::string_view location,
                                                                        std::uint64_t version,
                                                                        const std::vector<std::string>& columns,
                                                                        const std::optional<std::string>& filter) {
  CORVANE_ASSIGN_OR_RETURN(lance::Dataset table, open_storyline_table_gated(location, version));
  lance::ScanOptions options;
  if (!columns.empty()) {
    for (const std::string& column : columns) {
      // Checked before the scan so that the error names the missing column.
      if (!table.schema()->field_index(column)) {
        return fail(Error(fmt::format("column '{}' does not exist", column))
                        .context(fmt::format("project Storyline Lance table {}", location)));
      }
    }
    options.columns = columns;
  }
  options.filter = filter;
  auto reader = table.scan(options);
  if (!reader) {
    // The table store checks the filter when the scan starts.
    const bool filter_error = filter && reader.error().kind() == ErrorKind::invalid_request;
    return fail(std::move(reader).error().context(
        fmt::format("{} Storyline Lance table {}", filter_error ? "filter" : "scan", location)));
  }
  std::vector<arrow::RecordBatch> batches;
  for (;;) {
    auto next = (*reader)->next();
    if (!next) return fail(std::move(next).error().context(fmt::format("read Storyline Lance table {}", location)));
    if (!*next) break;
    batches.push_back(std::move(**next));
  }
  return batches;
}

}  // namespace corvane::tessaly
