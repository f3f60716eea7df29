// Column-wise evaluation of scan filters (not a public API).
//
// Covers the predicates scans meet most: comparisons, BETWEEN, IN, LIKE and
// IS [NOT] NULL of one column against literals, boolean columns, and AND,
// OR, NOT over them. Columns are resolved and literals typed once per batch,
// then each node runs as one loop over the column's values. The results are
// exactly the row-by-row evaluator's; anything whose result could differ
// (another expression kind, a comparison that could fail on some row) is
// declined so that the caller evaluates row by row. Pure; thread safe.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "corvane-arrow/src/batch/record_batch.h"

namespace corvane::sql {
struct Expr;
}

namespace corvane::lance::detail {

// One flag per row of `batch` (true where `expr` is true), or nullopt when
// `expr` needs the row-by-row evaluator. `unit_divisor` is the nanoseconds
// per unit that typed timestamp literals are read in.
std::optional<std::vector<bool>> evaluate_filter_columnwise(const sql::Expr& expr, const arrow::RecordBatch& batch,
                                                            std::int64_t unit_divisor);

// The rows of `batch` where `expr` is true, ascending; nullopt as above.
std::optional<std::vector<std::uint32_t>> select_filter_columnwise(const sql::Expr& expr, const arrow::RecordBatch& batch,
                                                                   std::int64_t unit_divisor);

}  // namespace corvane::lance::detail
