// The first rows of a set in the order of a column, told by the column's
// btree index instead of by reading the column for every row of the set.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-lance/src/index/row_bitmap.h"
#include "corvane-lance/src/index/scalar_segment.h"
#include "corvane-lance/src/table/dataset.h"

namespace corvane::lance {

// The rows of `rows` (ascending live row addresses of `table`) that come
// first when ordered by `column` (nulls first, then ascending as the scan
// filter compares values), ascending by address: at least every row of
// `rows` whose value sorts before or equal to that of the `count`-th row in
// that order; with an index of several segments, also rows that come first
// within their own segment or among the rows no segment covers yet.
// Answered from the column's btree index, reading at most `max_index_rows`
// rows of each segment; the rows of fragments no segment covers are ordered
// by their values, read for them. nullopt when the column has no btree
// index, when more than `max_index_rows` rows are not covered or the column
// is not of text while some are, or when that many index rows are not
// enough: the caller then reads the column itself. Blocking; `table` is only read.
Result<std::optional<std::vector<std::uint64_t>>> first_rows_by_index(const Dataset& table, std::string_view column,
                                                                      std::span<const std::uint64_t> rows,
                                                                      std::uint64_t count,
                                                                      std::uint64_t max_index_rows);
// The same for the rows of `rows` (live row addresses of `table`).
Result<std::optional<std::vector<std::uint64_t>>> first_rows_by_index(const Dataset& table, std::string_view column,
                                                                      const RowBitmap& rows, std::uint64_t count,
                                                                      std::uint64_t max_index_rows);

// The same for the rows for which `is_member` answers true (only live rows
// of `table` may be), asked once per index row read. Also nullopt when a
// fragment of `table` is not covered by the index, or when `is_member`
// answers nullopt for a row it is asked about (the caller knows which).
Result<std::optional<std::vector<std::uint64_t>>> first_rows_by_index(const Dataset& table, std::string_view column,
                                                                      const RowMembership& is_member,
                                                                      std::uint64_t count,
                                                                      std::uint64_t max_index_rows);

}  // namespace corvane::lance
