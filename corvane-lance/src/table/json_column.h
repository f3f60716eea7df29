// The Lance JSON column type: a LargeBinary field marked with the Arrow
// extension name "lance.json", whose cells hold the binary JSON form
// (format/jsonb.h) of JSON values. Pure functions; thread safe.
#pragma once

#include <string>
#include <string_view>

#include "corvane-arrow/src/type/field.h"

namespace corvane::lance {

inline constexpr std::string_view kLanceJsonExtension = "lance.json";

// A LargeBinary field whose extension name is "lance.json".
bool is_lance_json(const arrow::Field& field);
// A LargeBinary field marked as Lance JSON.
arrow::Field lance_json_field(std::string name, bool nullable = true);

}  // namespace corvane::lance
