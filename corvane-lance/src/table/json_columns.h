// Whole-column conversions between JSON text and Lance JSON cells, for
// callers that build or read `lance.json` columns. Pure; thread safe.
#pragma once

#include "corvane-arrow/src/array/array.h"
#include "corvane-base/src/error.h"

namespace corvane::lance {

// A LargeBinary array of Lance JSON cells from a Utf8/LargeUtf8 array of JSON
// texts (nulls stay null). Invalid JSON fails with invalid_request naming the row.
Result<arrow::Array> lance_json_from_text_array(const arrow::Array& text);
// A Utf8 array of compact JSON texts (object keys sorted) from a LargeBinary
// array of Lance JSON cells (nulls stay null). Malformed cells fail with
// Detail::invalid_data naming the row.
Result<arrow::Array> text_array_from_lance_json(const arrow::Array& cells);

}  // namespace corvane::lance
