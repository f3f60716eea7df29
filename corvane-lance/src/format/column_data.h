// The physical form of one column's values as the Lance file codec sees
// them, close to Arrow's buffers so conversion to and from arrays is a copy.
//
// Plain value; not shared between threads while being modified.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::lance {

enum class PhysicalKind : std::uint8_t {
  boolean,   // values: LSB bitmap, one bit per row
  fixed,     // values: little-endian, byte_width bytes per row
  variable,  // values: concatenated bytes; offsets: rows + 1 entries
};

struct ColumnData {
  PhysicalKind kind = PhysicalKind::fixed;
  std::uint32_t byte_width = 0;  // fixed only
  std::uint64_t length = 0;
  // LSB validity bitmap (1 = valid); empty means every row is valid.
  std::vector<std::uint8_t> validity{};
  std::string values{};
  std::vector<std::uint64_t> offsets{};

  bool is_valid(std::uint64_t row) const {
    return validity.empty() || ((validity[row >> 3] >> (row & 7)) & 1) != 0;
  }
  std::uint64_t null_count() const;
  // Rows [offset, offset + count) as a new column.
  ColumnData slice(std::uint64_t offset, std::uint64_t count) const;
  // Rows at `rows` (in that order) as a new column.
  ColumnData take(const std::vector<std::uint64_t>& rows) const;
  // Appends every row of `other` (same kind and width).
  void append(const ColumnData& other);
  // An empty column of the same kind and width.
  ColumnData empty_like() const;
};

// Bytes that someone else owns (an Arrow buffer, a string given up by its
// holder), kept alive and unchanged for as long as `owner` is held: lets a
// column's values travel without being copied.
struct SharedBytes {
  std::shared_ptr<const void> owner{};
  std::string_view bytes{};
};

inline bool bitmap_get(const std::vector<std::uint8_t>& bits, std::uint64_t i) {
  return ((bits[i >> 3] >> (i & 7)) & 1) != 0;
}
inline void bitmap_set(std::vector<std::uint8_t>& bits, std::uint64_t i, bool v) {
  if (v) bits[i >> 3] |= static_cast<std::uint8_t>(1u << (i & 7));
  else bits[i >> 3] &= static_cast<std::uint8_t>(~(1u << (i & 7)));
}

}  // namespace corvane::lance
