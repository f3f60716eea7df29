/*
 * Converts a whole column between JSON text and Lance JSON cells, one function per direction. Each
 * checks the array's type first, giving invalid_request for a wrong one, and returns either the
 * full output array or an error, not a partial column.
 */
#include "corvane-lance/src/table/json_columns.h"

#include <fmt/format.h>

#include "corvane-arrow/src/builder/builder.h"
#include "corvane-lance/src/format/jsonb.h"
#include "corvane-lance/src/table/arrow_bridge.h"

namespace corvane::lance {

Result<arrow::Array> lance_json_from_text_array(const arrow::Array& text) {
  if (!arrow::is_string(text.type_id()))
    return std::unexpected(Error(ErrorKind::invalid_request, fmt::format("JSON text column has type {}", text.type().to_string())));
  CORVANE_ASSIGN_OR_RETURN(auto cells, column_from_array(text, true));
  return array_from_column(std::move(cells), arrow::large_binary());
}

Result<arrow::Array> text_array_from_lance_json(const arrow::Array& cells) {
  auto view = cells.as<arrow::AnyBinaryArray>();
  if (!view) return std::unexpected(Error(ErrorKind::invalid_request, fmt::format("Lance JSON column has type {}", cells.type().to_string())));
  arrow::StringBuilder out;
  for (std::int64_t i = 0; i < cells.length(); ++i) {
    // A null still appends an entry; skipping it would shift later rows up against the input.
    if (cells.is_null(i)) {
      out.append_null();
      continue;
    }
    auto text = jsonb_to_text(view->view(i));
    if (!text) return std::unexpected(std::move(text.error()).context(fmt::format("Lance JSON cell at row {}", i)));
    out.append(*text);
  }
  return out.finish();
}

}  // namespace corvane::lance
