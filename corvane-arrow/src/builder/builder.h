// Builders: append values one by one (or in bulk) and finish into an Array.
//
// Every builder derives from ArrayBuilder, whose virtual functions serve
// generic code (JSON reading, nested builders); typed builders add inline,
// non-virtual append functions for hot loops. Appends never fail on the spot:
// a value that cannot be stored (a Utf8 array outgrowing 32-bit offsets, a
// FixedSizeBinary value of the wrong width, ...) records the first error and
// `finish()` returns it. `finish()` hands over the built array and leaves the
// builder empty and reusable with the same type.
// Thread safety: a builder is used by one thread at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-arrow/src/array/array.h"
#include "corvane-base/src/error.h"

namespace corvane::arrow {

class ArrayBuilder {
 public:
  explicit ArrayBuilder(DataType type) : type_(std::move(type)) {}
  virtual ~ArrayBuilder() = default;
  ArrayBuilder(const ArrayBuilder&) = delete;
  ArrayBuilder& operator=(const ArrayBuilder&) = delete;

  const DataType& type() const { return type_; }
  std::int64_t length() const { return length_; }
  std::int64_t null_count() const { return null_count_; }

  // Appends one null slot (nested builders append nulls to their children as
  // the layout needs: a null FixedSizeList slot adds list_size child nulls, a
  // null Struct slot adds a null to every field builder).
  virtual void append_null() = 0;
  virtual void append_nulls(std::int64_t n);
  // Appends an empty value: 0, false, "", an empty list, a struct of empty
  // values; used for non-nullable children under a null parent slot.
  virtual void append_empty() = 0;
  // Appends slots [offset, offset + length) of `src`, which must have this
  // builder's type (checked; a mismatch is recorded as the builder's error).
  // Bulk: buffers are copied range-wise, not value by value.
  virtual void append_array(const Array& src, std::int64_t offset, std::int64_t length) = 0;
  void append_array(const Array& src) { append_array(src, 0, src.length()); }
  // Room for `n` more slots.
  virtual void reserve(std::int64_t n) { validity_.reserve(length_ + n); }
  // The built array, or the first recorded error. Resets the builder.
  Result<Array> finish();

  // Records `error` unless an earlier one is recorded.
  void set_error(Error error) {
    if (!error_) error_ = std::move(error);
  }
  bool has_error() const { return error_.has_value(); }

 protected:
  virtual Result<ArrayDataPtr> finish_data() = 0;
  void mark_valid() {
    if (has_nulls_) validity_.append(true);
    ++length_;
  }
  void mark_valid_n(std::int64_t n);
  void mark_null();
  void mark_null_n(std::int64_t n);
  // Appends validity of src slots [offset, offset+length).
  void mark_from(const Array& src, std::int64_t offset, std::int64_t length);
  // The validity buffer (nullptr when no slot is null) and null count; resets.
  BufferPtr finish_validity();
  bool check_type(const Array& src);

  DataType type_;
  std::int64_t length_ = 0;
  std::int64_t null_count_ = 0;

 private:
  bits::BitmapBuilder validity_;  // materialised at the first null
  bool has_nulls_ = false;
  std::optional<Error> error_;
};

class NullBuilder final : public ArrayBuilder {
 public:
  NullBuilder() : ArrayBuilder(null_type()) {}
  void append_null() override { ++length_, ++null_count_; }
  void append_nulls(std::int64_t n) override { length_ += n, null_count_ += n; }
  void append_empty() override { append_null(); }
  void append_array(const Array& src, std::int64_t offset, std::int64_t length) override;
  using ArrayBuilder::append_array;

 protected:
  Result<ArrayDataPtr> finish_data() override;
};

class BooleanBuilder final : public ArrayBuilder {
 public:
  BooleanBuilder() : ArrayBuilder(boolean()) {}
  void append(bool v) {
    values_.append(v);
    mark_valid();
  }
  void append(std::optional<bool> v) { v ? append(*v) : append_null(); }
  void append_null() override {
    values_.append(false);
    mark_null();
  }
  void append_empty() override { append(false); }
  void append_array(const Array& src, std::int64_t offset, std::int64_t length) override;
  using ArrayBuilder::append_array;
  void reserve(std::int64_t n) override;

 protected:
  Result<ArrayDataPtr> finish_data() override;

 private:
  bits::BitmapBuilder values_;
};

// Fixed-width numbers of C type T. The type must be one whose values are T
// (Int64, Timestamp(any unit/zone), Date32, ...); the default constructor uses
// the plain numeric type for T.
template <class T, TypeId Id>
class NumericBuilder final : public ArrayBuilder {
 public:
  using value_type = T;
  NumericBuilder();
  // For Timestamp (unit, time zone); `type.id` must be Id.
  explicit NumericBuilder(DataType type) : ArrayBuilder(std::move(type)) {}
  void append(T v) {
    values_.push_back(v);
    mark_valid();
  }
  void append(std::optional<T> v) { v ? append(*v) : append_null(); }
  void append_values(std::span<const T> vs) {
    values_.insert(values_.end(), vs.begin(), vs.end());
    mark_valid_n(static_cast<std::int64_t>(vs.size()));
  }
  void append_null() override {
    values_.push_back(T{});
    mark_null();
  }
  void append_nulls(std::int64_t n) override {
    values_.resize(values_.size() + static_cast<std::size_t>(n), T{});
    mark_null_n(n);
  }
  void append_empty() override { append(T{}); }
  void append_array(const Array& src, std::int64_t offset, std::int64_t length) override;
  using ArrayBuilder::append_array;
  void reserve(std::int64_t n) override {
    ArrayBuilder::reserve(n);
    values_.reserve(values_.size() + static_cast<std::size_t>(n));
  }
  // The values appended so far (nulls hold T{}).
  std::span<const T> values() const { return values_; }

 protected:
  Result<ArrayDataPtr> finish_data() override;

 private:
  std::vector<T> values_;
};

using Int8Builder = NumericBuilder<std::int8_t, TypeId::int8>;
using Int16Builder = NumericBuilder<std::int16_t, TypeId::int16>;
using Int32Builder = NumericBuilder<std::int32_t, TypeId::int32>;
using Int64Builder = NumericBuilder<std::int64_t, TypeId::int64>;
using UInt8Builder = NumericBuilder<std::uint8_t, TypeId::uint8>;
using UInt16Builder = NumericBuilder<std::uint16_t, TypeId::uint16>;
using UInt32Builder = NumericBuilder<std::uint32_t, TypeId::uint32>;
using UInt64Builder = NumericBuilder<std::uint64_t, TypeId::uint64>;
using Float32Builder = NumericBuilder<float, TypeId::float32>;
using Float64Builder = NumericBuilder<double, TypeId::float64>;
using Date32Builder = NumericBuilder<std::int32_t, TypeId::date32>;
// Construct with the timestamp type: TimestampBuilder(timestamp(TimeUnit::millisecond, "UTC")).
// The default constructor gives Timestamp(Second, None).
using TimestampBuilder = NumericBuilder<std::int64_t, TypeId::timestamp>;

// Utf8 / LargeUtf8 / Binary / LargeBinary. Values are taken as bytes; Utf8
// builders do not check UTF-8 (Array::validate_full does). Outgrowing the
// offset type records "offset overflow: <Type> array exceeds <max> bytes".
template <class O, TypeId Id>
class BaseBinaryBuilder final : public ArrayBuilder {
 public:
  BaseBinaryBuilder();
  void append(std::string_view v) {
    // Inserting copies the bytes once (resizing first would zero them too).
    bytes_.insert(bytes_.end(), v.begin(), v.end());
    push_offset();
    mark_valid();
  }
  void append(std::span<const std::uint8_t> v) {
    append(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  }
  void append(const char* v) { append(std::string_view(v)); }
  void append(const std::string& v) { append(std::string_view(v)); }
  void append(std::optional<std::string_view> v) { v ? append(*v) : append_null(); }
  void append_null() override {
    push_offset();
    mark_null();
  }
  void append_empty() override { append(std::string_view()); }
  void append_array(const Array& src, std::int64_t offset, std::int64_t length) override;
  using ArrayBuilder::append_array;
  void reserve(std::int64_t n) override {
    ArrayBuilder::reserve(n);
    offsets_.reserve(offsets_.size() + static_cast<std::size_t>(n));
  }
  // Room for `n` more value bytes.
  void reserve_bytes(std::int64_t n) { bytes_.reserve(bytes_.size() + static_cast<std::size_t>(n)); }
  // Value bytes appended so far.
  std::int64_t bytes_length() const { return static_cast<std::int64_t>(bytes_.size()); }
  // Appends every value of `values` (a null for nullopt), their bytes
  // reserved at once so that no value is copied again as the column grows,
  // and frees each string once it is copied; the vector keeps its length.
  void append_taking(std::vector<std::optional<std::string>>& values) {
    std::size_t bytes = 0;
    for (const auto& v : values) {
      if (v) bytes += v->size();
    }
    reserve_bytes(static_cast<std::int64_t>(bytes));
    for (auto& v : values) {
      if (!v) {
        append_null();
        continue;
      }
      append(std::string_view(*v));
      std::string().swap(*v);
    }
  }

 protected:
  Result<ArrayDataPtr> finish_data() override;

 private:
  void push_offset() {
    if (bytes_.size() > static_cast<std::size_t>(std::numeric_limits<O>::max())) {
      record_overflow();
    }
    offsets_.push_back(static_cast<O>(bytes_.size()));
  }
  void record_overflow();

  std::vector<O> offsets_{0};
  std::vector<char> bytes_;
};

using StringBuilder = BaseBinaryBuilder<std::int32_t, TypeId::utf8>;
using LargeStringBuilder = BaseBinaryBuilder<std::int64_t, TypeId::large_utf8>;
using BinaryBuilder = BaseBinaryBuilder<std::int32_t, TypeId::binary>;
using LargeBinaryBuilder = BaseBinaryBuilder<std::int64_t, TypeId::large_binary>;

class FixedSizeBinaryBuilder final : public ArrayBuilder {
 public:
  explicit FixedSizeBinaryBuilder(std::int32_t byte_width);
  // A value of another width records an error (and appends a null slot so
  // the lengths stay aligned).
  void append(std::string_view v);
  void append_null() override;
  void append_empty() override;
  void append_array(const Array& src, std::int64_t offset, std::int64_t length) override;
  using ArrayBuilder::append_array;

 protected:
  Result<ArrayDataPtr> finish_data() override;

 private:
  std::vector<char> bytes_;
};

// List / LargeList. Start a valid slot with append(), then append its items to
// value_builder(); a null slot has no items.
template <class O, TypeId Id>
class BaseListBuilder final : public ArrayBuilder {
 public:
  // `type` must be a list type of id Id and `values` a builder of its item type.
  BaseListBuilder(DataType type, std::unique_ptr<ArrayBuilder> values);
  void append() {
    push_offset();
    mark_valid();
  }
  void append_null() override {
    push_offset();
    mark_null();
  }
  void append_empty() override { append(); }
  void append_array(const Array& src, std::int64_t offset, std::int64_t length) override;
  using ArrayBuilder::append_array;
  ArrayBuilder& value_builder() { return *values_; }
  // The item builder as its concrete type B (the caller knows the item type).
  template <class B>
  B& value_builder_as() {
    return static_cast<B&>(*values_);
  }

 protected:
  Result<ArrayDataPtr> finish_data() override;

 private:
  void push_offset();
  std::vector<O> offsets_;  // start offset of each slot; the end is added by finish
  std::unique_ptr<ArrayBuilder> values_;
};

using ListBuilder = BaseListBuilder<std::int32_t, TypeId::list>;
using LargeListBuilder = BaseListBuilder<std::int64_t, TypeId::large_list>;

// FixedSizeList: append() a valid slot, then exactly list_size items to
// value_builder() (checked at finish).
class FixedSizeListBuilder final : public ArrayBuilder {
 public:
  FixedSizeListBuilder(DataType type, std::unique_ptr<ArrayBuilder> values);
  void append() { mark_valid(); }
  void append_null() override;
  void append_empty() override;
  void append_array(const Array& src, std::int64_t offset, std::int64_t length) override;
  using ArrayBuilder::append_array;
  ArrayBuilder& value_builder() { return *values_; }
  template <class B>
  B& value_builder_as() {
    return static_cast<B&>(*values_);
  }

 protected:
  Result<ArrayDataPtr> finish_data() override;

 private:
  std::unique_ptr<ArrayBuilder> values_;
};

// Struct: append() a valid slot, then exactly one value (or null) to every
// field builder; append_null() appends the null to the fields itself (an empty
// value to a non-nullable field). Field lengths are checked at finish.
class StructBuilder final : public ArrayBuilder {
 public:
  StructBuilder(DataType type, std::vector<std::unique_ptr<ArrayBuilder>> fields);
  void append() { mark_valid(); }
  void append_null() override;
  void append_empty() override;
  void append_array(const Array& src, std::int64_t offset, std::int64_t length) override;
  using ArrayBuilder::append_array;
  std::size_t num_fields() const { return fields_.size(); }
  ArrayBuilder& field_builder(std::size_t i) { return *fields_[i]; }
  template <class B>
  B& field_builder_as(std::size_t i) {
    return static_cast<B&>(*fields_[i]);
  }

 protected:
  Result<ArrayDataPtr> finish_data() override;

 private:
  std::vector<std::unique_ptr<ArrayBuilder>> fields_;
};

// A builder for any type of the model, nested builders included. Fails for a
// malformed type (a list without exactly one child field, a non-positive fixed
// size).
Result<std::unique_ptr<ArrayBuilder>> make_builder(const DataType& type);

// An array of `length` null slots of `type` (children filled as the layout
// needs). Fails like make_builder.
Result<Array> make_array_of_nulls(const DataType& type, std::int64_t length);

// Shorthands for tests and small tables: arrays of the given values, nullopt
// giving a null slot.
Array make_int64_array(const std::vector<std::optional<std::int64_t>>& values);
Array make_string_array(const std::vector<std::optional<std::string_view>>& values);
Array make_boolean_array(const std::vector<std::optional<bool>>& values);
Array make_float64_array(const std::vector<std::optional<double>>& values);

}  // namespace corvane::arrow
