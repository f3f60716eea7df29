// Bit helpers for Arrow bitmaps (validity and boolean values): bit i lives in
// byte i / 8 at bit position i % 8 (least significant bit first). A set bit
// means valid / true. All functions are pure.
#pragma once

#include <cstdint>
#include <vector>

namespace corvane::arrow::bits {

inline bool get(const std::uint8_t* bitmap, std::int64_t i) {
  return (bitmap[i >> 3] >> (i & 7)) & 1;
}
inline void set(std::uint8_t* bitmap, std::int64_t i) {
  bitmap[i >> 3] |= static_cast<std::uint8_t>(1u << (i & 7));
}
inline void clear(std::uint8_t* bitmap, std::int64_t i) {
  bitmap[i >> 3] &= static_cast<std::uint8_t>(~(1u << (i & 7)));
}
inline void set_to(std::uint8_t* bitmap, std::int64_t i, bool v) {
  if (v) {
    set(bitmap, i);
  } else {
    clear(bitmap, i);
  }
}
// Bytes needed for `n` bits.
inline std::int64_t bytes_for(std::int64_t n) { return (n + 7) / 8; }

// Number of set bits in [offset, offset + length).
std::int64_t count_set(const std::uint8_t* bitmap, std::int64_t offset, std::int64_t length);
// Copies `length` bits from src[src_offset..] to dst[dst_offset..]; dst must be
// large enough. Bits of dst outside the range are kept.
void copy(const std::uint8_t* src, std::int64_t src_offset, std::uint8_t* dst,
          std::int64_t dst_offset, std::int64_t length);
// Sets bits [offset, offset + length) of dst to `value`.
void fill(std::uint8_t* dst, std::int64_t offset, std::int64_t length, bool value);
// Whether bits [a_off, a_off+length) of a equal bits [b_off, b_off+length) of b.
bool equal(const std::uint8_t* a, std::int64_t a_offset, const std::uint8_t* b,
           std::int64_t b_offset, std::int64_t length);

// A growable bitmap used by builders.
class BitmapBuilder {
 public:
  void append(bool v) {
    if ((length_ & 7) == 0) bytes_.push_back(0);
    if (v) set(bytes_.data(), length_);
    ++length_;
  }
  void append_n(std::int64_t n, bool v);
  // Appends bits [offset, offset + length) of `src`.
  void append_bits(const std::uint8_t* src, std::int64_t offset, std::int64_t length);
  void reserve(std::int64_t n) { bytes_.reserve(static_cast<std::size_t>(bytes_for(n))); }
  std::int64_t length() const { return length_; }
  const std::uint8_t* data() const { return bytes_.data(); }
  // Hands over the bytes (exactly bytes_for(length) of them) and resets.
  std::vector<std::uint8_t> finish() {
    length_ = 0;
    return std::move(bytes_);
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::int64_t length_ = 0;
};

}  // namespace corvane::arrow::bits
