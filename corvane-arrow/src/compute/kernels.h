// Selection kernels over arrays and batches: concatenate, take, filter.
//
// All functions are pure: they read their inputs and return new arrays (which
// may share buffers with the inputs when nothing needs copying). Nested types
// are handled recursively. Thread safety: safe to call concurrently.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "corvane-arrow/src/array/array.h"
#include "corvane-arrow/src/batch/record_batch.h"
#include "corvane-base/src/error.h"

namespace corvane::arrow {

// The arrays one after another. All must have the same type ("cannot
// concatenate arrays of different types: Int64 and Utf8"); fails when no array
// is given ("cannot concatenate zero arrays") or when the result outgrows
// 32-bit offsets.
Result<Array> concatenate(std::span<const Array> arrays);
// The batches' rows one after another under `schema`; every batch must have a
// schema whose fields equal `schema`'s ignoring metadata.
Result<RecordBatch> concatenate_batches(const SchemaPtr& schema,
                                        std::span<const RecordBatch> batches);

// Slot i of the result is values[indices[i]]. `indices` is any integer array;
// a null index gives a null slot. An index outside [0, values.length()) fails
// with "take index 7 is out of bounds for length 5".
Result<Array> take(const Array& values, const Array& indices);
// Same with plain indices; -1 gives a null slot.
Result<Array> take(const Array& values, std::span<const std::int64_t> indices);
// The rows at `indices` (no -1 here: every row of a batch exists).
Result<RecordBatch> take_batch(const RecordBatch& batch, std::span<const std::int64_t> indices);

// The slots of `values` whose mask slot is true (a null mask slot drops the
// row). The mask must be as long as the values.
Result<Array> filter(const Array& values, const BooleanArray& mask);
Result<RecordBatch> filter_batch(const RecordBatch& batch, const BooleanArray& mask);

}  // namespace corvane::arrow
