// The batch shapes the SQL engine reads from a provider: every column at its
// position in the provider's schema. Scans that read only some columns (by
// name) are widened to that shape here, the columns they did not read left
// as cheap all-null arrays. Pure; thread safe on distinct values.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvane-arrow/src/batch/record_batch.h"
#include "corvane-base/src/error.h"
#include "corvane-sql/src/parser/ast.h"

namespace corvane::tessaly {

// The names of `projection` (positions into `schema`), or every name.
std::vector<std::string> projected_column_names(const arrow::Schema& schema,
                                                const std::optional<std::vector<std::size_t>>& projection);

// The schemas position_batch laid batches out by for one target schema,
// by which positions held a column of the target's type and which were left
// null. A provider keeps one for its schema, so that the batches of every
// scan share a few schemas rather than each building its own. Bounded;
// thread safe.
class PositionedSchemas {
 public:
  // The schema kept for `layout` (one byte per position: 1 a column of the
  // target's type, 0 a Null-typed column); null when none is.
  arrow::SchemaPtr find(const std::vector<std::uint8_t>& layout) const;
  void keep(std::vector<std::uint8_t> layout, arrow::SchemaPtr schema);

 private:
  static constexpr std::size_t kMostKept = 64;
  mutable std::mutex mu_;
  std::map<std::vector<std::uint8_t>, arrow::SchemaPtr> kept_;
};

// `batch` laid out by `schema` positions: the columns named in `wanted` (all
// of `schema` when nullopt) taken by name from `batch` when it has them,
// every other position a Null-typed column. `constants` supplies columns by
// position that `batch` cannot (the `_file_` of a catalog row). The output
// schema is taken from `schemas` when it holds it (and kept there when it
// did not); `schemas` must belong to `schema`.
using ConstantColumn = std::function<Result<arrow::Array>(std::size_t position, std::int64_t rows)>;
Result<arrow::RecordBatch> position_batch(const arrow::RecordBatch& batch, const arrow::Schema& schema,
                                          const std::optional<std::vector<std::size_t>>& wanted,
                                          const ConstantColumn& constants = {}, PositionedSchemas* schemas = nullptr);

// `batch` with the cells of every Lance JSON column (LargeBinary marked
// "lance.json") turned from their binary form into their JSON text, the form
// the SQL engine reads from providers. Malformed cells fail naming the row.
Result<arrow::RecordBatch> lance_json_cells_as_text(const arrow::RecordBatch& batch);

// A reader that maps every batch of `input` through `transform`.
class MappedBatchReader final : public arrow::RecordBatchReader {
 public:
  using Transform = std::function<Result<arrow::RecordBatch>(arrow::RecordBatch)>;
  MappedBatchReader(std::unique_ptr<arrow::RecordBatchReader> input, arrow::SchemaPtr schema, Transform transform)
      : input_(std::move(input)), schema_(std::move(schema)), transform_(std::move(transform)) {}
  const arrow::SchemaPtr& schema() const override { return schema_; }
  Result<std::optional<arrow::RecordBatch>> next() override;

 private:
  std::unique_ptr<arrow::RecordBatchReader> input_;
  arrow::SchemaPtr schema_;
  Transform transform_;
};

// `rows` rows laid out by `schema` with every column a Null-typed column, in
// batches of at most `batch_rows` rows: the scan of a statement that reads
// no column of a table whose row count is known. Null-typed columns hold no
// buffers, so a batch costs the same whatever its length.
class NullRowsReader final : public arrow::RecordBatchReader {
 public:
  NullRowsReader(arrow::SchemaPtr schema, std::uint64_t rows, std::uint64_t batch_rows = std::uint64_t{1} << 30)
      : schema_(std::move(schema)), remaining_(rows), batch_rows_(std::max<std::uint64_t>(batch_rows, 1)) {}
  const arrow::SchemaPtr& schema() const override { return schema_; }
  Result<std::optional<arrow::RecordBatch>> next() override;

 private:
  arrow::SchemaPtr schema_;
  std::uint64_t remaining_;
  std::uint64_t batch_rows_;
};

// Readers one after the other, opened lazily by `open(i)` for i < count.
class ConcatBatchReader final : public arrow::RecordBatchReader {
 public:
  using Open = std::function<Result<std::unique_ptr<arrow::RecordBatchReader>>(std::size_t index)>;
  ConcatBatchReader(arrow::SchemaPtr schema, std::size_t count, Open open, std::optional<std::uint64_t> limit = {})
      : schema_(std::move(schema)), count_(count), open_(std::move(open)), limit_(limit) {}
  const arrow::SchemaPtr& schema() const override { return schema_; }
  Result<std::optional<arrow::RecordBatch>> next() override;

 private:
  arrow::SchemaPtr schema_;
  std::size_t count_;
  Open open_;
  std::optional<std::uint64_t> limit_;
  std::uint64_t emitted_ = 0;
  std::size_t index_ = 0;
  std::unique_ptr<arrow::RecordBatchReader> current_;
};

// Whether the columnar table store can evaluate `filter` (one pushed
// predicate of the engine's scan contract) exactly on `schema`: the column
// is text, integer, floating point or boolean and every literal has the
// matching kind. Anything else stays with the engine.
bool table_store_can_evaluate(const sql::Expr& filter, const arrow::Schema& schema);

// The filters joined with AND as table-store filter text; nullopt for none.
std::optional<std::string> filter_text_of(std::span<const sql::Expr> filters);

}  // namespace corvane::tessaly
