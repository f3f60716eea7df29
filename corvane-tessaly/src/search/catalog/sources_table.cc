/*
 * Turns the discovered Sources of a Dataset into an Arrow table with a row for each, either at
 * once or when a scan first asks for it. Both ways share one schema object and one build function,
 * so the deferred provider can answer schema and filter questions from an empty table and still
 * agree with the rows built later. The build runs once per provider, and its outcome, error
 * included, is kept for the scans that follow.
 */
#include "corvane-tessaly/src/search/catalog/sources_table.h"

#include <mutex>
#include <optional>
#include <span>

#include "corvane-arrow/src/builder/builder.h"
#include "corvane-tessaly/src/store/source_revision.h"

namespace corvane::tessaly {

const arrow::SchemaPtr& sources_table_schema() {
  static const arrow::SchemaPtr schema = arrow::make_schema({
      arrow::field("_file_", arrow::utf8(), false),
      arrow::field("format", arrow::utf8()),
      arrow::field("kind", arrow::utf8(), false),
      arrow::field("snapshot_ref", arrow::utf8()),
      arrow::field("projection_status", arrow::utf8()),
      arrow::field("projection_generation", arrow::utf8()),
      arrow::field("projection_candidates", arrow::uint64(), false),
      arrow::field("size_bytes", arrow::uint64()),
      arrow::field("last_modified", arrow::utf8()),
      arrow::field("status", arrow::utf8(), false),
      arrow::field("error", arrow::utf8()),
  });
  return schema;
}

// The builders advance in lockstep: a pass of the loop must append exactly one value or null to
// each of them. A skipped append would shift the later rows of that column and leave the columns
// with different lengths.
Result<std::shared_ptr<const sql::MemoryTable>> build_sources_table(const std::vector<DiscoveredSource>& sources) {
  arrow::StringBuilder file, format, kind, snapshot_ref, projection_status, projection_generation, last_modified,
      status, error;
  arrow::UInt64Builder candidates, size;
  auto text = [](arrow::StringBuilder& b, const std::optional<std::string>& v) {
    v ? b.append(std::string_view(*v)) : b.append_null();
  };
  for (const DiscoveredSource& source : sources) {
    file.append(source.file);
    text(format, source.format);
    kind.append(discovered_source_kind_name(source.kind));
    text(snapshot_ref, source_change_token_string(source.revision));
    projection_status.append(source.projection_status
                                 ? std::optional<std::string_view>(projection_status_name(*source.projection_status))
                                 : std::nullopt);
    text(projection_generation, source.projection_generation);
    candidates.append(source.projection_candidates);
    size.append(source.size_bytes);
    text(last_modified, source.last_modified);
    status.append(source_status_name(source.status));
    text(error, source.error);
  }
  std::vector<arrow::Array> columns;
  // This order must be the field order of sources_table_schema(), because columns meet their
  // fields by position. Most are utf8, so swapping two of them, say projection_status and
  // projection_generation, would not show up as a type mismatch.
  for (arrow::ArrayBuilder* builder : std::initializer_list<arrow::ArrayBuilder*>{
           &file, &format, &kind, &snapshot_ref, &projection_status, &projection_generation, &candidates, &size,
           &last_modified, &status, &error}) {
    CORVANE_ASSIGN_OR_RETURN(arrow::Array column, builder->finish());
    columns.push_back(std::move(column));
  }
  CORVANE_ASSIGN_OR_RETURN(arrow::RecordBatch batch, arrow::RecordBatch::make(sources_table_schema(), std::move(columns)));
  return std::shared_ptr<const sql::MemoryTable>(
      std::make_shared<sql::MemoryTable>(sources_table_schema(), std::vector<arrow::RecordBatch>{std::move(batch)}));
}

namespace sources_table_detail {

class DeferredSourcesTable final : public sql::TableProvider {
 public:
  DeferredSourcesTable(std::shared_ptr<const void> owner, const std::vector<DiscoveredSource>& sources)
      : owner_(std::move(owner)), sources_(sources), filters_(sources_table_schema(), {}) {}

  const arrow::SchemaPtr& schema() const override { return sources_table_schema(); }
  // A memory table answers by the schema alone.
  std::vector<sql::FilterSupport> supports_filters(std::span<const sql::Expr> filters) const override {
    return filters_.supports_filters(filters);
  }
  Result<std::unique_ptr<arrow::RecordBatchReader>> scan(const sql::ScanRequest& request) const override {
    // Concurrent first scans wait here for a single build. built_ is written only inside the call
    // and read only after it, so it needs no other lock. A failed build also returns normally and
    // counts as done, so it is not tried again.
    std::call_once(built_once_, [&] { built_.emplace(build_sources_table(sources_)); });
    if (!*built_) return fail(built_->error());
    // The two dereferences unwrap the optional and then the Result, leaving the shared memory
    // table.
    return (**built_)->scan(request);
  }
  std::string display_name() const override { return filters_.display_name(); }

 private:
  std::shared_ptr<const void> owner_;
  // A reference, not a copy: owner_ must be what keeps this vector alive, and the vector must not
  // change before the first scan has read it.
  const std::vector<DiscoveredSource>& sources_;
  const sql::MemoryTable filters_;  // no rows: the filter answers and the name
  mutable std::once_flag built_once_;
  mutable std::optional<Result<std::shared_ptr<const sql::MemoryTable>>> built_;
};

}  // namespace sources_table_detail

sql::TableProviderPtr deferred_sources_table(std::shared_ptr<const void> owner,
                                             const std::vector<DiscoveredSource>& sources) {
  return std::make_shared<const sources_table_detail::DeferredSourcesTable>(std::move(owner), sources);
}

}  // namespace corvane::tessaly
