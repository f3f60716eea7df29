// The tables `runs`, `steps`, `tool_calls` and `events` of one mounted
// Dataset: the union of that table over every Source of the Dataset, each
// row led by `_file_`, the path of its Source. Sources are frozen when a
// query first reaches them; a `_file_` filter keeps the others unread.
//
// Immutable and shared; scans may run on several threads at once.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvane-sql/src/engine/provider.h"
#include "corvane-tessaly/src/search/catalog/source_freeze.h"
#include "corvane-tessaly/src/search/scan/positioned_batches.h"

namespace corvane::tessaly {

class CatalogTableProvider final : public sql::TableProvider {
 public:
  CatalogTableProvider(std::vector<std::shared_ptr<const MountedSource>> sources, CatalogTableKind kind,
                       std::uint64_t max_concurrent_sources, std::shared_ptr<SourceFreezer> freezer);

  const arrow::SchemaPtr& schema() const override { return catalog_table_schema(kind_); }
  // `_file_` filters: exact (answered from the Source paths). Filters the
  // table answers for (decides_filter): exact, each Source applying them or,
  // where it cannot apply one exactly, this table applying it to that
  // Source's rows. Others: inexact (each Source applies what it can; the
  // engine checks again).
  std::vector<sql::FilterSupport> supports_filters(std::span<const sql::Expr> filters) const override;
  Result<std::unique_ptr<arrow::RecordBatchReader>> scan(const sql::ScanRequest& request) const override;
  std::string display_name() const override;
  // The Sources a scan reads, each with its own plan lines.
  std::vector<std::string> explain_lines(const sql::ScanRequest& request) const override;

 private:
  // Whether this table answers for `filter` itself: a filter on one column
  // other than `_file_` whose literals have that column's kind of value, so
  // that the engine's row check (sql::filter_matches_row) and its own
  // comparison agree on every row.
  bool decides_filter(const sql::Expr& filter) const;
  // The Sources a scan with `filters` reads, in catalog order.
  std::vector<std::shared_ptr<const MountedSource>> selected_sources(std::span<const sql::Expr> filters) const;

  std::vector<std::shared_ptr<const MountedSource>> sources_;
  CatalogTableKind kind_;
  std::uint64_t max_concurrent_sources_;
  std::shared_ptr<SourceFreezer> freezer_;
  // The layouts of this table's scan batches.
  std::shared_ptr<PositionedSchemas> positioned_ = std::make_shared<PositionedSchemas>();
};

// The `session_id` values every filter confines the column to, intersected
// in filter order; nullopt when no filter confines it.
std::optional<std::set<std::string>> session_id_literals_of_filters(std::span<const sql::Expr> filters);
// Whether `filter` can hold for a row whose `_file_` is `path` (unknown
// counts as possible). Filters on other columns always can.
bool file_filter_admits(const sql::Expr& filter, std::string_view path);

}  // namespace corvane::tessaly
