/*
 * Validates, slices and compares columnar arrays whose contents live in ArrayData. Array::make is
 * the checked way in: it completes the offsets of an empty array, walks the layout through the
 * children, counts the nulls and only then wraps the data. The constructors wrap what they get,
 * and the typed views take raw pointers into the buffers, so their accessors rely on the sizes,
 * alignment and offsets that validate_layout checks. Equality, the UTF-8 check and the byte count
 * are recursive walks over the same tree of buffers and children, and they assume a valid layout
 * too.
 */
#include "corvane-arrow/src/array/array.h"

#include <fmt/format.h>

#include <algorithm>

#include <cstring>
#include <unordered_set>

#include "corvane-base/src/text.h"

namespace corvane::arrow {

namespace array_impl {

// One shared instance serves every default-constructed Array, so making an empty handle allocates
// nothing after the first. Sharing works because the data is const.
const ArrayDataPtr& empty_null_data() {
  static const ArrayDataPtr data = std::make_shared<const ArrayData>();
  return data;
}

// Sets how far validate_layout and the later code may index d.buffers. The default covers booleans
// and fixed-width values: validity plus values. A validity entry is counted even when its pointer
// is null.
std::size_t expected_buffer_count(TypeId id) {
  switch (id) {
    case TypeId::null: return 0;
    case TypeId::utf8:
    case TypeId::large_utf8:
    case TypeId::binary:
    case TypeId::large_binary: return 3;
    case TypeId::list:
    case TypeId::large_list: return 2;
    case TypeId::fixed_size_list:
    case TypeId::struct_: return 1;
    default: return 2;
  }
}

std::unexpected<Error> layout_error(const DataType& type, std::string message) {
  return fail(Error(Detail::invalid_data,
                    fmt::format("invalid {} array: {}", type.to_string(), message))
                  .with_kind(ErrorKind::invalid_request));
}

// Needs validate_layout to have checked the buffer count and the signs of length and offset first.
// One offset more than there are slots is required, counted from the start of the buffer: offset 2
// and length 3 with int32 offsets need 6 entries, 24 bytes. An empty array still needs one entry
// at its offset.
template <class O>
Status check_offsets(const ArrayData& d, std::int64_t values_length) {
  const BufferPtr& ob = d.buffers[1];
  std::size_t need = static_cast<std::size_t>(d.offset + d.length + 1) * sizeof(O);
  if (!ob || ob->size() < need) {
    return layout_error(d.type, fmt::format("offsets buffer holds {} bytes, needs {}",
                                            ob ? ob->size() : 0, need));
  }
  // The offsets are read below through a typed pointer, which requires the alignment of O.
  if (reinterpret_cast<std::uintptr_t>(ob->data()) % alignof(O) != 0) {
    return layout_error(d.type, "offsets buffer is not aligned");
  }
  const O* o = ob->data_as<O>() + d.offset;
  if (o[0] < 0) return layout_error(d.type, "negative offset");
  for (std::int64_t i = 0; i < d.length; ++i) {
    if (o[i + 1] < o[i]) {
      return layout_error(d.type, fmt::format("offsets decrease at slot {}", i));
    }
  }
  // Checking the last offset is enough: the first is not negative and none decreases, so the
  // others lie between them.
  if (static_cast<std::int64_t>(o[d.length]) > values_length) {
    return layout_error(d.type, fmt::format("offset {} is past the end of the values ({})",
                                            static_cast<std::int64_t>(o[d.length]),
                                            values_length));
  }
  return {};
}

Status validate_layout(const ArrayData& d);

// Calls validate_layout for each child, which calls back here for nested types. The count is
// compared before indexing, and a child's type must equal its field's type, because later code
// picks the reading of a child's buffers from the child's own type.
Status validate_children(const ArrayData& d) {
  const auto& fields = d.type.children;
  if (d.children.size() != fields.size()) {
    return layout_error(d.type, fmt::format("has {} child arrays, the type has {} fields",
                                            d.children.size(), fields.size()));
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!d.children[i]) return layout_error(d.type, "missing child array");
    if (!(d.children[i]->type == fields[i].type)) {
      return layout_error(d.type, fmt::format("child {} has type {}, expected {}", i,
                                              d.children[i]->type.to_string(),
                                              fields[i].type.to_string()));
    }
    CORVANE_TRY(validate_layout(*d.children[i]));
  }
  return {};
}

// The order matters: signs first, because the sizes below are cast to unsigned, then the buffer
// count, because the cases index the buffers without asking again.
Status validate_layout(const ArrayData& d) {
  const DataType& t = d.type;
  if (d.length < 0 || d.offset < 0) return layout_error(t, "negative length or offset");
  std::size_t want = expected_buffer_count(t.id);
  if (d.buffers.size() != want) {
    return layout_error(t, fmt::format("has {} buffers, expected {}", d.buffers.size(), want));
  }
  // Buffers are not moved when an array is sliced, so they must cover the skipped slots as well.
  // Offset 3 and length 7 need 10 validity bits, which is 2 bytes.
  const std::int64_t end = d.offset + d.length;
  if (want > 0 && d.buffers[0] &&
      d.buffers[0]->size() < static_cast<std::size_t>(bits::bytes_for(end))) {
    return layout_error(t, "validity bitmap too short");
  }
  switch (t.id) {
    case TypeId::null:
      return {};
    case TypeId::boolean:
      if (!d.buffers[1] || d.buffers[1]->size() < static_cast<std::size_t>(bits::bytes_for(end))) {
        return layout_error(t, "values bitmap too short");
      }
      return {};
    case TypeId::list:
    case TypeId::large_list: {
      if (t.children.size() != 1) return layout_error(t, "list type needs one item field");
      CORVANE_TRY(validate_children(d));
      // List offsets count slots of the child, to which the child adds its own offset, so the
      // limit is the child's length alone.
      std::int64_t n = d.children[0]->length;
      return t.id == TypeId::list ? check_offsets<std::int32_t>(d, n)
                                  : check_offsets<std::int64_t>(d, n);
    }
    case TypeId::fixed_size_list: {
      if (t.children.size() != 1 || t.fixed_size < 0) {
        return layout_error(t, "fixed size list type needs one item field and a size");
      }
      CORVANE_TRY(validate_children(d));
      // Slot i starts at item (offset + i) * fixed_size, so the skipped slots count here too:
      // offset 1, length 2 and size 4 need 12 items.
      if (d.children[0]->length < end * t.fixed_size) {
        return layout_error(t, "item array too short");
      }
      return {};
    }
    case TypeId::struct_: {
      CORVANE_TRY(validate_children(d));
      for (const auto& c : d.children) {
        // Struct children are addressed with the parent's offset added, so a child as long as the
        // struct's length alone would be too short when the offset is not zero.
        if (c->length < end) return layout_error(t, "child array shorter than the struct");
      }
      return {};
    }
    case TypeId::utf8:
    case TypeId::binary:
    case TypeId::large_utf8:
    case TypeId::large_binary: {
      if (!d.buffers[2]) return layout_error(t, "missing data buffer");
      auto n = static_cast<std::int64_t>(d.buffers[2]->size());
      return has_large_offsets(t.id) ? check_offsets<std::int64_t>(d, n)
                                     : check_offsets<std::int32_t>(d, n);
    }
    default: {
      std::int32_t bw = bit_width(t);
      if (t.id == TypeId::fixed_size_binary && t.fixed_size < 0) {
        return layout_error(t, "negative byte width");
      }
      // An int32 array ending at slot 5 needs 20 bytes. A null values buffer is refused even when
      // zero bytes are needed, since the typed views dereference it.
      std::size_t need = static_cast<std::size_t>(end) * static_cast<std::size_t>(bw / 8);
      if (!d.buffers[1] || d.buffers[1]->size() < need) {
        return layout_error(t, fmt::format("values buffer holds {} bytes, needs {}",
                                           d.buffers[1] ? d.buffers[1]->size() : 0, need));
      }
      // Fixed-size binary values are read as plain bytes, so any address will do. Using 1 also
      // keeps a width of zero from becoming a modulo by zero.
      std::size_t align = t.id == TypeId::fixed_size_binary ? 1 : static_cast<std::size_t>(bw / 8);
      if (reinterpret_cast<std::uintptr_t>(d.buffers[1]->data()) % align != 0) {
        return layout_error(t, "values buffer is not aligned");
      }
      return {};
    }
  }
}

// The bitmap marks valid slots, so nulls are the remainder: 5 slots with 3 bits set give 2. Only
// the range from offset on is counted, which lets slice reuse this.
std::int64_t count_nulls(const ArrayData& d) {
  if (d.type.id == TypeId::null) return d.length;
  if (d.buffers.empty() || !d.buffers[0]) return 0;
  return d.length - bits::count_set(d.buffers[0]->data(), d.offset, d.length);
}

// Empty arrays from outside may come without offsets: give them one zero offset.
void complete_empty_offsets(ArrayData& d) {
  // Works on d itself and leaves the children as they are. It has to run before validate_layout,
  // which refuses a missing offsets buffer.
  bool offsets = is_binary_like(d.type.id) || d.type.id == TypeId::list ||
                 d.type.id == TypeId::large_list;
  if (!offsets || d.buffers.size() < 2) return;
  std::size_t width = has_large_offsets(d.type.id) ? 8 : 4;
  // The buffer must reach the entry at d.offset, as check_offsets demands: an empty large_utf8
  // array at offset 3 gets (3 + 1) * 8 = 32 zero bytes.
  if (d.length == 0 && (!d.buffers[1] || d.buffers[1]->size() < (d.offset + 1) * width)) {
    d.buffers[1] = Buffer::zeroed((d.offset + 1) * width);
  }
  if (is_binary_like(d.type.id) && d.buffers.size() == 3 && !d.buffers[2]) {
    d.buffers[2] = Buffer::zeroed(0);
  }
}

// ---- equality ----

bool slots_equal(const ArrayData& a, std::int64_t ai, const ArrayData& b, std::int64_t bi,
                 std::int64_t len);

// A missing bitmap means all valid, so an array without one equals an array whose bitmap has every
// bit set. The indexes ai and bi are relative to each array's own offset.
bool validity_equal(const ArrayData& a, std::int64_t ai, const ArrayData& b, std::int64_t bi,
                    std::int64_t len) {
  const std::uint8_t* va = a.buffers.empty() || !a.buffers[0] ? nullptr : a.buffers[0]->data();
  const std::uint8_t* vb = b.buffers.empty() || !b.buffers[0] ? nullptr : b.buffers[0]->data();
  if (!va && !vb) return true;
  for (std::int64_t i = 0; i < len; ++i) {
    bool x = va ? bits::get(va, a.offset + ai + i) : true;
    bool y = vb ? bits::get(vb, b.offset + bi + i) : true;
    if (x != y) return false;
  }
  return true;
}

// The null type has no buffers, so it must be answered before buffers[0] is touched.
bool slot_valid(const ArrayData& d, std::int64_t i) {
  if (d.type.id == TypeId::null) return false;
  return !d.buffers[0] || bits::get(d.buffers[0]->data(), d.offset + i);
}

// Compares lengths rather than offsets, since equal values may sit at different places: offsets
// 10, 13 and 0, 3 both describe 3 bytes.
template <class O>
bool binary_equal(const ArrayData& a, std::int64_t ai, const ArrayData& b, std::int64_t bi,
                  std::int64_t len) {
  const O* oa = a.buffers[1]->data_as<O>() + a.offset + ai;
  const O* ob = b.buffers[1]->data_as<O>() + b.offset + bi;
  const std::uint8_t* da = a.buffers[2]->data();
  const std::uint8_t* db = b.buffers[2]->data();
  for (std::int64_t i = 0; i < len; ++i) {
    // Looking at a alone is enough, because slots_equal has already found the null slots of both
    // sides to agree. What lies under a null is ignored.
    if (!slot_valid(a, ai + i)) continue;
    auto la = oa[i + 1] - oa[i];
    if (la != ob[i + 1] - ob[i]) return false;
    // Empty values skip memcmp, which must not be given a null pointer even for zero bytes.
    if (la && std::memcmp(da + oa[i], db + ob[i], static_cast<std::size_t>(la)) != 0) return false;
  }
  return true;
}

template <class O>
bool list_equal(const ArrayData& a, std::int64_t ai, const ArrayData& b, std::int64_t bi,
                std::int64_t len) {
  const O* oa = a.buffers[1]->data_as<O>() + a.offset + ai;
  const O* ob = b.buffers[1]->data_as<O>() + b.offset + bi;
  for (std::int64_t i = 0; i < len; ++i) {
    if (!slot_valid(a, ai + i)) continue;
    auto la = oa[i + 1] - oa[i];
    if (la != ob[i + 1] - ob[i]) return false;
    // The offsets are passed as child slots; the recursive call adds the child's own offset.
    if (!slots_equal(*a.children[0], oa[i], *b.children[0], ob[i], la)) return false;
  }
  return true;
}

// Compares len slots from ai and bi, which the caller must keep within both arrays. Types are
// compared before anything else because the switch reads both sides by a's type, and validity
// before the values because the cases then consult only a's nulls.
bool slots_equal(const ArrayData& a, std::int64_t ai, const ArrayData& b, std::int64_t bi,
                 std::int64_t len) {
  if (!(a.type == b.type)) return false;
  if (len == 0) return true;
  if (a.type.id == TypeId::null) return true;
  if (!validity_equal(a, ai, b, bi, len)) return false;
  switch (a.type.id) {
    case TypeId::boolean: {
      const std::uint8_t* va = a.buffers[1]->data();
      const std::uint8_t* vb = b.buffers[1]->data();
      for (std::int64_t i = 0; i < len; ++i) {
        // Bits are compared one by one, since the two sides may start at different positions
        // within a byte.
        if (slot_valid(a, ai + i) &&
            bits::get(va, a.offset + ai + i) != bits::get(vb, b.offset + bi + i)) {
          return false;
        }
      }
      return true;
    }
    case TypeId::utf8:
    case TypeId::binary: return binary_equal<std::int32_t>(a, ai, b, bi, len);
    case TypeId::large_utf8:
    case TypeId::large_binary: return binary_equal<std::int64_t>(a, ai, b, bi, len);
    case TypeId::list: return list_equal<std::int32_t>(a, ai, b, bi, len);
    case TypeId::large_list: return list_equal<std::int64_t>(a, ai, b, bi, len);
    case TypeId::fixed_size_list: {
      std::int64_t n = a.type.fixed_size;
      for (std::int64_t i = 0; i < len; ++i) {
        if (!slot_valid(a, ai + i)) continue;
        // With offset 2, size 3 and slot 1, the items compared start at child slot 9.
        if (!slots_equal(*a.children[0], (a.offset + ai + i) * n, *b.children[0],
                         (b.offset + bi + i) * n, n)) {
          return false;
        }
      }
      return true;
    }
    case TypeId::struct_: {
      for (std::size_t c = 0; c < a.children.size(); ++c) {
        // Children under a null struct slot are not part of the value.
        for (std::int64_t i = 0; i < len; ++i) {
          if (!slot_valid(a, ai + i)) continue;
          if (!slots_equal(*a.children[c], a.offset + ai + i, *b.children[c], b.offset + bi + i,
                           1)) {
            return false;
          }
        }
      }
      return true;
    }
    default: {
      std::size_t w = static_cast<std::size_t>(bit_width(a.type) / 8);
      const std::uint8_t* va = a.buffers[1]->data() + (a.offset + ai) * w;
      const std::uint8_t* vb = b.buffers[1]->data() + (b.offset + bi) * w;
      // Bytes under null slots are unspecified, so one memcmp over the whole range is possible
      // only when neither side has a bitmap.
      bool any_null = (a.buffers[0] != nullptr) || (b.buffers[0] != nullptr);
      if (!any_null) return std::memcmp(va, vb, w * static_cast<std::size_t>(len)) == 0;
      for (std::int64_t i = 0; i < len; ++i) {
        if (slot_valid(a, ai + i) && std::memcmp(va + i * w, vb + i * w, w) != 0) return false;
      }
      return true;
    }
  }
}

// Counts a buffer once by its address, however many children share it, and at its full size: two
// children over one 1000-byte buffer add 1000.
void collect_buffers(const ArrayData& d, std::unordered_set<const Buffer*>& seen,
                     std::int64_t& total) {
  for (const auto& b : d.buffers) {
    if (b && seen.insert(b.get()).second) total += static_cast<std::int64_t>(b->size());
  }
  for (const auto& c : d.children) collect_buffers(*c, seen, total);
}

// Trusts the offsets, so the layout must be checked first. Null slots are checked like the others.
template <class O>
Status check_utf8(const ArrayData& d) {
  const O* o = d.buffers[1]->data_as<O>() + d.offset;
  const char* bytes = reinterpret_cast<const char*>(d.buffers[2]->data());
  for (std::int64_t i = 0; i < d.length; ++i) {
    std::string_view v(bytes + o[i], static_cast<std::size_t>(o[i + 1] - o[i]));
    if (!is_valid_utf8(v)) {
      return layout_error(d.type, fmt::format("invalid UTF-8 in slot {}", i));
    }
  }
  return {};
}

// Children are checked over their whole length, including items that no parent slot refers to.
Status validate_utf8(const ArrayData& d) {
  if (d.type.id == TypeId::utf8) CORVANE_TRY(check_utf8<std::int32_t>(d));
  if (d.type.id == TypeId::large_utf8) CORVANE_TRY(check_utf8<std::int64_t>(d));
  for (const auto& c : d.children) CORVANE_TRY(validate_utf8(*c));
  return {};
}

}  // namespace array_impl

Array::Array() : Array(array_impl::empty_null_data()) {}

// Caches the bitmap pointer so that is_valid needs no lookup; data_ keeps the buffer alive. The
// null type has no bitmap, which would otherwise read as all valid, hence the separate flag.
Array::Array(ArrayDataPtr data) : data_(std::move(data)) {
  if (data_->type.id == TypeId::null) {
    all_null_ = true;
  } else if (!data_->buffers.empty() && data_->buffers[0]) {
    validity_ = data_->buffers[0]->data();
  }
}

Result<Array> Array::make(ArrayData data) {
  array_impl::complete_empty_offsets(data);
  CORVANE_TRY(array_impl::validate_layout(data));
  // Replaces whatever null_count the caller supplied. It comes after validation because counting
  // reads the bitmap over the full range.
  data.null_count = array_impl::count_nulls(data);
  return Array(std::make_shared<const ArrayData>(std::move(data)));
}

Array Array::slice(std::int64_t offset, std::int64_t length) const {
  std::int64_t n = data_->length;
  // The offset is clamped first, since the room left for length depends on it. On 10 slots,
  // slice(8, 5) gives slots 8 and 9, and slice(12, 1) gives an empty array.
  offset = std::clamp<std::int64_t>(offset, 0, n);
  length = std::clamp<std::int64_t>(length, 0, n - offset);
  if (offset == 0 && length == n) return *this;
  auto d = std::make_shared<ArrayData>(*data_);
  // Added to the existing offset, so a slice of a slice still addresses the original buffers. The
  // children stay untouched, as they are reached through this offset.
  d->offset += offset;
  d->length = length;
  d->null_count = array_impl::count_nulls(*d);
  return Array(std::move(d));
}

bool Array::equals(const Array& other) const {
  // Cheap rejections first; equal lengths are also what lets slots_equal walk both sides with one
  // count.
  if (length() != other.length() || null_count() != other.null_count()) return false;
  return array_impl::slots_equal(*data_, 0, *other.data_, 0, length());
}

std::int64_t Array::byte_size() const {
  std::unordered_set<const Buffer*> seen;
  std::int64_t total = 0;
  array_impl::collect_buffers(*data_, seen, total);
  return total;
}

Status Array::validate_full() const {
  CORVANE_TRY(array_impl::validate_layout(*data_));
  return array_impl::validate_utf8(*data_);
}

BooleanArray::BooleanArray(ArrayDataPtr data) : Array(std::move(data)) {
  // A bit offset cannot be folded into a byte pointer, so value() adds the array's offset on each
  // access.
  values_ = data_->buffers[1]->data();
}

std::int64_t BooleanArray::true_count() const {
  std::int64_t count = 0;
  // Validity is tested first because the value bit of a null slot may be set.
  for (std::int64_t i = 0; i < length(); ++i) count += is_valid(i) && value(i);
  return count;
}

AnyBinaryArray::AnyBinaryArray(ArrayDataPtr data) : Array(std::move(data)) {
  large_ = has_large_offsets(data_->type.id);
  const std::uint8_t* o = data_->buffers[1]->data();
  // The offset width is known only at run time, so the pointer is advanced in bytes: offset 3
  // skips 24 bytes for large offsets and 12 otherwise.
  offsets_ = o + data_->offset * (large_ ? 8 : 4);
  bytes_ = reinterpret_cast<const char*>(data_->buffers[2]->data());
}

FixedSizeBinaryArray::FixedSizeBinaryArray(ArrayDataPtr data) : Array(std::move(data)) {
  width_ = data_->type.fixed_size;
  // The array's offset is applied once here, so view(i) multiplies only i: offset 2 and width 16
  // start at byte 32.
  bytes_ = reinterpret_cast<const char*>(data_->buffers[1]->data()) + data_->offset * width_;
}

Array StructArray::field(std::size_t i) const {
  // The slice adds the struct's offset to the child's own: struct offset 2 over child offset 1
  // reads from 3. The index i is not checked and must be below num_fields().
  return Array(data_->children[i]).slice(data_->offset, data_->length);
}

// With duplicate field names the first one wins.
std::optional<Array> StructArray::field_by_name(std::string_view name) const {
  const auto& fields = type().children;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == name) return field(i);
  }
  return std::nullopt;
}

}  // namespace corvane::arrow
