// Lance JSON columns as the SQL engine reads them: the engine takes a
// LargeBinary "lance.json" cell as JSON text, while Lance tables and the
// Storyline batch builders hold JSONB there. Pure; thread safe.
#pragma once

#include "corvane-arrow/src/array/array.h"
#include "corvane-base/src/error.h"

namespace corvane::tessaly {

// A LargeBinary array of compact JSON texts from one of JSONB cells (nulls
// stay null); malformed cells fail naming the row.
Result<arrow::Array> lance_json_cells_as_text(const arrow::Array& jsonb);

}  // namespace corvane::tessaly
