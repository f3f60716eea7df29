// Table providers: the tables SQL reads. A provider exposes an Arrow schema,
// says which filters it can apply itself, and scans into a stream of record
// batches. The engine presents every provider to SQLite as a virtual table
// and hands it the filters SQLite can push down (equality, ranges, IN, LIKE,
// IS [NOT] NULL), the columns used and LIMIT/OFFSET.
//
// Providers are shared (std::shared_ptr) between sessions and the worker
// threads that run statements: every member function must be safe to call
// from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvane-arrow/src/batch/record_batch.h"
#include "corvane-base/src/error.h"
#include "corvane-sql/src/parser/ast.h"

namespace corvane::sql {

// How a provider applies one filter: exact (rows it returns all satisfy the
// filter; SQLite drops its own check), inexact (it may return extra rows;
// SQLite checks again) or unsupported (the filter is not handed to scan).
enum class FilterSupport : std::uint8_t { unsupported, inexact, exact };

// One scan. Filters are single-column predicates in our syntax tree: the
// column is an unqualified column reference (its name quoted as in the
// schema), compared with literals: `c = v`, `c <> v`, `c < v` (and <=, >, >=),
// `c IN (v, ...)`, `c LIKE 'p'` (case-sensitive), `c IS NULL`,
// `c IS NOT NULL`. Literals are strings, numbers, booleans or NULL.
struct ScanRequest {
  // Indexes into the provider's schema of the columns the statement reads;
  // nullopt means all. A column the statement only reads through an exact
  // equality filter of this request (text against text, integer against
  // integer) is left out: the engine answers it from the compared value.
  // Returned batches may still carry every column: the engine looks
  // columns up by the provider's schema index when `projected_schema` is
  // false.
  std::optional<std::vector<std::size_t>> projection;
  // The filters the provider accepted (exact or inexact) for this scan.
  std::vector<Expr> filters;
  // Rows needed after the filters (LIMIT + OFFSET), when SQLite could push it.
  std::optional<std::uint64_t> limit;
  // For providers whose wants_expression_filters() is true: the WHERE
  // conjuncts of the statement's only FROM table when the statement reads
  // this provider once, as written (any expression over its columns). The
  // engine still applies every one of them to the rows returned.
  std::vector<Expr> expression_filters;
};

class TableProvider {
 public:
  virtual ~TableProvider() = default;

  // The table's schema. Constant over the provider's life.
  virtual const arrow::SchemaPtr& schema() const = 0;

  // One answer per filter, in order. The default supports none. The same
  // filters get the same answers over the provider's life: a session
  // compiles a statement once and runs it again with the plan it chose.
  virtual std::vector<FilterSupport> supports_filters(std::span<const Expr> filters) const;

  // Starts a scan. The batches must have the provider's full schema (all
  // columns present; columns outside the projection may hold nulls). Errors
  // keep their kind through the engine.
  virtual Result<std::unique_ptr<arrow::RecordBatchReader>> scan(const ScanRequest& request) const = 0;

  // Whether scans should also receive whole WHERE conjuncts (see
  // ScanRequest::expression_filters). Default: no.
  virtual bool wants_expression_filters() const { return false; }

  // A short name for plans, e.g. "MemoryTable" or "FileTable(kind=runs)".
  virtual std::string display_name() const { return "TableProvider"; }

  // Extra plan lines this provider adds to EXPLAIN for a scan (for example a
  // content hydration step). Default: none.
  virtual std::vector<std::string> explain_lines(const ScanRequest& request) const { return {}; }
};

using TableProviderPtr = std::shared_ptr<const TableProvider>;

// A table over record batches held in memory. It applies every filter the
// contract above describes itself: comparisons, IN and IS [NOT] NULL exactly,
// LIKE exactly as well. The batches must all have `schema`.
class MemoryTable final : public TableProvider {
 public:
  MemoryTable(arrow::SchemaPtr schema, std::vector<arrow::RecordBatch> batches);
  // Checks that every batch has `schema` (ignoring metadata).
  static Result<std::shared_ptr<MemoryTable>> make(arrow::SchemaPtr schema, std::vector<arrow::RecordBatch> batches);

  const arrow::SchemaPtr& schema() const override { return schema_; }
  std::vector<FilterSupport> supports_filters(std::span<const Expr> filters) const override;
  Result<std::unique_ptr<arrow::RecordBatchReader>> scan(const ScanRequest& request) const override;
  std::string display_name() const override { return "MemoryTable"; }

  std::int64_t num_rows() const;

 private:
  arrow::SchemaPtr schema_;
  std::vector<arrow::RecordBatch> batches_;
};

// Evaluates one filter of the ScanRequest contract on row `row` of `batch`
// (SQL three-valued logic: unknown counts as false). Used by MemoryTable and
// available to other providers.
bool filter_matches_row(const Expr& filter, const arrow::RecordBatch& batch, std::int64_t row);
// Whether `filter` has the shape of the ScanRequest contract and names a
// column of `schema`.
bool is_simple_column_filter(const Expr& filter, const arrow::Schema& schema);

}  // namespace corvane::sql
