/*
 * Runs a full table scan as several narrower scans in parallel and glues their batches back
 * together. The stored size of each column is summed from the data file metadata, the columns are
 * dealt out to parts of similar weight, and each part gets a scanner with its own read-ahead. The
 * joining reader then takes one batch from each part per call and puts the columns back in table
 * order. This relies on all scanners cutting rows at the same places, which the reader checks by
 * row count and by where the streams end.
 */
#include "corvane-lance/src/table/column_split_scan.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "corvane-lance/src/parallel/read_ahead.h"

namespace corvane::lance {

namespace {

// The stored bytes of each top-level column of `table`, over every data
// file of its fragments; fields missing from the files weigh nothing.
Result<std::vector<std::uint64_t>> column_split_weights(const Dataset& table) {
  const Manifest& manifest = table.manifest();
  std::unordered_map<std::int32_t, std::int32_t> parent;
  for (const auto& f : manifest.fields) parent[f.id] = f.parent_id;
  std::unordered_map<std::int32_t, std::size_t> top_index;
  // Files refer to fields by id while the table schema is matched by name, so this ties each
  // top-level id to its position in the schema.
  for (std::size_t i = 0; i < table.schema()->fields.size(); ++i) {
    for (const auto& f : manifest.fields)
      if (f.parent_id == -1 && f.name == table.schema()->fields[i].name) top_index[f.id] = i;
  }
  auto top_of = [&](std::int32_t id) -> std::optional<std::size_t> {
    // Climbs from a nested field to its top-level ancestor. The step limit ends the walk even if
    // the parent links form a loop.
    for (std::size_t steps = 0; steps <= parent.size(); ++steps) {
      if (auto it = top_index.find(id); it != top_index.end()) return it->second;
      auto up = parent.find(id);
      if (up == parent.end() || up->second == -1) return std::nullopt;
      id = up->second;
    }
    return std::nullopt;
  };
  std::vector<std::uint64_t> weights(table.schema()->fields.size(), 0);
  for (const auto& fragment : manifest.fragments) {
    for (const auto& file : fragment.files) {
      CORVANE_ASSIGN_OR_RETURN(auto reader, table.open_data_file(file.path));
      const auto& columns = reader->metadata().columns;
      for (std::size_t i = 0; i < file.fields.size(); ++i) {
        // A file without a column index for this entry is taken to store its columns in field
        // order.
        const std::int32_t column = i < file.column_indices.size() ? file.column_indices[i] : static_cast<std::int32_t>(i);
        // Entries with a negative id or a column outside the file's metadata add no weight.
        // Weights steer the balance alone, so a skipped entry cannot change the scan's result.
        if (file.fields[i] < 0 || column < 0 || static_cast<std::size_t>(column) >= columns.size()) continue;
        auto top = top_of(file.fields[i]);
        if (!top) continue;
        const ColumnInfo& info = columns[static_cast<std::size_t>(column)];
        // Sums the buffers kept for the column as a whole; the loop below adds those of its pages.
        std::uint64_t bytes = std::accumulate(info.buffer_sizes.begin(), info.buffer_sizes.end(), std::uint64_t{0});
        for (const auto& page : info.pages)
          bytes = std::accumulate(page.buffer_sizes.begin(), page.buffer_sizes.end(), bytes);
        weights[*top] += bytes;
      }
    }
  }
  return weights;
}

// Joins the batches of scanners over disjoint column sets by position.
class ColumnSplitReader final : public arrow::RecordBatchReader {
 public:
  struct Part {
    std::unique_ptr<arrow::RecordBatchReader> scan;
    std::vector<std::size_t> positions;  // in the joined batch, one per column of `scan`
    // Reads from `scan`, so it has to be gone before `scan` is; `scan` sits on the heap and keeps
    // its address when the Part is moved.
    std::unique_ptr<ReadAheadBatches> ahead;
  };

  ColumnSplitReader(arrow::SchemaPtr schema, std::vector<Part> parts)
      : schema_(std::move(schema)), parts_(std::move(parts)) {}

  // Stops the helpers before the scanners they read are destroyed.
  ~ColumnSplitReader() override {
    for (auto& part : parts_) part.ahead.reset();
  }

  const arrow::SchemaPtr& schema() const override { return schema_; }

  Result<std::optional<arrow::RecordBatch>> next() override {
    std::vector<arrow::Array> columns(schema_->fields.size());
    std::optional<std::int64_t> rows;
    bool ended = false;
    for (std::size_t p = 0; p < parts_.size(); ++p) {
      CORVANE_ASSIGN_OR_RETURN(auto batch, parts_[p].ahead->next());
      // The first part sets the expectation and the others must agree. After an end, the remaining
      // parts are still asked, so a stream that goes on longer is reported instead of cut off.
      if (p > 0 && ended != !batch)
        return std::unexpected(Error(ErrorKind::internal, "column scans of one table ended at different batches"));
      ended = !batch;
      if (ended) continue;
      if (rows && *rows != batch->num_rows())
        return std::unexpected(Error(ErrorKind::internal,
                                     fmt::format("column scans of one table cut batches of {} and {} rows", *rows,
                                                 batch->num_rows())));
      rows = batch->num_rows();
      // Column c of a part belongs at positions[c] of the joined batch, which holds as long as the
      // scan was asked for its columns in that same order.
      for (std::size_t c = 0; c < parts_[p].positions.size(); ++c) columns[parts_[p].positions[c]] = batch->column(c);
    }
    if (ended) return std::optional<arrow::RecordBatch>{};
    CORVANE_ASSIGN_OR_RETURN(auto joined, arrow::RecordBatch::make(schema_, std::move(columns), *rows));
    return std::optional<arrow::RecordBatch>(std::move(joined));
  }

 private:
  arrow::SchemaPtr schema_;
  std::vector<Part> parts_;
};

}  // namespace

Result<std::unique_ptr<arrow::RecordBatchReader>> column_split_scan(const Dataset& table, std::size_t threads,
                                                                    std::size_t depth) {
  // Serves as the fallback result and as the source of the joined schema; once the work is split,
  // no batches are read from it.
  CORVANE_ASSIGN_OR_RETURN(auto whole, table.scan());
  const std::size_t columns = whole->schema()->fields.size();
  const std::size_t parts = std::min(threads, columns);
  if (parts <= 1) return whole;
  CORVANE_ASSIGN_OR_RETURN(auto weights, column_split_weights(table));
  // Heaviest column first, each to the lightest part so far.
  std::vector<std::size_t> order(columns);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return weights[a] > weights[b]; });
  std::vector<std::uint64_t> load(parts, 0);
  std::vector<std::vector<std::size_t>> assigned(parts);
  for (std::size_t column : order) {
    // Ties go to the first part. Weights 9, 5, 4, 3 over two parts go 9 to part 0, 5 and 4 to part
    // 1, then 3 to part 0, for loads of 12 and 9.
    const std::size_t lightest =
        static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
    load[lightest] += weights[column];
    assigned[lightest].push_back(column);
  }
  std::vector<ColumnSplitReader::Part> split;
  for (auto& positions : assigned) {
    // Parts can stay empty: if all weights are 0, the first part remains the lightest and takes
    // every column, and the plain scan is returned below.
    if (positions.empty()) continue;
    std::sort(positions.begin(), positions.end());
    ScanOptions options;
    for (std::size_t position : positions) options.columns.push_back(whole->schema()->fields[position].name);
    ColumnSplitReader::Part part;
    CORVANE_ASSIGN_OR_RETURN(part.scan, table.scan(options));
    part.positions = std::move(positions);
    split.push_back(std::move(part));
  }
  if (split.size() <= 1) return whole;
  // Read-ahead starts once all scanners are open and the split is known to be used, so no helper
  // is started for a scan that is then dropped.
  for (auto& part : split) part.ahead = std::make_unique<ReadAheadBatches>(*part.scan, depth);
  return std::unique_ptr<arrow::RecordBatchReader>(new ColumnSplitReader(whole->schema(), std::move(split)));
}

}  // namespace corvane::lance
