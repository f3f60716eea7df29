/*
 * Reads single rows of decoded columns as integers or byte strings and evaluates column predicates
 * on them. Each test has two forms: matches and may_match_range take keys already built, while
 * matches_row and may_match_rows compare keys with rows in place through scalar_compare_key_row.
 * The may_match forms see only the bounds of a block of rows, so a true answer still needs the
 * rows themselves tested. Both forms search the query's values by halving and so depend on their
 * ascending order.
 */
#include "corvane-lance/src/index/scalar_query.h"

#include <algorithm>
#include <cstring>

namespace corvane::lance {

namespace {

bool scalar_is_text(arrow::TypeId id) { return id == arrow::TypeId::utf8 || id == arrow::TypeId::large_utf8; }

// Copies the bytes out because the buffer is a string and need not be aligned for T. Widening
// keeps the value: an int8 of -1 stays -1, a uint32 of 4294967295 stays positive.
template <typename T>
std::int64_t scalar_load(const std::string& values, std::uint64_t row) {
  T v;
  std::memcpy(&v, values.data() + row * sizeof(T), sizeof(T));
  return static_cast<std::int64_t>(v);
}

std::int64_t scalar_int_at(const ColumnData& c, arrow::TypeId id, std::uint64_t row) {
  using arrow::TypeId;
  switch (id) {
    // Booleans are packed eight to a byte, lowest bit first: row 10 is bit 2 of byte 1.
    case TypeId::boolean: return (static_cast<unsigned char>(c.values[row >> 3]) >> (row & 7)) & 1;
    case TypeId::int8: return scalar_load<std::int8_t>(c.values, row);
    case TypeId::int16: return scalar_load<std::int16_t>(c.values, row);
    case TypeId::int32: return scalar_load<std::int32_t>(c.values, row);
    case TypeId::uint8: return scalar_load<std::uint8_t>(c.values, row);
    case TypeId::uint16: return scalar_load<std::uint16_t>(c.values, row);
    case TypeId::uint32: return scalar_load<std::uint32_t>(c.values, row);
    // Int64 and timestamps land here. So would an unsupported type, read as eight bytes whatever
    // its width, so callers check scalar_index_supports first.
    default: return scalar_load<std::int64_t>(c.values, row);
  }
}

// The view borrows the column's bytes and is valid only while they stay unchanged.
std::string_view scalar_text_at(const ColumnData& c, std::uint64_t row) {
  return std::string_view(c.values).substr(c.offsets[row], c.offsets[row + 1] - c.offsets[row]);
}

int scalar_cmp(const ScalarKey& a, const ScalarKey& b) { return a < b ? -1 : (b < a ? 1 : 0); }

}  // namespace

bool scalar_index_supports(const arrow::DataType& type) {
  using arrow::TypeId;
  // uint64 is refused: values past the int64 maximum would turn into negative keys and sort before
  // the small ones.
  switch (type.id) {
    case TypeId::boolean:
    case TypeId::int8:
    case TypeId::int16:
    case TypeId::int32:
    case TypeId::int64:
    case TypeId::uint8:
    case TypeId::uint16:
    case TypeId::uint32:
    case TypeId::timestamp:
    case TypeId::utf8:
    case TypeId::large_utf8: return true;
    default: return false;
  }
}

std::optional<ScalarKey> scalar_key_at(const ColumnData& column, const arrow::DataType& type, std::uint64_t row) {
  if (!column.is_valid(row)) return std::nullopt;
  if (scalar_is_text(type.id)) return ScalarKey{std::string(scalar_text_at(column, row))};
  return ScalarKey{scalar_int_at(column, type.id, row)};
}

int scalar_compare_rows(const ColumnData& column, const arrow::DataType& type, std::uint64_t a, std::uint64_t b) {
  if (scalar_is_text(type.id)) {
    int c = scalar_text_at(column, a).compare(scalar_text_at(column, b));
    return (c > 0) - (c < 0);
  }
  std::int64_t x = scalar_int_at(column, type.id, a), y = scalar_int_at(column, type.id, b);
  // Compares instead of subtracting, as the difference of two distant int64 values can overflow.
  return (x > y) - (x < y);
}

int scalar_compare_key_row(const ScalarKey& key, const ColumnData& column, const arrow::DataType& type,
                           std::uint64_t row) {
  if (scalar_is_text(type.id)) {
    const auto* text = std::get_if<std::string>(&key);
    if (!text) return -1;  // an integer key sorts first
    const int c = std::string_view(*text).compare(scalar_text_at(column, row));
    return (c > 0) - (c < 0);
  }
  const auto* value = std::get_if<std::int64_t>(&key);
  // A text key sorts after every integer row, as the variant compares the held alternative first.
  if (!value) return 1;
  const std::int64_t v = scalar_int_at(column, type.id, row);
  return (*value > v) - (*value < v);
}

bool ScalarQuery::matches_row(const ColumnData& column, const arrow::DataType& type, std::uint64_t row) const {
  const bool valid = column.is_valid(row);
  switch (kind) {
    case Kind::is_null: return !valid;
    case Kind::is_not_null: return valid;
    case Kind::values: {
      if (!valid) return false;
      // values ascending: the first one not below the row's key decides.
      auto it = std::partition_point(values.begin(), values.end(), [&](const ScalarKey& k) {
        return scalar_compare_key_row(k, column, type, row) < 0;
      });
      return it != values.end() && scalar_compare_key_row(*it, column, type, row) == 0;
    }
    case Kind::range:
      if (!valid) return false;
      if (lower) {
        // The helper compares the bound with the row; the minus turns that into row against bound.
        // With lower 10 and row 7 it gives 1, so c is -1 and the row is below.
        const int c = -scalar_compare_key_row(*lower, column, type, row);
        if (c < 0 || (c == 0 && !lower_inclusive)) return false;
      }
      if (upper) {
        const int c = -scalar_compare_key_row(*upper, column, type, row);
        if (c > 0 || (c == 0 && !upper_inclusive)) return false;
      }
      return true;
  }
  return false;
}

bool ScalarQuery::may_match_rows(const ColumnData& mins, const ColumnData& maxs, const arrow::DataType& type,
                                 std::uint64_t row) const {
  switch (kind) {
    // The bounds speak for non-null keys only; whether the block has nulls is for the caller to
    // check.
    case Kind::is_null: return false;
    case Kind::is_not_null: return true;
    case Kind::values: {
      // One candidate is enough: if the first value not below min exceeds max, so do all later
      // ones. Values 3 and 20 against a block from 5 to 10 pick 20, and the block is ruled out.
      auto it = std::partition_point(values.begin(), values.end(), [&](const ScalarKey& k) {
        return scalar_compare_key_row(k, mins, type, row) < 0;
      });
      return it != values.end() && scalar_compare_key_row(*it, maxs, type, row) <= 0;
    }
    case Kind::range:
      if (lower) {
        // The lower bound is held against the block's max and the upper against its min. A block
        // from 5 to 10 fails an exclusive lower bound of 10.
        const int c = -scalar_compare_key_row(*lower, maxs, type, row);
        if (c < 0 || (c == 0 && !lower_inclusive)) return false;
      }
      if (upper) {
        const int c = -scalar_compare_key_row(*upper, mins, type, row);
        if (c > 0 || (c == 0 && !upper_inclusive)) return false;
      }
      return true;
  }
  return false;
}

bool ScalarQuery::matches(const std::optional<ScalarKey>& key) const {
  switch (kind) {
    case Kind::is_null: return !key;
    case Kind::is_not_null: return key.has_value();
    case Kind::values: return key && std::binary_search(values.begin(), values.end(), *key);
    case Kind::range:
      if (!key) return false;
      if (lower) {
        int c = scalar_cmp(*key, *lower);
        if (c < 0 || (c == 0 && !lower_inclusive)) return false;
      }
      if (upper) {
        int c = scalar_cmp(*key, *upper);
        if (c > 0 || (c == 0 && !upper_inclusive)) return false;
      }
      return true;
  }
  return false;
}

bool ScalarQuery::may_match_range(const ScalarKey& min, const ScalarKey& max) const {
  switch (kind) {
    case Kind::is_null: return false;
    case Kind::is_not_null: return true;
    case Kind::values: {
      auto it = std::lower_bound(values.begin(), values.end(), min);
      return it != values.end() && scalar_cmp(*it, max) <= 0;
    }
    case Kind::range:
      if (lower) {
        int c = scalar_cmp(max, *lower);
        if (c < 0 || (c == 0 && !lower_inclusive)) return false;
      }
      if (upper) {
        int c = scalar_cmp(min, *upper);
        if (c > 0 || (c == 0 && !upper_inclusive)) return false;
      }
      return true;
  }
  return false;
}

}  // namespace corvane::lance
