// RecordBatch: a schema plus one array per field, all of the same length.
//
// Batches are immutable values that share their schema and arrays; copying a
// batch copies handles, not data. RecordBatch::make validates; the messages
// name the offending column:
//   "number of columns (3) must match number of fields (2) in schema"
//   "column 'x' (index 1): expected type Int64 but found Utf8"
//   "column 'x' (index 1) has 4 rows but the batch has 5"
//   "column 'x' (index 1) is declared as non-nullable but contains 2 nulls"
// Thread safety: immutable; safe to share across threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "corvane-arrow/src/array/array.h"
#include "corvane-arrow/src/type/schema.h"
#include "corvane-base/src/error.h"

namespace corvane::arrow {

class RecordBatch {
 public:
  // A batch of zero columns and zero rows.
  RecordBatch();

  // Checks the columns against the schema (count, types, equal lengths,
  // nulls only in nullable fields) and builds the batch. The row count is
  // that of the columns; a batch without columns has zero rows.
  static Result<RecordBatch> make(SchemaPtr schema, std::vector<Array> columns);
  // Same, with an explicit row count (allows zero columns with rows).
  static Result<RecordBatch> make(SchemaPtr schema, std::vector<Array> columns,
                                  std::int64_t num_rows);
  // A batch of zero rows of `schema`. Fails only for malformed types.
  static Result<RecordBatch> make_empty(SchemaPtr schema);

  const SchemaPtr& schema() const { return schema_; }
  std::int64_t num_rows() const { return num_rows_; }
  std::size_t num_columns() const { return columns_.size(); }
  const Array& column(std::size_t i) const { return columns_[i]; }
  const std::vector<Array>& columns() const { return columns_; }
  // The first column whose field is named `name`, or nullptr. Valid while the
  // batch lives.
  const Array* column_by_name(std::string_view name) const;

  // Rows [offset, offset + length), clamped to the batch; shares buffers.
  RecordBatch slice(std::int64_t offset, std::int64_t length) const;
  // The columns at `indices` (in that order) with their fields.
  Result<RecordBatch> project(std::span<const std::size_t> indices) const;
  // Projection by field names; fails with "batch missing column 'x'" when a
  // name is absent.
  Result<RecordBatch> project_names(std::span<const std::string> names) const;
  // The same columns under another schema whose fields have the same types
  // (names, nullability and metadata may differ); validated like make().
  Result<RecordBatch> with_schema(SchemaPtr schema) const;
  // A copy with column i replaced by `column` under `field`; validated.
  Result<RecordBatch> set_column(std::size_t i, Field field, Array column) const;
  // A copy with `column` inserted before position i (i == num_columns()
  // appends); validated.
  Result<RecordBatch> add_column(std::size_t i, Field field, Array column) const;
  // A copy without column i.
  Result<RecordBatch> remove_column(std::size_t i) const;
  // Sum of the byte sizes of the buffers the columns reference, each distinct
  // buffer counted once (as Arrow's in-memory size of a batch).
  std::int64_t total_buffer_size() const;
  // Same schema (including metadata) and equal columns.
  bool equals(const RecordBatch& other) const;

 private:
  RecordBatch(SchemaPtr schema, std::vector<Array> columns, std::int64_t num_rows)
      : schema_(std::move(schema)), columns_(std::move(columns)), num_rows_(num_rows) {}

  SchemaPtr schema_;
  std::vector<Array> columns_;
  std::int64_t num_rows_ = 0;
};

// A stream of batches of one schema, pulled one at a time so only the current
// batch needs to be in memory.
class RecordBatchReader {
 public:
  virtual ~RecordBatchReader() = default;
  // The schema every batch of the stream has.
  virtual const SchemaPtr& schema() const = 0;
  // The next batch, nullopt at the end of the stream, or an error (after which
  // the stream should not be read further).
  virtual Result<std::optional<RecordBatch>> next() = 0;
};

// Reads a stream to its end and returns all of its batches.
Result<std::vector<RecordBatch>> read_all(RecordBatchReader& reader);

// A reader over batches held in memory.
class VectorBatchReader final : public RecordBatchReader {
 public:
  VectorBatchReader(SchemaPtr schema, std::vector<RecordBatch> batches)
      : schema_(std::move(schema)), batches_(std::move(batches)) {}
  const SchemaPtr& schema() const override { return schema_; }
  Result<std::optional<RecordBatch>> next() override;

 private:
  SchemaPtr schema_;
  std::vector<RecordBatch> batches_;
  std::size_t next_ = 0;
};

}  // namespace corvane::arrow
