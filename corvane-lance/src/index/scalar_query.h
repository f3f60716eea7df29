// Values and predicates of the scalar (btree and bitmap) indexes.
//
// Keys of one column are all integers (signed and unsigned integers up to 32
// bits, Int64, Timestamp, Boolean as 0/1) or all byte strings (Utf8,
// LargeUtf8), ordered as the scan filter orders them. Pure values and
// functions; thread safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvane-arrow/src/type/data_type.h"
#include "corvane-lance/src/format/column_data.h"

namespace corvane::lance {

using ScalarKey = std::variant<std::int64_t, std::string>;

// Whether btree and bitmap indexes can index a column of `type`.
bool scalar_index_supports(const arrow::DataType& type);

// The key of row `row` of `column` (decoded values of `type`); nullopt for
// a null row.
std::optional<ScalarKey> scalar_key_at(const ColumnData& column, const arrow::DataType& type, std::uint64_t row);
// Three-way comparison of two non-null rows of `column`.
int scalar_compare_rows(const ColumnData& column, const arrow::DataType& type, std::uint64_t a, std::uint64_t b);

// Three-way comparison of `key` with the non-null row `row` of `column`, in
// the order of ScalarKey (every integer key sorts before every text key).
// Builds no key.
int scalar_compare_key_row(const ScalarKey& key, const ColumnData& column, const arrow::DataType& type,
                           std::uint64_t row);

// What a filter conjunct asks of one column.
struct ScalarQuery {
  enum class Kind : std::uint8_t { values, range, is_null, is_not_null };
  Kind kind = Kind::values;
  std::vector<ScalarKey> values{};  // Kind::values: the accepted keys, ascending, unique
  std::optional<ScalarKey> lower{};  // Kind::range: open side when nullopt
  bool lower_inclusive = true;
  std::optional<ScalarKey> upper{};
  bool upper_inclusive = true;

  // Whether a row with `key` (nullopt = null) satisfies the query.
  bool matches(const std::optional<ScalarKey>& key) const;
  // Whether some key in [min, max] (both non-null) may satisfy it.
  bool may_match_range(const ScalarKey& min, const ScalarKey& max) const;
  // matches() and may_match_range() on rows of decoded columns (`bounds`
  // min and max at row `row` of `mins` and `maxs`), building no key.
  bool matches_row(const ColumnData& column, const arrow::DataType& type, std::uint64_t row) const;
  bool may_match_rows(const ColumnData& mins, const ColumnData& maxs, const arrow::DataType& type,
                      std::uint64_t row) const;
};

// A query bound to the column it constrains.
struct ColumnQuery {
  std::string column;
  ScalarQuery query;
};

}  // namespace corvane::lance
