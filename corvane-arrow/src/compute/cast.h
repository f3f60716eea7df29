// Casts between data types, with Arrow's "safe" semantics: a value that does
// not fit the target fails the cast instead of wrapping or turning null.
//
// Supported:
//   any integer -> any integer   (range checked: "value 300 is out of range for UInt8")
//   integer <-> Float32/Float64  (float -> integer: the value must be integral
//                                 and in range: "value 1.5 cannot be cast to Int64 exactly")
//   Float32 <-> Float64
//   Utf8 <-> LargeUtf8, Binary <-> LargeBinary, Utf8/LargeUtf8 -> Binary/LargeBinary
//                                (value bytes shared, offsets rebuilt when the width
//                                changes: "offset overflow: ..." past 32 bits)
//   Binary/LargeBinary -> Utf8/LargeUtf8 (values must be UTF-8: "invalid UTF-8 in slot 3")
//   Null -> anything             (an array of nulls)
//   Timestamp -> Timestamp       (unit change; to a finer unit range checked,
//                                 to a coarser unit truncated toward negative
//                                 infinity; the time zone is replaced)
//   Timestamp <-> Int64, Date32 <-> Int32 (reinterpretation)
//   other types -> Utf8 / LargeUtf8 (the display text of each value, see
//                                 display.h; nulls stay null)
//   T -> T                       (returns the array unchanged)
// Anything else fails with "unsupported cast from X to Y" (ErrorKind::unsupported).
// Nulls stay null in every cast. Thread safety: pure.
#pragma once

#include "corvane-arrow/src/array/array.h"
#include "corvane-base/src/error.h"

namespace corvane::arrow {

// Whether cast() supports converting `from` into `to` (values may still fail).
bool can_cast(const DataType& from, const DataType& to);
Result<Array> cast(const Array& array, const DataType& to);

}  // namespace corvane::arrow
