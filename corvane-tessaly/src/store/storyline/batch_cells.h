// Cell readers for Storyline table batches: one typed value from one cell of
// a named column, with the column named in every error.
//
// Text columns are Utf8 or Lance JSON (LargeBinary with extension name
// "lance.json", converted to compact JSON text). Integers are Int64,
// booleans Boolean, timestamps Timestamp(Nanosecond, UTC) or the older
// millisecond form. Errors:
//   "batch missing column '{}'"          (the column is not in the batch)
//   "null required column '{}'"          (a required reader met a null cell)
//   "expected Utf8 or Lance JSON column '{}'", "expected Int64 column '{}'",
//   "expected Boolean column '{}'", "expected Timestamp column '{}'"
// The "optional column" readers give absent when the column is missing.
// All functions are pure; `row` must be below the batch's row count. Thread
// safe on shared batches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "corvane-arrow/src/batch/record_batch.h"
#include "corvane-base/src/error.h"
#include "corvane-base/src/json/value.h"
#include "corvane-tessaly/src/formats/timestamp.h"

namespace corvane::tessaly {

// Text of a non-null cell.
Result<std::string> batch_required_text_cell(const arrow::RecordBatch& batch, std::string_view column, std::int64_t row);
// Text of a cell; absent for null.
Result<std::optional<std::string>> batch_optional_text_cell(const arrow::RecordBatch& batch, std::string_view column,
                                                            std::int64_t row);
// Same, but absent also when the batch has no such column.
Result<std::optional<std::string>> batch_optional_column_text_cell(const arrow::RecordBatch& batch,
                                                                   std::string_view column, std::int64_t row);

Result<std::int64_t> batch_required_i64_cell(const arrow::RecordBatch& batch, std::string_view column, std::int64_t row);
Result<std::optional<std::int64_t>> batch_optional_i64_cell(const arrow::RecordBatch& batch, std::string_view column,
                                                            std::int64_t row);
Result<bool> batch_required_bool_cell(const arrow::RecordBatch& batch, std::string_view column, std::int64_t row);
Result<std::optional<bool>> batch_optional_bool_cell(const arrow::RecordBatch& batch, std::string_view column,
                                                     std::int64_t row);
// A timestamp cell as a Timestamp (raw = its RFC 3339 text); absent for null.
// Millisecond values beyond the nanosecond range fail.
Result<std::optional<Timestamp>> batch_timestamp_cell(const arrow::RecordBatch& batch, std::string_view column,
                                                      std::int64_t row);

// JSON readers: the text cell parsed as one JSON value; a parse failure keeps
// the parser's error with "parse JSON column '{}'" as context.
Result<json::Value> batch_required_json_cell(const arrow::RecordBatch& batch, std::string_view column, std::int64_t row);
Result<std::optional<json::Value>> batch_optional_json_cell(const arrow::RecordBatch& batch, std::string_view column,
                                                            std::int64_t row);
Result<std::optional<json::Value>> batch_optional_column_json_cell(const arrow::RecordBatch& batch,
                                                                   std::string_view column, std::int64_t row);

// Record reader: an optional text cell (in an optional column when
// `column_optional`) parsed by `read` (text -> Result<T>, e.g. one of the
// Storyline record codecs); absent stays absent, a read failure gets
// "parse JSON column '{}'" as context.
template <class T, class Read>
Result<std::optional<T>> batch_optional_record_cell(const arrow::RecordBatch& batch, std::string_view column,
                                                    std::int64_t row, Read&& read, bool column_optional = false) {
  auto text = column_optional ? batch_optional_column_text_cell(batch, column, row)
                              : batch_optional_text_cell(batch, column, row);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<T>();
  Result<T> value = read(std::string_view(**text));
  if (!value) return std::unexpected(std::move(value.error()).context(fmt::format("parse JSON column '{}'", column)));
  return std::optional<T>(std::move(*value));
}

}  // namespace corvane::tessaly
