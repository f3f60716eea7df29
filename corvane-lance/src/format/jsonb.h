// Lance JSON cells: the binary JSON ("JSONB") form Lance stores in
// `lance.json` columns, converted to and from JSON values and text.
//
// Containers: big-endian u32 header (0x80000000|n array, 0x40000000|n
// object, 0x20000000 scalar), then one u32 entry per element (objects: keys
// first, then values), then the payloads. Object keys are sorted bytewise.
// Pure functions; thread safe.
#pragma once

#include <string>
#include <string_view>

#include "corvane-base/src/error.h"
#include "corvane-base/src/json/value.h"

namespace corvane::lance {

// Encodes a JSON value as a JSONB cell.
std::string jsonb_from_value(const json::Value& value);
// Parses JSON text and encodes it; invalid JSON fails with invalid_request.
Result<std::string> jsonb_from_text(std::string_view text);
// Decodes a JSONB cell; malformed bytes fail with Detail::invalid_data.
Result<json::Value> jsonb_to_value(std::string_view cell);
// Decodes a JSONB cell into compact JSON text (keys sorted).
Result<std::string> jsonb_to_text(std::string_view cell);

}  // namespace corvane::lance
