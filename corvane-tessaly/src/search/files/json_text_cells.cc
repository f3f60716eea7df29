/*
 * Converts a column in one pass that appends one output entry per input cell, so row positions
 * stay the same.
 */
#include "corvane-tessaly/src/search/files/json_text_cells.h"

#include <fmt/format.h>

#include "corvane-arrow/src/builder/builder.h"
#include "corvane-lance/src/format/jsonb.h"

namespace corvane::tessaly {

Result<arrow::Array> lance_json_cells_as_text(const arrow::Array& jsonb) {
  const arrow::LargeBinaryArray cells(jsonb.data_ptr());
  arrow::LargeBinaryBuilder out;
  out.reserve(cells.length());
  for (std::int64_t i = 0; i < cells.length(); ++i) {
    if (cells.is_null(i)) {
      out.append_null();
      continue;
    }
    auto text = lance::jsonb_to_text(cells.view(i));
    // The first cell that fails to decode ends the conversion, and the text already built is
    // dropped.
    if (!text) return fail(std::move(text.error()).context(fmt::format("decode Lance JSON cell of row {}", i)));
    out.append(*text);
  }
  return out.finish();
}

}  // namespace corvane::tessaly
