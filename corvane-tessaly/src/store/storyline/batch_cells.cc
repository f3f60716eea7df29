/*
 * Reads single cells of an Arrow record batch by column name and row, turning type mismatches and
 * unwanted nulls into errors that name the column. A read first resolves the column, then checks
 * the array's type, then looks at the null flag and only then takes the value. The required
 * readers wrap the optional ones, and the JSON readers parse what the text readers return. `row`
 * is passed straight to the array, so the caller must keep it within the batch.
 */
#include "corvane-tessaly/src/store/storyline/batch_cells.h"

#include "corvane-arrow/src/array/array.h"
#include "corvane-base/src/json/parse.h"
#include "corvane-lance/src/format/jsonb.h"
#include "corvane-lance/src/table/json_column.h"

namespace corvane::tessaly {
namespace batch_cells_detail {

Error batch_cell_error(std::string message) { return Error(Detail::invalid_data, std::move(message)); }

// Both pointers borrow from the batch, which must outlive them. The field is kept beside the array
// because the extension name is read from the field.
struct ColumnRef {
  const arrow::Field* field = nullptr;
  const arrow::Array* array = nullptr;
};

// nullopt means the schema has no such column; require_column turns that into an error, the
// optional-column readers into an absent value.
std::optional<ColumnRef> find_column(const arrow::RecordBatch& batch, std::string_view column) {
  auto index = batch.schema()->field_index(column);
  if (!index) return std::nullopt;
  return ColumnRef{&batch.schema()->fields[*index], &batch.column(*index)};
}

Result<ColumnRef> require_column(const arrow::RecordBatch& batch, std::string_view column) {
  auto found = find_column(batch, column);
  if (!found) return std::unexpected(batch_cell_error(fmt::format("batch missing column '{}'", column)));
  return *found;
}

// Text of a cell of a present column; nullopt for null.
Result<std::optional<std::string>> text_of(const ColumnRef& ref, std::string_view column, std::int64_t row) {
  // A Utf8 array is accepted whatever extension its field names, because this test comes first.
  if (auto utf8 = ref.array->as<arrow::StringArray>()) {
    if (utf8->is_null(row)) return std::optional<std::string>();
    return std::optional<std::string>(std::string(utf8->view(row)));
  }
  // A binary column is read only when its field carries the Lance JSON extension; without it
  // nothing says that the bytes are JSONB, and the read fails below.
  if (ref.field->extension_name() == lance::kLanceJsonExtension) {
    if (auto cells = ref.array->as<arrow::LargeBinaryArray>()) {
      if (cells->is_null(row)) return std::optional<std::string>();
      auto text = lance::jsonb_to_text(cells->view(row));
      if (!text) return std::unexpected(std::move(text.error()).context(fmt::format("column '{}'", column)));
      return std::optional<std::string>(std::move(*text));
    }
  }
  return std::unexpected(batch_cell_error(fmt::format("expected Utf8 or Lance JSON column '{}'", column)));
}

Result<json::Value> parse_cell_json(const std::string& text, std::string_view column) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()).context(fmt::format("parse JSON column '{}'", column)));
  return std::move(*value);
}

// Takes the text reader's whole result so that its three outcomes are handled in one place: an
// error stays an error, a null or absent cell becomes nullopt, and text is parsed.
Result<std::optional<json::Value>> parse_optional_cell_json(Result<std::optional<std::string>> text,
                                                            std::string_view column) {
  if (!text) return std::unexpected(std::move(text.error()));
  // Only missing text gives nullopt; a cell holding the text "null" is parsed and gives a present
  // JSON null.
  if (!*text) return std::optional<json::Value>();
  auto value = parse_cell_json(**text, column);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<json::Value>(std::move(*value));
}

Error null_required(std::string_view column) {
  return batch_cell_error(fmt::format("null required column '{}'", column));
}

}  // namespace batch_cells_detail


Result<std::optional<std::string>> batch_optional_text_cell(const arrow::RecordBatch& batch, std::string_view column,
                                                            std::int64_t row) {
  CORVANE_ASSIGN_OR_RETURN(auto ref, batch_cells_detail::require_column(batch, column));
  return batch_cells_detail::text_of(ref, column, row);
}

Result<std::string> batch_required_text_cell(const arrow::RecordBatch& batch, std::string_view column,
                                             std::int64_t row) {
  CORVANE_ASSIGN_OR_RETURN(auto text, batch_optional_text_cell(batch, column, row));
  if (!text) return std::unexpected(batch_cells_detail::null_required(column));
  return std::move(*text);
}

// Unlike batch_optional_text_cell, a missing column gives nullopt too, so the caller cannot tell
// it from a null cell. A column of the wrong type still fails.
Result<std::optional<std::string>> batch_optional_column_text_cell(const arrow::RecordBatch& batch,
                                                                   std::string_view column, std::int64_t row) {
  auto ref = batch_cells_detail::find_column(batch, column);
  if (!ref) return std::optional<std::string>();
  return batch_cells_detail::text_of(*ref, column, row);
}

Result<std::optional<std::int64_t>> batch_optional_i64_cell(const arrow::RecordBatch& batch, std::string_view column,
                                                            std::int64_t row) {
  CORVANE_ASSIGN_OR_RETURN(auto ref, batch_cells_detail::require_column(batch, column));
  // No widening takes place: an Int32 column, say, is an error.
  auto ints = ref.array->as<arrow::Int64Array>();
  if (!ints) return std::unexpected(batch_cells_detail::batch_cell_error(fmt::format("expected Int64 column '{}'", column)));
  if (ints->is_null(row)) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(ints->value(row));
}

Result<std::int64_t> batch_required_i64_cell(const arrow::RecordBatch& batch, std::string_view column,
                                             std::int64_t row) {
  CORVANE_ASSIGN_OR_RETURN(auto value, batch_optional_i64_cell(batch, column, row));
  if (!value) return std::unexpected(batch_cells_detail::null_required(column));
  return *value;
}

Result<std::optional<bool>> batch_optional_bool_cell(const arrow::RecordBatch& batch, std::string_view column,
                                                     std::int64_t row) {
  CORVANE_ASSIGN_OR_RETURN(auto ref, batch_cells_detail::require_column(batch, column));
  auto bools = ref.array->as<arrow::BooleanArray>();
  if (!bools) return std::unexpected(batch_cells_detail::batch_cell_error(fmt::format("expected Boolean column '{}'", column)));
  if (bools->is_null(row)) return std::optional<bool>();
  return std::optional<bool>(bools->value(row));
}

Result<bool> batch_required_bool_cell(const arrow::RecordBatch& batch, std::string_view column, std::int64_t row) {
  CORVANE_ASSIGN_OR_RETURN(auto value, batch_optional_bool_cell(batch, column, row));
  if (!value) return std::unexpected(batch_cells_detail::null_required(column));
  return *value;
}

// Accepts two column forms, nanoseconds in UTC and milliseconds, and returns both as a Timestamp
// built from Unix nanoseconds.
Result<std::optional<Timestamp>> batch_timestamp_cell(const arrow::RecordBatch& batch, std::string_view column,
                                                      std::int64_t row) {
  CORVANE_ASSIGN_OR_RETURN(auto ref, batch_cells_detail::require_column(batch, column));
  auto stamps = ref.array->as<arrow::TimestampArray>();
  const auto& type = ref.array->type();
  // The zone is compared as text, so a nanosecond column labelled "+00:00" is refused; the
  // millisecond form below has no zone test.
  bool nanos_utc = stamps && type.unit == arrow::TimeUnit::nanosecond && type.timezone == "UTC";
  bool millis = stamps && type.unit == arrow::TimeUnit::millisecond;
  if (!nanos_utc && !millis)
    return std::unexpected(batch_cells_detail::batch_cell_error(fmt::format("expected Timestamp column '{}'", column)));
  // Null is handled before the value is read, since the slot under a null holds no meaningful
  // number.
  if (stamps->is_null(row)) return std::optional<Timestamp>();
  std::int64_t value = stamps->value(row);
  if (millis) {
    std::int64_t nanos = 0;
    // 1,500 ms becomes 1,500,000,000 ns. The largest input that fits is 9,223,372,036,854 ms; one
    // more would overflow a signed 64-bit integer, so it is reported instead of wrapping.
    if (__builtin_mul_overflow(value, std::int64_t{1'000'000}, &nanos))
      return std::unexpected(batch_cells_detail::batch_cell_error(fmt::format("timestamp is outside nanosecond range in column '{}'", column)));
    value = nanos;
  }
  return std::optional<Timestamp>(timestamp_from_unix_nanos(value));
}

Result<json::Value> batch_required_json_cell(const arrow::RecordBatch& batch, std::string_view column,
                                             std::int64_t row) {
  CORVANE_ASSIGN_OR_RETURN(auto text, batch_required_text_cell(batch, column, row));
  return batch_cells_detail::parse_cell_json(text, column);
}

Result<std::optional<json::Value>> batch_optional_json_cell(const arrow::RecordBatch& batch, std::string_view column,
                                                            std::int64_t row) {
  return batch_cells_detail::parse_optional_cell_json(batch_optional_text_cell(batch, column, row), column);
}

// A missing column and a null cell both give nullopt, but text that is not valid JSON is still an
// error.
Result<std::optional<json::Value>> batch_optional_column_json_cell(const arrow::RecordBatch& batch,
                                                                   std::string_view column, std::int64_t row) {
  return batch_cells_detail::parse_optional_cell_json(batch_optional_column_text_cell(batch, column, row), column);
}

}  // namespace corvane::tessaly
