// Typed values of the shared-memory tables, their file encoding, and the
// column schema of a chunk-ring table. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace delvix {

// Type tags 1..9: fixed widths 1, 4, 8, 4, 8, 8, 4; 8 = text, 9 = bytes.
using ColumnType = std::uint32_t;
inline constexpr ColumnType kTagI64 = 3;
inline constexpr ColumnType kTagText = 8;
inline constexpr ColumnType kTagBytes = 9;
// The fixed width of a tag, 0 for text and bytes.
std::uint32_t encoded_width(ColumnType tag);

struct Value {
  ColumnType tag = kTagI64;
  std::uint64_t fixed = 0;  // tags 1..7, low bytes used
  std::string var;          // tags 8, 9

  static Value i64(std::int64_t v) { return Value{kTagI64, static_cast<std::uint64_t>(v), {}}; }
  static Value text(std::string s) { return Value{kTagText, 0, std::move(s)}; }
  std::size_t encoded_size() const;
  // Writes the encoding into `out` (at least encoded_size() bytes); returns
  // the number of bytes written.
  std::size_t encode(std::uint8_t* out) const;
  bool is_inline() const { return tag >= 1 && tag <= 7; }
};

struct Column {
  std::string name;
  ColumnType tag;
  std::uint32_t width;
};

class Schema {
 public:
  Schema& add_column(std::string name, ColumnType tag) {
    columns_.push_back(Column{std::move(name), tag, encoded_width(tag)});
    return *this;
  }
  const std::vector<Column>& columns() const { return columns_; }

 private:
  std::vector<Column> columns_;
};

}  // namespace delvix
