// Single SQL values as SQLite sees them, and their conversion from Arrow
// cells. JSON-valued cells (lists, structs, and the results of JSON-producing
// functions) travel through SQLite as blobs that start with kJsonTag, so that
// their JSON nature survives sub-queries, views and sorting; they print as
// JSON in results. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "corvane-arrow/src/array/array.h"
#include "corvane-arrow/src/batch/record_batch.h"
#include "corvane-arrow/src/type/field.h"

namespace corvane::sql {

// Prefix of a blob that carries JSON text.
inline constexpr std::string_view kJsonTag{"\x00\x01json:", 7};

struct SqlValue {
  enum class Kind : std::uint8_t { null, integer, real, text, blob };
  Kind kind = Kind::null;
  std::int64_t integer = 0;
  double real = 0;
  std::string bytes;  // text or blob

  static SqlValue null_value() { return {}; }
  static SqlValue from_int(std::int64_t v) { return {Kind::integer, v, 0, {}}; }
  static SqlValue from_real(double v) { return {Kind::real, 0, v, {}}; }
  static SqlValue from_text(std::string v) { return {Kind::text, 0, 0, std::move(v)}; }
  static SqlValue from_blob(std::string v) { return {Kind::blob, 0, 0, std::move(v)}; }
  static SqlValue from_json(std::string_view json_text);
};

// Whether `bytes` (a blob) carries JSON, and its JSON text.
bool is_json_blob(std::string_view bytes);
std::string_view json_blob_text(std::string_view bytes);

// The extension name of LargeBinary columns whose cells a table provider
// hands over as JSON text (the columnar table store's JSON columns, converted
// from their binary form before they reach the engine).
inline constexpr std::string_view kBinaryJsonTextExtension = "lance.json";
// Whether `field` is such a column.
bool is_binary_json_text(const arrow::Field& field);

// The SQL value of slot `row` of `array` (whose field is `field`): booleans
// as 0/1, integers (UInt64 beyond the signed range as real), floats, text,
// binary as blob (binary JSON-text cells as their text), Date32
// and timestamps as ISO text, lists and structs as JSON blobs, null as null.
SqlValue cell_value(const arrow::Field& field, const arrow::Array& array, std::int64_t row);

// Appends the JSON form of slot `row`: booleans true/false, numbers (NaN and
// infinities as null), text as strings (Arrow JSON text embedded), lists as
// arrays, structs as objects (null members left out), null as null.
void append_cell_json(std::string& out, const arrow::Field& field, const arrow::Array& array, std::int64_t row);

// Appends `batch` as JSON lines: one object per row, keys in column order,
// null cells left out, a line feed after every row.
void append_json_lines(const arrow::RecordBatch& batch, std::string& out);

// The declared SQLite column type we use for an Arrow field: BOOLEAN,
// BIGINT, DOUBLE, TEXT, BLOB, DATE, TIMESTAMP or JSON.
std::string_view declared_type_for(const arrow::Field& field);

// SQLite's ordering of values: NULL < numbers < text < blob; numbers by value,
// text and blobs by bytes. Returns <0, 0, >0.
int compare_sql_values(const SqlValue& a, const SqlValue& b);

// Case-sensitive SQL LIKE with % and _ over UTF-8 characters; `escape` 0 for none.
bool sql_like_match(std::string_view text, std::string_view pattern, char32_t escape = 0);

}  // namespace corvane::sql
