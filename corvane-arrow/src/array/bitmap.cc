/*
 * Works on ranges of packed bits that may begin or end inside a byte. count_set, fill and one
 * branch of copy share a shape: single bits up to a byte boundary, whole bytes in bulk, then the
 * leftover bits one at a time. The bits next to a range in a shared edge byte therefore keep their
 * values. The bulk appends of BitmapBuilder first grow its byte vector with zeros and then write
 * through fill and copy.
 */
#include "corvane-arrow/src/array/bitmap.h"

#include <bit>
#include <cstring>

namespace corvane::arrow::bits {

std::int64_t count_set(const std::uint8_t* bitmap, std::int64_t offset, std::int64_t length) {
  std::int64_t count = 0;
  std::int64_t i = offset;
  std::int64_t end = offset + length;
  while (i < end && (i & 7) != 0) count += get(bitmap, i++);
  // Whole bytes, eight at a time where possible.
  while (end - i >= 64) {
    // Loading through memcpy permits any byte address. Byte order does not matter, since only the
    // number of ones is used.
    std::uint64_t word;
    std::memcpy(&word, bitmap + (i >> 3), 8);
    count += std::popcount(word);
    i += 64;
  }
  while (end - i >= 8) {
    count += std::popcount(static_cast<unsigned>(bitmap[i >> 3]));
    i += 8;
  }
  while (i < end) count += get(bitmap, i++);
  return count;
}

void copy(const std::uint8_t* src, std::int64_t src_offset, std::uint8_t* dst,
          std::int64_t dst_offset, std::int64_t length) {
  if (length <= 0) return;
  // Whole bytes can be moved only if both ranges start at the same position within a byte: offsets
  // 3 and 11 do, while 3 and 4 take the bit loop at the end.
  if ((src_offset & 7) == (dst_offset & 7)) {
    std::int64_t i = 0;
    while (i < length && ((src_offset + i) & 7) != 0) {
      set_to(dst, dst_offset + i, get(src, src_offset + i));
      ++i;
    }
    std::int64_t whole = (length - i) / 8;
    if (whole > 0) {
      std::memcpy(dst + ((dst_offset + i) >> 3), src + ((src_offset + i) >> 3),
                  static_cast<std::size_t>(whole));
      i += whole * 8;
    }
    for (; i < length; ++i) set_to(dst, dst_offset + i, get(src, src_offset + i));
    return;
  }
  for (std::int64_t i = 0; i < length; ++i) set_to(dst, dst_offset + i, get(src, src_offset + i));
}

void fill(std::uint8_t* dst, std::int64_t offset, std::int64_t length, bool value) {
  std::int64_t i = 0;
  while (i < length && ((offset + i) & 7) != 0) set_to(dst, offset + i++, value);
  std::int64_t whole = (length - i) / 8;
  if (whole > 0) {
    std::memset(dst + ((offset + i) >> 3), value ? 0xFF : 0, static_cast<std::size_t>(whole));
    i += whole * 8;
  }
  for (; i < length; ++i) set_to(dst, offset + i, value);
}

bool equal(const std::uint8_t* a, std::int64_t a_offset, const std::uint8_t* b,
           std::int64_t b_offset, std::int64_t length) {
  for (std::int64_t i = 0; i < length; ++i) {
    if (get(a, a_offset + i) != get(b, b_offset + i)) return false;
  }
  return true;
}

void BitmapBuilder::append_n(std::int64_t n, bool v) {
  if (n <= 0) return;
  bytes_.resize(static_cast<std::size_t>(bytes_for(length_ + n)), 0);
  // Bits past length_ are still zero here, so a run of false needs only the growth above.
  if (v) fill(bytes_.data(), length_, n, true);
  length_ += n;
}

void BitmapBuilder::append_bits(const std::uint8_t* src, std::int64_t offset, std::int64_t length) {
  if (length <= 0) return;
  bytes_.resize(static_cast<std::size_t>(bytes_for(length_ + length)), 0);
  copy(src, offset, bytes_.data(), length_, length);
  length_ += length;
}

}  // namespace corvane::arrow::bits
