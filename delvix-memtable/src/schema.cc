/*
 * Encodes values for the table files: fixed-width tags as little-endian bytes, other tags as a
 * 4-byte length followed by the data.
 */
#include "delvix-memtable/src/schema.h"

#include <cstring>

namespace delvix {

std::uint32_t encoded_width(ColumnType tag) {
  switch (tag) {
    case 1: return 1;
    case 2: case 4: case 7: return 4;
    case 3: case 5: case 6: return 8;
    default: return 0;
  }
}

std::size_t Value::encoded_size() const { return is_inline() ? encoded_width(tag) : 4 + var.size(); }

std::size_t Value::encode(std::uint8_t* out) const {
  if (is_inline()) {
    std::uint32_t w = encoded_width(tag);
    // Shifting writes the low byte first on any host, so 1 as a 64-bit value becomes 01 and seven
    // zero bytes.
    for (std::uint32_t i = 0; i < w; ++i) out[i] = static_cast<std::uint8_t>(fixed >> (8 * i));
    return w;
  }
  std::uint32_t n = static_cast<std::uint32_t>(var.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * i));
  std::memcpy(out + 4, var.data(), var.size());
  return 4 + var.size();
}

}  // namespace delvix
