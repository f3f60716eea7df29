/*
 * Collects values into growing vectors, slot by slot or by copying ranges of existing arrays, and
 * turns them into immutable arrays. ArrayBuilder holds the length, null count, validity bitmap and
 * pending error, while each concrete builder stores values and then calls a mark function so that
 * both advance together. Appends return nothing: a failure is recorded with set_error and reported
 * by finish. finish calls the finish_data of the concrete builder, which moves the vectors into
 * buffers. List and struct builders own child builders, which they append to and finish in turn.
 */
#include "corvane-arrow/src/builder/builder.h"

#include <fmt/format.h>

#include <cstring>

namespace corvane::arrow {

namespace builder_impl {
std::unexpected<Error> builder_error(std::string message) {
  return fail(ErrorKind::invalid_request, std::move(message));
}
const std::uint8_t* validity_of(const Array& a) { return a.validity_bitmap(); }
}  // namespace builder_impl

// ---- ArrayBuilder ---------------------------------------------------------

void ArrayBuilder::append_nulls(std::int64_t n) {
  // One append_null call per slot lets the concrete builder add whatever placeholder its layout
  // needs. A count of zero or less adds nothing.
  for (std::int64_t i = 0; i < n; ++i) append_null();
}

Result<Array> ArrayBuilder::finish() {
  // Must run before the resets below, because finish_data reads the length, the null count and the
  // validity bits.
  auto data = finish_data();
  length_ = 0;
  null_count_ = 0;
  has_nulls_ = false;
  validity_ = bits::BitmapBuilder();
  // An error recorded during the appends takes precedence over one from finish_data. It is removed
  // from the builder as it is returned, so it is not reported a second time.
  if (error_) {
    Error e = std::move(*error_);
    error_.reset();
    return fail(std::move(e));
  }
  if (!data) return fail(std::move(data).error());
  return Array(std::move(*data));
}

void ArrayBuilder::mark_valid_n(std::int64_t n) {
  // Until the first null arrives there is no bitmap to extend, and counting the slots is enough.
  if (has_nulls_) validity_.append_n(n, true);
  length_ += n;
}

void ArrayBuilder::mark_null() { mark_null_n(1); }

void ArrayBuilder::mark_null_n(std::int64_t n) {
  if (n <= 0) return;
  if (!has_nulls_) {
    // The bitmap starts with the first null, so the earlier slots have to be filled in as valid.
    // After 5 valid slots, the first null writes 5 ones here and one zero below, which makes 6
    // bits for 6 slots.
    validity_.append_n(length_, true);
    has_nulls_ = true;
  }
  validity_.append_n(n, false);
  length_ += n;
  null_count_ += n;
}

// Copies the validity of a source range and advances the length. Callers append the matching
// values themselves and must already have checked the range.
void ArrayBuilder::mark_from(const Array& src, std::int64_t offset, std::int64_t length) {
  // Arrays of the null type are handled apart, because their nulls are not described by a bitmap:
  // NullBuilder produces no buffers at all.
  if (src.type_id() == TypeId::null) {
    mark_null_n(length);
    return;
  }
  const std::uint8_t* v = src.validity_bitmap();
  std::int64_t nulls = 0;
  if (v && src.null_count() > 0) {
    // Counts nulls within the requested range only: 10 slots with 7 set bits give 3. The bitmap
    // covers the whole underlying array, so the source's own offset is added.
    nulls = length - bits::count_set(v, src.offset() + offset, length);
  }
  // A range without nulls creates no bitmap, even if the source has nulls elsewhere.
  if (nulls == 0) {
    mark_valid_n(length);
    return;
  }
  if (!has_nulls_) {
    validity_.append_n(length_, true);
    has_nulls_ = true;
  }
  validity_.append_bits(v, src.offset() + offset, length);
  length_ += length;
  null_count_ += nulls;
}

BufferPtr ArrayBuilder::finish_validity() {
  // In the Arrow format a missing validity buffer means that every slot is valid.
  if (!has_nulls_) return nullptr;
  return Buffer::from_vector(validity_.finish());
}

// Records the mismatch and returns false, so the caller can leave before it reads buffers laid out
// for another type.
bool ArrayBuilder::check_type(const Array& src) {
  if (src.type() == type_) return true;
  set_error(Error(ErrorKind::invalid_request,
                  fmt::format("cannot append a {} array to a {} builder", src.type().to_string(),
                              type_.to_string())));
  return false;
}

namespace builder_impl {
// Clamps a requested source range to the source array; returns false when the
// range is out of bounds (and records the error).
bool check_range(ArrayBuilder& b, const Array& src, std::int64_t offset, std::int64_t length) {
  // A range that does not fit is refused whole and not shortened: offset 3 with length 4 on an
  // array of 6 would end at 7, so an error is recorded and nothing is copied.
  if (offset < 0 || length < 0 || offset + length > src.length()) {
    b.set_error(Error(ErrorKind::invalid_request,
                      fmt::format("append range [{}, {}) is outside an array of length {}",
                                  offset, offset + length, src.length())));
    return false;
  }
  return true;
}
}  // namespace builder_impl

// ---- Null -----------------------------------------------------------------

void NullBuilder::append_array(const Array& src, std::int64_t offset, std::int64_t length) {
  if (!check_type(src) || !builder_impl::check_range(*this, src, offset, length)) return;
  append_nulls(length);
}

Result<ArrayDataPtr> NullBuilder::finish_data() {
  auto d = std::make_shared<ArrayData>();
  d->type = type_;
  d->length = length_;
  // Every slot of this type is null, so the length doubles as the null count and no buffers are
  // attached.
  d->null_count = length_;
  return d;
}

// ---- Boolean --------------------------------------------------------------

void BooleanBuilder::append_array(const Array& src, std::int64_t offset, std::int64_t length) {
  if (!check_type(src) || !builder_impl::check_range(*this, src, offset, length)) return;
  // Values are packed bits, so the start is passed as a bit offset and not added to the pointer.
  // Buffer 0 is the validity bitmap and buffer 1 holds the values.
  values_.append_bits(src.data().buffers[1]->data(), src.offset() + offset, length);
  mark_from(src, offset, length);
}

void BooleanBuilder::reserve(std::int64_t n) {
  ArrayBuilder::reserve(n);
  // The bitmap's reserve takes a total, not an increment: with 10 slots present and n of 20, it
  // makes room for 30 bits, which is 4 bytes.
  values_.reserve(length_ + n);
}

Result<ArrayDataPtr> BooleanBuilder::finish_data() {
  auto d = std::make_shared<ArrayData>();
  d->type = type_;
  d->length = length_;
  d->null_count = null_count_;
  d->buffers = {finish_validity(), Buffer::from_vector(values_.finish())};
  return d;
}

// ---- Numeric --------------------------------------------------------------

template <class T, TypeId Id>
NumericBuilder<T, Id>::NumericBuilder() : ArrayBuilder(make_type(Id)) {}

template <class T, TypeId Id>
void NumericBuilder<T, Id>::append_array(const Array& src, std::int64_t offset,
                                         std::int64_t length) {
  if (!check_type(src) || !builder_impl::check_range(*this, src, offset, length)) return;
  // The buffer belongs to the whole underlying array, so both offsets count: a source that starts
  // at 2 and a range that starts at 3 begin at element 5.
  const T* v = src.data().buffers[1]->template data_as<T>() + src.offset() + offset;
  // Values under null slots are copied too, which keeps one entry per slot.
  values_.insert(values_.end(), v, v + length);
  mark_from(src, offset, length);
}

template <class T, TypeId Id>
Result<ArrayDataPtr> NumericBuilder<T, Id>::finish_data() {
  auto d = std::make_shared<ArrayData>();
  d->type = type_;
  d->length = length_;
  d->null_count = null_count_;
  d->buffers = {finish_validity(), Buffer::from_vector(std::move(values_))};
  // A moved-from vector has unspecified contents, so it is assigned afresh before the builder
  // takes more values.
  values_ = {};
  return d;
}

// The member templates are defined in this source file, so each combination used elsewhere must be
// instantiated here. Date32 shares its storage type with int32, and timestamp with int64.
template class NumericBuilder<std::int8_t, TypeId::int8>;
template class NumericBuilder<std::int16_t, TypeId::int16>;
template class NumericBuilder<std::int32_t, TypeId::int32>;
template class NumericBuilder<std::int64_t, TypeId::int64>;
template class NumericBuilder<std::uint8_t, TypeId::uint8>;
template class NumericBuilder<std::uint16_t, TypeId::uint16>;
template class NumericBuilder<std::uint32_t, TypeId::uint32>;
template class NumericBuilder<std::uint64_t, TypeId::uint64>;
template class NumericBuilder<float, TypeId::float32>;
template class NumericBuilder<double, TypeId::float64>;
template class NumericBuilder<std::int32_t, TypeId::date32>;
template class NumericBuilder<std::int64_t, TypeId::timestamp>;

// ---- Binary ---------------------------------------------------------------

template <class O, TypeId Id>
BaseBinaryBuilder<O, Id>::BaseBinaryBuilder() : ArrayBuilder(make_type(Id)) {}

template <class O, TypeId Id>
void BaseBinaryBuilder<O, Id>::record_overflow() {
  set_error(Error(ErrorKind::resource_exhausted,
                  fmt::format("offset overflow: {} array exceeds {} bytes", type_id_name(Id),
                              std::numeric_limits<O>::max())));
}

template <class O, TypeId Id>
void BaseBinaryBuilder<O, Id>::append_array(const Array& src, std::int64_t offset,
                                            std::int64_t length) {
  if (!check_type(src) || !builder_impl::check_range(*this, src, offset, length)) return;
  // Points at the start offset of the first slot in the range. length + 1 entries are read from
  // here, because so[length] marks the end of the last slot.
  const O* so = src.data().buffers[1]->template data_as<O>() + src.offset() + offset;
  const char* sb = reinterpret_cast<const char*>(src.data().buffers[2]->data());
  std::size_t base = bytes_.size();
  bytes_.insert(bytes_.end(), sb + so[0], sb + so[length]);
  // Checked before the narrowing casts below, since a total above the maximum of O cannot be
  // stored as an offset.
  if (bytes_.size() > static_cast<std::size_t>(std::numeric_limits<O>::max())) {
    record_overflow();
    // Keep lengths aligned; the builder fails at finish anyway.
    offsets_.insert(offsets_.end(), static_cast<std::size_t>(length), 0);
  } else {
    // Offsets are shifted from the source's bytes to this builder's. With base 10 and source
    // offsets 4, 7, 9, the loop adds 13 and 15. It starts at 1 because the last offset already
    // stored, 10 here, is also where the first new slot begins.
    for (std::int64_t i = 1; i <= length; ++i) {
      offsets_.push_back(static_cast<O>(base + static_cast<std::size_t>(so[i] - so[0])));
    }
  }
  mark_from(src, offset, length);
}

template <class O, TypeId Id>
Result<ArrayDataPtr> BaseBinaryBuilder<O, Id>::finish_data() {
  auto d = std::make_shared<ArrayData>();
  d->type = type_;
  d->length = length_;
  d->null_count = null_count_;
  d->buffers = {finish_validity(), Buffer::from_vector(std::move(offsets_)),
                Buffer::from_vector(std::move(bytes_))};
  // The vector always holds one entry more than there are slots, so a fresh start needs the
  // leading zero, not an empty vector.
  offsets_ = {0};
  bytes_ = {};
  return d;
}

template class BaseBinaryBuilder<std::int32_t, TypeId::utf8>;
template class BaseBinaryBuilder<std::int64_t, TypeId::large_utf8>;
template class BaseBinaryBuilder<std::int32_t, TypeId::binary>;
template class BaseBinaryBuilder<std::int64_t, TypeId::large_binary>;

// ---- FixedSizeBinary ------------------------------------------------------

FixedSizeBinaryBuilder::FixedSizeBinaryBuilder(std::int32_t byte_width)
    : ArrayBuilder(fixed_size_binary(byte_width)) {}

void FixedSizeBinaryBuilder::append(std::string_view v) {
  if (static_cast<std::int64_t>(v.size()) != type_.fixed_size) {
    set_error(Error(ErrorKind::invalid_request,
                    fmt::format("value of {} bytes does not fit {}", v.size(), type_.to_string())));
    // The rejected value still takes a slot, as null, so the length stays in step with the number
    // of append calls. The error itself comes out at finish.
    append_null();
    return;
  }
  bytes_.insert(bytes_.end(), v.begin(), v.end());
  mark_valid();
}

void FixedSizeBinaryBuilder::append_null() {
  // There are no offsets in this layout: slot i starts at i * fixed_size. A null slot must
  // therefore occupy its full width, filled with zeros.
  bytes_.resize(bytes_.size() + static_cast<std::size_t>(type_.fixed_size), 0);
  mark_null();
}

void FixedSizeBinaryBuilder::append_empty() {
  // Stores the same zero bytes as a null but marks the slot valid. StructBuilder relies on this
  // for non-nullable fields under a null struct.
  bytes_.resize(bytes_.size() + static_cast<std::size_t>(type_.fixed_size), 0);
  mark_valid();
}

void FixedSizeBinaryBuilder::append_array(const Array& src, std::int64_t offset,
                                          std::int64_t length) {
  if (!check_type(src) || !builder_impl::check_range(*this, src, offset, length)) return;
  std::size_t w = static_cast<std::size_t>(type_.fixed_size);
  // Slots are turned into bytes by the width: with width 16, source offset 2 and range offset 1,
  // copying starts at byte 48.
  const char* s = reinterpret_cast<const char*>(src.data().buffers[1]->data()) +
                  (src.offset() + offset) * static_cast<std::int64_t>(w);
  bytes_.insert(bytes_.end(), s, s + length * static_cast<std::int64_t>(w));
  mark_from(src, offset, length);
}

Result<ArrayDataPtr> FixedSizeBinaryBuilder::finish_data() {
  auto d = std::make_shared<ArrayData>();
  d->type = type_;
  d->length = length_;
  d->null_count = null_count_;
  d->buffers = {finish_validity(), Buffer::from_vector(std::move(bytes_))};
  bytes_ = {};
  return d;
}

// ---- List -----------------------------------------------------------------

template <class O, TypeId Id>
BaseListBuilder<O, Id>::BaseListBuilder(DataType type, std::unique_ptr<ArrayBuilder> values)
    : ArrayBuilder(std::move(type)), values_(std::move(values)) {}

// Stores the current item count as the start of the next list, so it belongs before that list's
// items are appended. On overflow the entry is pushed all the same, which keeps one offset per
// list while the recorded error makes finish fail.
template <class O, TypeId Id>
void BaseListBuilder<O, Id>::push_offset() {
  std::int64_t n = values_->length();
  if (n > static_cast<std::int64_t>(std::numeric_limits<O>::max())) {
    set_error(Error(ErrorKind::resource_exhausted,
                    fmt::format("offset overflow: {} array exceeds {} items", type_id_name(Id),
                                std::numeric_limits<O>::max())));
  }
  offsets_.push_back(static_cast<O>(n));
}

template <class O, TypeId Id>
void BaseListBuilder<O, Id>::append_array(const Array& src, std::int64_t offset,
                                          std::int64_t length) {
  if (!check_type(src) || !builder_impl::check_range(*this, src, offset, length)) return;
  const O* so = src.data().buffers[1]->template data_as<O>() + src.offset() + offset;
  // Read before the items are appended below, as that call moves the child's length.
  std::int64_t base = values_->length();
  // offsets_ holds starts only, and the end of a list is the next start or the entry added in
  // finish_data. With 5 items present and source offsets 2, 4, 9 for two lists, this pushes 5 and
  // 7, and then items 2 up to 9 are copied, which brings the child to 12.
  for (std::int64_t i = 0; i < length; ++i) {
    std::int64_t start = base + static_cast<std::int64_t>(so[i] - so[0]);
    if (start > static_cast<std::int64_t>(std::numeric_limits<O>::max())) {
      set_error(Error(ErrorKind::resource_exhausted,
                      fmt::format("offset overflow: {} array exceeds {} items", type_id_name(Id),
                                  std::numeric_limits<O>::max())));
    }
    offsets_.push_back(static_cast<O>(start));
  }
  // List offsets already refer to positions in the child, so the parent's offset is not added
  // again. Any offset of the child itself is applied by the child's append_array.
  values_->append_array(Array(src.data().children[0]), static_cast<std::int64_t>(so[0]),
                        static_cast<std::int64_t>(so[length] - so[0]));
  mark_from(src, offset, length);
}

template <class O, TypeId Id>
Result<ArrayDataPtr> BaseListBuilder<O, Id>::finish_data() {
  // Adds the end of the last list. It must come before values_->finish(), which resets the child's
  // length to 0. With no lists at all, the result is the single offset 0.
  offsets_.push_back(static_cast<O>(values_->length()));
  auto items = values_->finish();
  if (!items) return fail(std::move(items).error());
  auto d = std::make_shared<ArrayData>();
  d->type = type_;
  d->length = length_;
  d->null_count = null_count_;
  d->buffers = {finish_validity(), Buffer::from_vector(std::move(offsets_))};
  d->children = {items->data_ptr()};
  offsets_ = {};
  return d;
}

template class BaseListBuilder<std::int32_t, TypeId::list>;
template class BaseListBuilder<std::int64_t, TypeId::large_list>;

// ---- FixedSizeList --------------------------------------------------------

FixedSizeListBuilder::FixedSizeListBuilder(DataType type, std::unique_ptr<ArrayBuilder> values)
    : ArrayBuilder(std::move(type)), values_(std::move(values)) {}

void FixedSizeListBuilder::append_null() {
  // Without offsets, list i always starts at item i * fixed_size, so even a null list must fill
  // its share of the child.
  values_->append_nulls(type_.fixed_size);
  mark_null();
}

void FixedSizeListBuilder::append_empty() {
  for (std::int32_t i = 0; i < type_.fixed_size; ++i) values_->append_empty();
  mark_valid();
}

void FixedSizeListBuilder::append_array(const Array& src, std::int64_t offset,
                                        std::int64_t length) {
  if (!check_type(src) || !builder_impl::check_range(*this, src, offset, length)) return;
  std::int64_t n = type_.fixed_size;
  // List positions are scaled to item positions: with size 3, source offset 1, range offset 2 and
  // length 2, the child copies 6 items starting at item 9.
  values_->append_array(Array(src.data().children[0]), (src.offset() + offset) * n, length * n);
  mark_from(src, offset, length);
}

Result<ArrayDataPtr> FixedSizeListBuilder::finish_data() {
  std::int64_t want = length_ * type_.fixed_size;
  // Read before the child is finished, since finish resets its length.
  std::int64_t got = values_->length();
  auto items = values_->finish();
  if (!items) return fail(std::move(items).error());
  // Items are appended to the child separately from the lists, so the totals are compared here: 4
  // lists of size 3 need exactly 12 items.
  if (got != want) {
    return builder_impl::builder_error(fmt::format(
        "{} holds {} items for {} lists, expected {}", type_.to_string(), got, length_, want));
  }
  auto d = std::make_shared<ArrayData>();
  d->type = type_;
  d->length = length_;
  d->null_count = null_count_;
  d->buffers = {finish_validity()};
  d->children = {items->data_ptr()};
  return d;
}

// ---- Struct ---------------------------------------------------------------

StructBuilder::StructBuilder(DataType type, std::vector<std::unique_ptr<ArrayBuilder>> fields)
    : ArrayBuilder(std::move(type)), fields_(std::move(fields)) {}

void StructBuilder::append_null() {
  // Each field has to advance by one slot even when the struct is null, or later rows would no
  // longer line up. A non-nullable field gets an empty value, so that no null appears in it.
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (type_.children[i].nullable) {
      fields_[i]->append_null();
    } else {
      fields_[i]->append_empty();
    }
  }
  mark_null();
}

void StructBuilder::append_empty() {
  for (auto& f : fields_) f->append_empty();
  mark_valid();
}

void StructBuilder::append_array(const Array& src, std::int64_t offset, std::int64_t length) {
  if (!check_type(src) || !builder_impl::check_range(*this, src, offset, length)) return;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    // The children are addressed from the start of the underlying struct array, so the struct's
    // own offset is added for each of them.
    fields_[i]->append_array(Array(src.data().children[i]), src.offset() + offset, length);
  }
  mark_from(src, offset, length);
}

Result<ArrayDataPtr> StructBuilder::finish_data() {
  auto d = std::make_shared<ArrayData>();
  d->type = type_;
  d->length = length_;
  d->null_count = null_count_;
  d->buffers = {finish_validity()};
  std::optional<Error> first_error;
  // The loop carries on after a failure so that every child builder is finished and its length is
  // reset. Only the first error is kept and returned.
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    std::int64_t got = fields_[i]->length();
    auto child = fields_[i]->finish();
    if (!child) {
      if (!first_error) first_error = std::move(child).error();
      continue;
    }
    // Fields are filled independently of the struct's slots, so a missed or extra append shows up
    // here as a length that differs from length_.
    if (got != length_ && !first_error) {
      first_error = Error(ErrorKind::invalid_request,
                          fmt::format("struct field '{}' has {} values, the struct has {} slots",
                                      type_.children[i].name, got, length_));
    }
    d->children.push_back(child->data_ptr());
  }
  if (first_error) return fail(std::move(*first_error));
  return d;
}

// ---- factories ------------------------------------------------------------

Result<std::unique_ptr<ArrayBuilder>> make_builder(const DataType& type) {
  // Nested types recurse to create their child builders, and an error deep in the type is returned
  // unchanged. An id that matches no case leaves the switch and reaches the error at the end.
  switch (type.id) {
    case TypeId::null: return std::make_unique<NullBuilder>();
    case TypeId::boolean: return std::make_unique<BooleanBuilder>();
    case TypeId::int8: return std::make_unique<Int8Builder>();
    case TypeId::int16: return std::make_unique<Int16Builder>();
    case TypeId::int32: return std::make_unique<Int32Builder>();
    case TypeId::int64: return std::make_unique<Int64Builder>();
    case TypeId::uint8: return std::make_unique<UInt8Builder>();
    case TypeId::uint16: return std::make_unique<UInt16Builder>();
    case TypeId::uint32: return std::make_unique<UInt32Builder>();
    case TypeId::uint64: return std::make_unique<UInt64Builder>();
    case TypeId::float32: return std::make_unique<Float32Builder>();
    case TypeId::float64: return std::make_unique<Float64Builder>();
    case TypeId::utf8: return std::make_unique<StringBuilder>();
    case TypeId::large_utf8: return std::make_unique<LargeStringBuilder>();
    case TypeId::binary: return std::make_unique<BinaryBuilder>();
    case TypeId::large_binary: return std::make_unique<LargeBinaryBuilder>();
    case TypeId::date32: return std::make_unique<Date32Builder>();
    // Receives the whole type, whereas the other numeric builders make theirs from the type id
    // alone.
    case TypeId::timestamp: return std::make_unique<TimestampBuilder>(type);
    case TypeId::fixed_size_binary:
      if (type.fixed_size < 0) return builder_impl::builder_error("negative FixedSizeBinary width");
      return std::make_unique<FixedSizeBinaryBuilder>(type.fixed_size);
    case TypeId::list:
    case TypeId::large_list:
    case TypeId::fixed_size_list: {
      // Has to precede the use of children[0] below.
      if (type.children.size() != 1) {
        return builder_impl::builder_error(
            fmt::format("{} type needs exactly one item field", type_id_name(type.id)));
      }
      CORVANE_ASSIGN_OR_RETURN(auto items, make_builder(type.children[0].type));
      if (type.id == TypeId::list) return std::make_unique<ListBuilder>(type, std::move(items));
      if (type.id == TypeId::large_list) {
        return std::make_unique<LargeListBuilder>(type, std::move(items));
      }
      if (type.fixed_size < 0) return builder_impl::builder_error("negative FixedSizeList size");
      return std::make_unique<FixedSizeListBuilder>(type, std::move(items));
    }
    case TypeId::struct_: {
      std::vector<std::unique_ptr<ArrayBuilder>> fields;
      // Builders are created in the order of type.children, because StructBuilder uses one index
      // for both the child type and its builder.
      for (const auto& f : type.children) {
        CORVANE_ASSIGN_OR_RETURN(auto b, make_builder(f.type));
        fields.push_back(std::move(b));
      }
      return std::make_unique<StructBuilder>(type, std::move(fields));
    }
  }
  return builder_impl::builder_error("unknown data type");
}

Result<Array> make_array_of_nulls(const DataType& type, std::int64_t length) {
  CORVANE_ASSIGN_OR_RETURN(auto b, make_builder(type));
  // Nested types fill their children as well: 3 nulls of a FixedSizeList of size 4 produce 12 null
  // items.
  b->append_nulls(length);
  return b->finish();
}

Array make_int64_array(const std::vector<std::optional<std::int64_t>>& values) {
  Int64Builder b;
  for (const auto& v : values) b.append(v);
  // finish moves the builder's vectors into the array's buffers, so the result does not depend on
  // the local builder that ends here.
  return *b.finish();
}

Array make_string_array(const std::vector<std::optional<std::string_view>>& values) {
  StringBuilder b;
  for (const auto& v : values) b.append(v);
  return *b.finish();
}

Array make_boolean_array(const std::vector<std::optional<bool>>& values) {
  BooleanBuilder b;
  for (const auto& v : values) b.append(v);
  return *b.finish();
}

Array make_float64_array(const std::vector<std::optional<double>>& values) {
  Float64Builder b;
  for (const auto& v : values) b.append(v);
  return *b.finish();
}

}  // namespace corvane::arrow
