// JSON values of single cells.
//
// Cell -> JSON: Boolean -> true/false; integers -> numbers; floats -> numbers
// (NaN and infinities -> null); Utf8 -> string, except Arrow JSON fields
// ("arrow.json"), whose text is parsed and embedded; Binary -> string of the
// bytes when they are UTF-8, else lower-case hex; Date32 and Timestamp -> their
// display text; lists -> arrays; structs -> objects (null members left out);
// null -> null.
// JSON -> cell: the inverse, checked against the target type: numbers must be
// integers in range for integer types ("value 300 is out of range for UInt8");
// Timestamp accepts an integer (units since the epoch) or date-time text;
// Date32 accepts an integer or "YYYY-MM-DD"; Utf8 accepts strings, except for
// an Arrow JSON field, whose cell stores the compact JSON text of any value
// (a string value "x" is stored as "\"x\""); Binary accepts
// strings (their bytes); a mismatch fails with
// "expected <Type> value, found <description>" (e.g. `found string "x"`).
// Binary fields that carry an extension name ("ARROW:extension:name") hold
// an encoding this library does not know: both directions fail with
// ErrorKind::unsupported for them (the library that owns the extension
// converts those columns).
// Thread safety: pure.
#pragma once

#include <cstdint>

#include "corvane-arrow/src/array/array.h"
#include "corvane-arrow/src/builder/builder.h"
#include "corvane-arrow/src/type/field.h"
#include "corvane-base/src/error.h"
#include "corvane-base/src/json/value.h"

namespace corvane::arrow {

// The JSON value of slot i of `array`, whose field is `field` (for the
// extension markers; its type must be the array's).
Result<json::Value> cell_to_json(const Field& field, const Array& array, std::int64_t i);
// Appends the value to `builder`, whose type is `field.type`. JSON null
// appends a null slot (nullability is checked by the batch, not here).
Status append_json(const Field& field, ArrayBuilder& builder, const json::Value& value);

}  // namespace corvane::arrow
