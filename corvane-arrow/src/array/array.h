// Arrays: immutable columns of values in the Arrow memory layout.
//
// ArrayData holds the type, length, offset, null count, buffers and children.
// Buffer layout per type (Arrow's):
//   Null                         no buffers; every slot is null
//   Boolean, ints, floats,       [0] validity, [1] values (Boolean: a bitmap)
//   Date32, Timestamp,
//   FixedSizeBinary
//   Utf8, Binary (int32 offsets) [0] validity, [1] offsets (length+1), [2] bytes
//   LargeUtf8, LargeBinary       same with int64 offsets
//   List / LargeList             [0] validity, [1] offsets; children[0] items
//   FixedSizeList                [0] validity; children[0] items (list_size each)
//   Struct                       [0] validity; one child per field
// The validity buffer may be null (no nulls). `offset` counts slots of this
// level: it applies to the validity, values and offsets buffers; the child of
// a list is addressed through the offsets, the child of a FixedSizeList at
// (offset + i) * list_size, and the children of a Struct share the parent's
// offset (a Struct child is at least offset + length long).
//
// Array is a cheap handle (one shared_ptr) to immutable ArrayData; copies and
// slices share buffers. The typed views (Int64Array, StringArray, ...) are
// Arrays with accessors that read straight from the buffers: no virtual calls,
// no allocation per value. Get one with `array.as<Int64Array>()`, which is
// empty when the type does not match.
// Thread safety: arrays are immutable and may be shared across threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "corvane-arrow/src/array/bitmap.h"
#include "corvane-arrow/src/array/buffer.h"
#include "corvane-arrow/src/type/data_type.h"
#include "corvane-base/src/error.h"

namespace corvane::arrow {

struct ArrayData {
  DataType type;
  std::int64_t length = 0;
  std::int64_t offset = 0;
  // Number of null slots in [offset, offset + length); Array::make counts it
  // from the validity bitmap when negative.
  std::int64_t null_count = 0;
  std::vector<BufferPtr> buffers;
  std::vector<std::shared_ptr<const ArrayData>> children;
};
using ArrayDataPtr = std::shared_ptr<const ArrayData>;

class Array {
 public:
  // An empty array of type Null.
  Array();
  // Wraps data that the caller guarantees to follow the layout above (used by
  // builders and kernels, which produce valid data). Not checked.
  explicit Array(ArrayDataPtr data);
  // Checks the layout of `data` (buffer and child counts, buffer sizes, child
  // lengths, offsets non-decreasing and inside the data) and wraps it. Use it
  // for data assembled from outside input. UTF-8 is checked by validate_full().
  static Result<Array> make(ArrayData data);

  const DataType& type() const { return data_->type; }
  TypeId type_id() const { return data_->type.id; }
  std::int64_t length() const { return data_->length; }
  std::int64_t offset() const { return data_->offset; }
  std::int64_t null_count() const { return data_->null_count; }
  const ArrayData& data() const { return *data_; }
  const ArrayDataPtr& data_ptr() const { return data_; }

  bool is_valid(std::int64_t i) const {
    return validity_ ? bits::get(validity_, data_->offset + i) : !all_null_;
  }
  bool is_null(std::int64_t i) const { return !is_valid(i); }
  // The validity bitmap (not adjusted for offset), or nullptr when no slot is
  // null by bitmap. A Null array has no bitmap yet every slot is null.
  const std::uint8_t* validity_bitmap() const { return validity_; }

  // The slots [offset, offset + length), sharing buffers; the range is clamped
  // to the array.
  Array slice(std::int64_t offset, std::int64_t length) const;
  Array slice(std::int64_t offset) const { return slice(offset, length() - offset); }

  // Logical equality: same type and length, same null slots, equal values in
  // the valid slots (floats compare bitwise, so NaN equals the same NaN).
  bool equals(const Array& other) const;
  // Bytes of memory referenced by this array: the full size of every distinct
  // buffer reachable from it (a slice reports its parents' buffers).
  std::int64_t byte_size() const;
  // Layout checks of make() plus UTF-8 validity of Utf8/LargeUtf8 values,
  // recursively.
  Status validate_full() const;

  // The typed view V of this array, or nullopt when the type does not match.
  template <class V>
  std::optional<V> as() const {
    if (!V::matches(type())) return std::nullopt;
    return V(data_);
  }
  template <class V>
  bool is() const {
    return V::matches(type());
  }

 protected:
  ArrayDataPtr data_;
  const std::uint8_t* validity_ = nullptr;
  bool all_null_ = false;
};

// ---- typed views ---------------------------------------------------------

class NullArray : public Array {
 public:
  explicit NullArray(ArrayDataPtr data) : Array(std::move(data)) {}
  static bool matches(const DataType& t) { return t.id == TypeId::null; }
};

class BooleanArray : public Array {
 public:
  explicit BooleanArray(ArrayDataPtr data);
  static bool matches(const DataType& t) { return t.id == TypeId::boolean; }
  bool value(std::int64_t i) const { return bits::get(values_, data_->offset + i); }
  // Number of valid slots holding true.
  std::int64_t true_count() const;
  // The value bitmap (not adjusted for offset).
  const std::uint8_t* values_bitmap() const { return values_; }

 private:
  const std::uint8_t* values_;
};

// Fixed-width numeric values of C type T for the type id Id.
template <class T, TypeId Id>
class NumericArray : public Array {
 public:
  using value_type = T;
  explicit NumericArray(ArrayDataPtr data) : Array(std::move(data)) {
    values_ = data_->buffers[1]->template data_as<T>() + data_->offset;
  }
  static bool matches(const DataType& t) { return t.id == Id; }
  // The value in slot i (unspecified for null slots).
  T value(std::int64_t i) const { return values_[i]; }
  // The values of all slots (offset applied), nulls included.
  std::span<const T> values() const { return {values_, static_cast<std::size_t>(length())}; }
  const T* raw_values() const { return values_; }

 private:
  const T* values_;
};

using Int8Array = NumericArray<std::int8_t, TypeId::int8>;
using Int16Array = NumericArray<std::int16_t, TypeId::int16>;
using Int32Array = NumericArray<std::int32_t, TypeId::int32>;
using Int64Array = NumericArray<std::int64_t, TypeId::int64>;
using UInt8Array = NumericArray<std::uint8_t, TypeId::uint8>;
using UInt16Array = NumericArray<std::uint16_t, TypeId::uint16>;
using UInt32Array = NumericArray<std::uint32_t, TypeId::uint32>;
using UInt64Array = NumericArray<std::uint64_t, TypeId::uint64>;
using Float32Array = NumericArray<float, TypeId::float32>;
using Float64Array = NumericArray<double, TypeId::float64>;
// Days since 1970-01-01.
using Date32Array = NumericArray<std::int32_t, TypeId::date32>;
// Units (type().unit) since 1970-01-01T00:00:00 UTC.
using TimestampArray = NumericArray<std::int64_t, TypeId::timestamp>;

// Variable-length values with offsets of type O; Id is the matching type id.
template <class O, TypeId Id>
class BaseBinaryArray : public Array {
 public:
  using offset_type = O;
  explicit BaseBinaryArray(ArrayDataPtr data) : Array(std::move(data)) {
    offsets_ = data_->buffers[1]->template data_as<O>() + data_->offset;
    bytes_ = reinterpret_cast<const char*>(data_->buffers[2]->data());
  }
  static bool matches(const DataType& t) { return t.id == Id; }
  // The bytes of slot i (empty for null slots). Valid while the array lives.
  std::string_view view(std::int64_t i) const {
    return {bytes_ + offsets_[i], static_cast<std::size_t>(offsets_[i + 1] - offsets_[i])};
  }
  std::span<const std::uint8_t> bytes(std::int64_t i) const {
    auto v = view(i);
    return {reinterpret_cast<const std::uint8_t*>(v.data()), v.size()};
  }
  O value_offset(std::int64_t i) const { return offsets_[i]; }
  O value_length(std::int64_t i) const { return offsets_[i + 1] - offsets_[i]; }
  // Offsets of the slots (offset applied): length() + 1 entries.
  const O* raw_offsets() const { return offsets_; }
  // The start of the value bytes; raw_offsets() index into it.
  const char* raw_data() const { return bytes_; }
  // Bytes spanned by the slots of this (possibly sliced) array.
  std::int64_t total_values_length() const {
    return static_cast<std::int64_t>(offsets_[length()] - offsets_[0]);
  }

 private:
  const O* offsets_;
  const char* bytes_;
};

using StringArray = BaseBinaryArray<std::int32_t, TypeId::utf8>;
using LargeStringArray = BaseBinaryArray<std::int64_t, TypeId::large_utf8>;
using BinaryArray = BaseBinaryArray<std::int32_t, TypeId::binary>;
using LargeBinaryArray = BaseBinaryArray<std::int64_t, TypeId::large_binary>;

// Any of Utf8, LargeUtf8, Binary, LargeBinary read through one view; costs one
// branch per access on the offset width.
class AnyBinaryArray : public Array {
 public:
  explicit AnyBinaryArray(ArrayDataPtr data);
  static bool matches(const DataType& t) { return is_binary_like(t.id); }
  std::string_view view(std::int64_t i) const {
    if (large_) {
      const auto* o = static_cast<const std::int64_t*>(offsets_);
      return {bytes_ + o[i], static_cast<std::size_t>(o[i + 1] - o[i])};
    }
    const auto* o = static_cast<const std::int32_t*>(offsets_);
    return {bytes_ + o[i], static_cast<std::size_t>(o[i + 1] - o[i])};
  }
  std::int64_t value_offset(std::int64_t i) const {
    return large_ ? static_cast<const std::int64_t*>(offsets_)[i]
                  : static_cast<const std::int32_t*>(offsets_)[i];
  }
  bool large_offsets() const { return large_; }

 private:
  const void* offsets_;
  const char* bytes_;
  bool large_;
};

class FixedSizeBinaryArray : public Array {
 public:
  explicit FixedSizeBinaryArray(ArrayDataPtr data);
  static bool matches(const DataType& t) { return t.id == TypeId::fixed_size_binary; }
  std::int32_t byte_width() const { return width_; }
  std::string_view view(std::int64_t i) const {
    return {bytes_ + i * width_, static_cast<std::size_t>(width_)};
  }

 private:
  const char* bytes_;
  std::int32_t width_;
};

// List / LargeList: slot i holds items [value_offset(i), value_offset(i+1))
// of values().
template <class O, TypeId Id>
class BaseListArray : public Array {
 public:
  using offset_type = O;
  explicit BaseListArray(ArrayDataPtr data) : Array(std::move(data)) {
    offsets_ = data_->buffers[1]->template data_as<O>() + data_->offset;
  }
  static bool matches(const DataType& t) { return t.id == Id; }
  // The item array, not sliced: index it with value_offset().
  Array values() const { return Array(data_->children[0]); }
  O value_offset(std::int64_t i) const { return offsets_[i]; }
  O value_length(std::int64_t i) const { return offsets_[i + 1] - offsets_[i]; }
  const O* raw_offsets() const { return offsets_; }
  // The items of slot i as a slice of values().
  Array value(std::int64_t i) const { return values().slice(offsets_[i], offsets_[i + 1] - offsets_[i]); }

 private:
  const O* offsets_;
};

using ListArray = BaseListArray<std::int32_t, TypeId::list>;
using LargeListArray = BaseListArray<std::int64_t, TypeId::large_list>;

class FixedSizeListArray : public Array {
 public:
  explicit FixedSizeListArray(ArrayDataPtr data) : Array(std::move(data)) {}
  static bool matches(const DataType& t) { return t.id == TypeId::fixed_size_list; }
  std::int32_t list_size() const { return type().fixed_size; }
  // The item array, not sliced: slot i starts at value_offset(i).
  Array values() const { return Array(data_->children[0]); }
  std::int64_t value_offset(std::int64_t i) const { return (data_->offset + i) * list_size(); }
  Array value(std::int64_t i) const { return values().slice(value_offset(i), list_size()); }
};

class StructArray : public Array {
 public:
  explicit StructArray(ArrayDataPtr data) : Array(std::move(data)) {}
  static bool matches(const DataType& t) { return t.id == TypeId::struct_; }
  std::size_t num_fields() const { return data_->children.size(); }
  // Child i sliced to this array's slots (slot j of the result is slot j of
  // the struct). The child's own nulls are kept; the struct's nulls are not
  // merged in.
  Array field(std::size_t i) const;
  // The child named `name`, or nullopt.
  std::optional<Array> field_by_name(std::string_view name) const;
};

}  // namespace corvane::arrow
