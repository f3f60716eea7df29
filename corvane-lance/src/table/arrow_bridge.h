// Conversion between the columnar model (corvane-arrow) and the Lance
// schema and file codec: Arrow fields <-> Lance fields (logical type
// strings), arrays <-> ColumnData. Pure functions; thread safe.
#pragma once

#include <optional>
#include <vector>

#include "corvane-arrow/src/array/array.h"
#include "corvane-arrow/src/type/schema.h"
#include "corvane-base/src/error.h"
#include "corvane-lance/src/format/column_data.h"
#include "corvane-lance/src/format/lance_file.h"
#include "corvane-lance/src/format/manifest.h"

namespace corvane::lance {

// Blob columns marked with the "lance.blob.v2" extension (LargeBinary) are
// stored as blob columns of the 2.0 layout: the extension name moves to
// kStoredExtensionKey and "lance-encoding:blob" = "true" is added; reading
// the schema back restores the field exactly as it was given.
inline constexpr std::string_view kBlobV2Extension = "lance.blob.v2";
inline constexpr std::string_view kStoredExtensionKey = "corvane-lance:extension-name";
bool is_blob_v2_field(const arrow::Field& field);
// Whether a column of `field` is stored out of line (blob v1 or v2 marker).
bool is_stored_blob(const arrow::Field& field);

// The stored field for an input field. An `arrow.json` text field becomes a
// `lance.json` LargeBinary field. Nested types fail with unsupported.
Result<LanceField> lance_field_from_arrow(const arrow::Field& field, std::int32_t id);
// Lance fields (top level, ids assigned from 0 in order) for an input schema.
Result<std::vector<LanceField>> lance_fields_from_schema(const arrow::Schema& schema);
// The Arrow field a stored field reads back as.
Result<arrow::Field> arrow_field_from_lance(const LanceField& field);
// The Arrow schema of stored top-level fields plus schema metadata.
Result<arrow::Schema> arrow_schema_from_lance(const std::vector<LanceField>& fields,
                                              const std::vector<std::pair<std::string, std::string>>& metadata);
// The type the stored form of `field` has (arrow.json text -> LargeBinary).
arrow::Field stored_arrow_field(const arrow::Field& field);

// How a column of `type` decodes.
Result<DecodeTarget> decode_target_for(const arrow::DataType& type);
// The physical values of `array`. When `to_jsonb` is set the array holds
// JSON text that is converted to Lance JSON cells.
Result<ColumnData> column_from_array(const arrow::Array& array, bool to_jsonb = false);
// The physical values of `array` (no JSON conversion), sharing Arrow's
// buffer where it holds them as a column does (fixed-width values; variable
// values stored back to back): `values` is then set, keeps the array's
// buffers alive, and `data.values` is empty. Otherwise `values` is unset and
// `data` holds a copy, as column_from_array gives.
struct BorrowedColumn {
  ColumnData data;
  std::optional<SharedBytes> values;
};
Result<BorrowedColumn> borrow_column_from_array(const arrow::Array& array);
// An array of `type` over decoded values.
Result<arrow::Array> array_from_column(ColumnData column, const arrow::DataType& type);

}  // namespace corvane::lance
