/*
 * Selects, cuts and joins the rows of a column held as raw buffers. Copies start from an empty
 * column of the same kind, which is then filled by picking rows one by one or by cutting out a
 * contiguous range; appending instead grows the column in place. The kind decides what moves:
 * single bits, fixed-width bytes, or bytes plus row offsets. Throughout, an empty validity bitmap
 * stands for all rows valid, and row numbers are not range-checked, so callers must keep them
 * below `length`.
 */
#include "corvane-lance/src/format/column_data.h"

#include <algorithm>

namespace corvane::lance {

std::uint64_t ColumnData::null_count() const {
  if (validity.empty()) return 0;
  std::uint64_t nulls = 0;
  // Stops at `length`, so leftover bits in the last bitmap byte are not counted.
  for (std::uint64_t i = 0; i < length; ++i) nulls += is_valid(i) ? 0 : 1;
  return nulls;
}

ColumnData ColumnData::empty_like() const {
  ColumnData out;
  out.kind = kind;
  out.byte_width = byte_width;
  // Offsets hold one entry more than there are rows, so even an empty variable column needs the
  // leading 0; take() then pushes only row ends.
  if (kind == PhysicalKind::variable) out.offsets.push_back(0);
  return out;
}

// Rows may repeat or come in any order. A bitmap is made only when a picked row is null, so
// picking valid rows from a column with nulls gives one without a bitmap.
ColumnData ColumnData::take(const std::vector<std::uint64_t>& rows) const {
  ColumnData out = empty_like();
  out.length = rows.size();
  bool any_null = false;
  for (auto r : rows) any_null |= !is_valid(r);
  if (any_null) {
    out.validity.assign((rows.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < rows.size(); ++i) bitmap_set(out.validity, i, is_valid(rows[i]));
  }
  switch (kind) {
    case PhysicalKind::boolean: {
      std::vector<std::uint8_t> bits((rows.size() + 7) / 8, 0);
      std::vector<std::uint8_t> src(values.begin(), values.end());
      for (std::size_t i = 0; i < rows.size(); ++i) bitmap_set(bits, i, bitmap_get(src, rows[i]));
      out.values.assign(bits.begin(), bits.end());
      break;
    }
    case PhysicalKind::fixed: {
      out.values.resize(rows.size() * byte_width);
      for (std::size_t i = 0; i < rows.size(); ++i)
        std::copy_n(values.data() + rows[i] * byte_width, byte_width, out.values.data() + i * byte_width);
      break;
    }
    case PhysicalKind::variable: {
      std::size_t bytes = 0;
      // Summing the sizes first lets the bytes be reserved in one allocation.
      for (auto r : rows) bytes += offsets[r + 1] - offsets[r];
      out.values.reserve(bytes);
      out.offsets.reserve(rows.size() + 1);
      for (auto r : rows) {
        out.values.append(values, offsets[r], offsets[r + 1] - offsets[r]);
        out.offsets.push_back(out.values.size());
      }
      break;
    }
  }
  return out;
}

// Fixed and variable values are cut out as one byte range. Boolean rows may start in the middle of
// a byte, so they go through take() bit by bit. Unlike take(), the direct path keeps a bitmap even
// when the range holds no nulls.
ColumnData ColumnData::slice(std::uint64_t offset, std::uint64_t count) const {
  if (kind == PhysicalKind::fixed || kind == PhysicalKind::variable) {
    ColumnData out = empty_like();
    out.length = count;
    if (kind == PhysicalKind::fixed) {
      out.values = values.substr(offset * byte_width, count * byte_width);
    } else {
      // Offsets are rebased to start at 0: slicing 2 rows at row 1 from offsets {0, 3, 5, 9}
      // copies 6 bytes from byte 3 and gives {0, 2, 6}.
      const std::uint64_t first = offsets[offset];
      out.values = values.substr(first, offsets[offset + count] - first);
      out.offsets.resize(count + 1);
      for (std::uint64_t i = 0; i <= count; ++i) out.offsets[i] = offsets[offset + i] - first;
    }
    if (!validity.empty()) {
      out.validity.assign((count + 7) / 8, 0);
      for (std::uint64_t i = 0; i < count; ++i) bitmap_set(out.validity, i, is_valid(offset + i));
    }
    return out;
  }
  std::vector<std::uint64_t> rows(count);
  for (std::uint64_t i = 0; i < count; ++i) rows[i] = offset + i;
  return take(rows);
}

namespace {

// Sets bits [at, at + count) of `bits` (already large enough and zero
// there) from bits [0, count) of `src`; `src` empty means all set.
void column_copy_bits(std::vector<std::uint8_t>& bits, std::uint64_t at, const std::vector<std::uint8_t>& src,
                      std::uint64_t count) {
  // On a byte boundary whole bytes are copied and only the tail goes bit by bit: 20 bits are 2
  // bytes and 4 single bits. The tail must not be copied as a byte, since source bits past `count`
  // may be set.
  if (at % 8 == 0) {
    const std::uint64_t whole = count / 8;
    if (src.empty()) {
      std::fill_n(bits.begin() + static_cast<std::ptrdiff_t>(at / 8), whole, std::uint8_t{0xFF});
    } else {
      std::copy_n(src.begin(), whole, bits.begin() + static_cast<std::ptrdiff_t>(at / 8));
    }
    for (std::uint64_t i = whole * 8; i < count; ++i)
      if (src.empty() || bitmap_get(src, i)) bitmap_set(bits, at + i, true);
    return;
  }
  for (std::uint64_t i = 0; i < count; ++i)
    if (src.empty() || bitmap_get(src, i)) bitmap_set(bits, at + i, true);
}

}  // namespace

// Grows the bitmaps in place, so appending batch after batch stays linear.
void ColumnData::append(const ColumnData& other) {
  if (other.length == 0) return;
  const std::uint64_t old_length = length;
  const std::uint64_t new_length = length + other.length;
  const std::size_t new_bytes = static_cast<std::size_t>((new_length + 7) / 8);
  // When neither side has a bitmap, none is made and the result still means all valid.
  if (!validity.empty() || !other.validity.empty()) {
    if (validity.empty()) {
      // Every earlier row was valid.
      validity.assign(new_bytes, 0);
      column_copy_bits(validity, 0, {}, old_length);
    } else {
      // Bits past the old length may hold leftovers; clear them first.
      validity.resize(static_cast<std::size_t>((old_length + 7) / 8));
      if (old_length % 8 != 0)
        validity.back() &= static_cast<std::uint8_t>((1u << (old_length % 8)) - 1);
      validity.resize(new_bytes, 0);
    }
    column_copy_bits(validity, old_length, other.validity, other.length);
  }
  switch (kind) {
    case PhysicalKind::boolean: {
      // Bits are only ever set below, never cleared, so old leftovers must go first. With 10 old
      // rows, 2 bytes are kept and the second is masked with 0x03.
      values.resize(static_cast<std::size_t>((old_length + 7) / 8));
      if (old_length % 8 != 0)
        values.back() = static_cast<char>(static_cast<unsigned char>(values.back()) & ((1u << (old_length % 8)) - 1));
      values.resize(new_bytes, '\0');
      for (std::uint64_t i = 0; i < other.length; ++i) {
        if (((static_cast<unsigned char>(other.values[i >> 3]) >> (i & 7)) & 1) == 0) continue;
        const std::uint64_t at = old_length + i;
        values[at >> 3] = static_cast<char>(static_cast<unsigned char>(values[at >> 3]) | (1u << (at & 7)));
      }
      break;
    }
    case PhysicalKind::fixed:
      values += other.values;
      break;
    case PhysicalKind::variable: {
      // A default-constructed column has no offsets yet and needs its leading 0 before row ends
      // are added.
      if (offsets.empty()) offsets.push_back(0);
      std::uint64_t base = values.size();
      // The other column's offsets need not start at 0. With 5 bytes held here and offsets {2, 4,
      // 9} there, 7 bytes are appended and the new row ends are 7 and 12.
      values.append(other.values, other.offsets.front(), other.offsets.back() - other.offsets.front());
      // Grown by doubling, so that joining many pages copies no offset more than a few times.
      const std::size_t wanted = offsets.size() + static_cast<std::size_t>(other.length);
      if (wanted > offsets.capacity()) offsets.reserve(std::max(wanted, 2 * offsets.capacity()));
      for (std::uint64_t i = 1; i <= other.length; ++i)
        offsets.push_back(base + other.offsets[i] - other.offsets.front());
      break;
    }
  }
  length = new_length;
}

}  // namespace corvane::lance
