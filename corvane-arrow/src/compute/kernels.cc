/*
 * Builds new arrays from chosen slots of existing ones. take and filter both come down to a list
 * of 64-bit slot indices, which take_data follows through the type tree, writing fresh buffers and
 * calling itself for children; concatenate appends whole arrays to a builder instead. take_data
 * reads memory at the indices without checking them, so the public functions check them first or
 * derive them from a mask of the right length. take_batch and filter_batch apply one index list to
 * each column, which keeps rows together.
 */
#include "corvane-arrow/src/compute/kernels.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "corvane-arrow/src/builder/builder.h"

namespace corvane::arrow {

namespace kernels_impl {

// Index -1 marks a null output slot.
constexpr std::int64_t kNullIndex = -1;

bool slot_is_valid(const ArrayData& d, std::int64_t i) {
  // A null-type array has no validity buffer to look at, so this test comes before buffers[0] is
  // read. A missing bitmap means that the slots are all valid.
  if (d.type.id == TypeId::null) return false;
  return !d.buffers[0] || bits::get(d.buffers[0]->data(), d.offset + i);
}

// Output validity for taking `idx` from `d` (indices relative to d's slots).
// Returns nullptr when every output slot is valid.
BufferPtr take_validity(const ArrayData& d, std::span<const std::int64_t> idx,
                        std::int64_t& null_count) {
  null_count = 0;
  const bool src_nulls = d.buffers[0] != nullptr;
  bool any_null_index = false;
  // Scanning first avoids a bitmap when the source has none and no index is -1. A source with a
  // bitmap gets an output bitmap even if the picked slots are all valid, with null_count 0.
  for (std::int64_t i : idx) any_null_index |= (i == kNullIndex);
  if (!src_nulls && !any_null_index) return nullptr;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(bits::bytes_for(static_cast<std::int64_t>(idx.size()))), 0);
  for (std::size_t k = 0; k < idx.size(); ++k) {
    if (idx[k] != kNullIndex && slot_is_valid(d, idx[k])) {
      bits::set(out.data(), static_cast<std::int64_t>(k));
    } else {
      ++null_count;
    }
  }
  return Buffer::from_vector(std::move(out));
}

// Copies W-byte values; a constant W lets the compiler turn each memcpy into a plain load and
// store. src must already point at the array's first slot, and dst must be zeroed, as slots for -1
// are skipped.
template <std::size_t W>
void gather_fixed(const std::uint8_t* src, std::span<const std::int64_t> idx, std::uint8_t* dst) {
  for (std::size_t k = 0; k < idx.size(); ++k) {
    if (idx[k] == kNullIndex) continue;
    std::memcpy(dst + k * W, src + static_cast<std::size_t>(idx[k]) * W, W);
  }
}

// Runs in two passes: offsets first, which gives the exact byte count, then the bytes. With source
// values ab, c, def and idx {2, -1, 0}, the offsets become 0, 3, 3, 5 and the bytes defab.
// Validity is not consulted, so bytes under a null source slot are copied as well.
template <class O>
Result<ArrayDataPtr> take_binary(const ArrayData& d, std::span<const std::int64_t> idx,
                                 std::shared_ptr<ArrayData> out) {
  const O* so = d.buffers[1]->data_as<O>() + d.offset;
  const std::uint8_t* sb = d.buffers[2]->data();
  std::vector<O> offsets;
  offsets.reserve(idx.size() + 1);
  offsets.push_back(0);
  std::int64_t total = 0;
  for (std::int64_t i : idx) {
    if (i != kNullIndex) total += static_cast<std::int64_t>(so[i + 1] - so[i]);
    if (total > static_cast<std::int64_t>(std::numeric_limits<O>::max())) {
      return fail(ErrorKind::resource_exhausted,
                  fmt::format("offset overflow: {} array exceeds {} bytes",
                              type_id_name(d.type.id), std::numeric_limits<O>::max()));
    }
    offsets.push_back(static_cast<O>(total));
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(total));
  for (std::size_t k = 0; k < idx.size(); ++k) {
    std::int64_t i = idx[k];
    if (i == kNullIndex) continue;
    std::size_t n = static_cast<std::size_t>(so[i + 1] - so[i]);
    // Source offsets count from the start of the data buffer, so d.offset is applied to so but not
    // to sb. Empty values are skipped because data() of an empty vector may be null, which memcpy
    // must not get.
    if (n) std::memcpy(bytes.data() + offsets[k], sb + so[i], n);
  }
  out->buffers.push_back(Buffer::from_vector(std::move(offsets)));
  out->buffers.push_back(Buffer::from_vector(std::move(bytes)));
  return out;
}

Result<ArrayDataPtr> take_data(const ArrayData& d, std::span<const std::int64_t> idx);

// Turns list slots into item slots for the child. With source lists [7, 8], [], [9] and idx {2,
// 0}, child_idx is {2, 0, 1} and the offsets are 0, 1, 3.
template <class O>
Result<ArrayDataPtr> take_list(const ArrayData& d, std::span<const std::int64_t> idx,
                               std::shared_ptr<ArrayData> out) {
  const O* so = d.buffers[1]->data_as<O>() + d.offset;
  std::vector<O> offsets;
  offsets.reserve(idx.size() + 1);
  offsets.push_back(0);
  std::vector<std::int64_t> child_idx;
  for (std::int64_t i : idx) {
    // Null lists become empty, so items that lie under a null source slot are not carried over.
    if (i != kNullIndex && slot_is_valid(d, i)) {
      for (O j = so[i]; j < so[i + 1]; ++j) child_idx.push_back(static_cast<std::int64_t>(j));
    }
    if (child_idx.size() > static_cast<std::size_t>(std::numeric_limits<O>::max())) {
      return fail(ErrorKind::resource_exhausted, "offset overflow: List array exceeds 2147483647 items");
    }
    offsets.push_back(static_cast<O>(child_idx.size()));
  }
  CORVANE_ASSIGN_OR_RETURN(auto child, take_data(*d.children[0], child_idx));
  out->buffers.push_back(Buffer::from_vector(std::move(offsets)));
  out->children.push_back(std::move(child));
  return out;
}

Result<ArrayDataPtr> take_data(const ArrayData& d, std::span<const std::int64_t> idx) {
  auto out = std::make_shared<ArrayData>();
  out->type = d.type;
  out->length = static_cast<std::int64_t>(idx.size());
  // The null type has a length but no buffers, and its whole length counts as null.
  if (d.type.id == TypeId::null) {
    out->null_count = out->length;
    return out;
  }
  // Validity goes in first, as buffers[0], even when it is nullptr; offsets and values are
  // appended after it, and readers such as slot_is_valid rely on that order.
  out->buffers.push_back(take_validity(d, idx, out->null_count));
  switch (d.type.id) {
    case TypeId::boolean: {
      std::vector<std::uint8_t> values(static_cast<std::size_t>(bits::bytes_for(out->length)), 0);
      const std::uint8_t* src = d.buffers[1]->data();
      for (std::size_t k = 0; k < idx.size(); ++k) {
        if (idx[k] != kNullIndex && bits::get(src, d.offset + idx[k])) {
          bits::set(values.data(), static_cast<std::int64_t>(k));
        }
      }
      out->buffers.push_back(Buffer::from_vector(std::move(values)));
      return out;
    }
    case TypeId::utf8:
    case TypeId::binary: return take_binary<std::int32_t>(d, idx, std::move(out));
    case TypeId::large_utf8:
    case TypeId::large_binary: return take_binary<std::int64_t>(d, idx, std::move(out));
    case TypeId::list: return take_list<std::int32_t>(d, idx, std::move(out));
    case TypeId::large_list: return take_list<std::int64_t>(d, idx, std::move(out));
    case TypeId::fixed_size_list: {
      std::int64_t n = d.type.fixed_size;
      std::vector<std::int64_t> child_idx;
      child_idx.reserve(idx.size() * static_cast<std::size_t>(n));
      for (std::int64_t i : idx) {
        for (std::int64_t j = 0; j < n; ++j) {
          // There is no offsets buffer, so the parent's offset is applied here: offset 1, n 3 and
          // i 2 give child slots 9, 10 and 11. A null index adds n null items, as the child must
          // hold n slots for each parent slot.
          child_idx.push_back(i == kNullIndex ? kNullIndex : (d.offset + i) * n + j);
        }
      }
      CORVANE_ASSIGN_OR_RETURN(auto child, take_data(*d.children[0], child_idx));
      out->children.push_back(std::move(child));
      return out;
    }
    case TypeId::struct_: {
      std::vector<std::int64_t> child_idx(idx.begin(), idx.end());
      for (auto& i : child_idx) {
        // take_data on a child does not see the struct's offset, so it is added here. -1 must stay
        // as it is: with an offset of 4 it would turn into slot 3 and pick up a real value.
        if (i != kNullIndex) i += d.offset;
      }
      for (const auto& c : d.children) {
        CORVANE_ASSIGN_OR_RETURN(auto child, take_data(*c, child_idx));
        out->children.push_back(std::move(child));
      }
      return out;
    }
    default: {
      const std::size_t w = static_cast<std::size_t>(bit_width(d.type) / 8);
      // Zero filled, so slots for -1, which the copy loops skip, hold zeros.
      std::vector<std::uint8_t> values(w * idx.size() + (w == 0 ? 0 : 0), 0);
      // Fixed-width values: read through typed widths for the common sizes.
      const std::uint8_t* src = d.buffers[1]->data() + static_cast<std::size_t>(d.offset) * w;
      switch (w) {
        case 1: gather_fixed<1>(src, idx, values.data()); break;
        case 2: gather_fixed<2>(src, idx, values.data()); break;
        case 4: gather_fixed<4>(src, idx, values.data()); break;
        case 8: gather_fixed<8>(src, idx, values.data()); break;
        default:
          for (std::size_t k = 0; k < idx.size(); ++k) {
            if (idx[k] == kNullIndex) continue;
            std::memcpy(values.data() + k * w, src + static_cast<std::size_t>(idx[k]) * w, w);
          }
      }
      // Keep 8-byte alignment for typed access: vector<uint8_t> storage comes
      // from operator new, aligned for any fundamental type.
      out->buffers.push_back(Buffer::from_vector(std::move(values)));
      return out;
    }
  }
}

Status check_indices(std::span<const std::int64_t> idx, std::int64_t length) {
  for (std::int64_t i : idx) {
    if (i != kNullIndex && (i < 0 || i >= length)) {
      return fail(ErrorKind::invalid_request,
                  fmt::format("take index {} is out of bounds for length {}", i, length));
    }
  }
  return {};
}

// Null entries become -1 before their value is read, so whatever lies under them cannot fail the
// bounds test. A non-null -1 is rejected here, unlike in the take overload that gets a span.
template <class T>
Status collect_indices(const Array& indices, std::vector<std::int64_t>& out, std::int64_t length) {
  const T* v = indices.data().buffers[1]->data_as<T>() + indices.offset();
  out.reserve(static_cast<std::size_t>(indices.length()));
  for (std::int64_t k = 0; k < indices.length(); ++k) {
    if (indices.is_null(k)) {
      out.push_back(kNullIndex);
      continue;
    }
    T i = v[k];
    // Compared as unsigned 64-bit values, so that a uint64 index of 2^63 or more fails here
    // instead of turning negative in the cast below.
    if (i < 0 || static_cast<std::uint64_t>(i) >= static_cast<std::uint64_t>(length)) {
      return fail(ErrorKind::invalid_request,
                  fmt::format("take index {} is out of bounds for length {}", i, length));
    }
    out.push_back(static_cast<std::int64_t>(i));
  }
  return {};
}

// A null mask slot counts as false. The indices come out ascending, without repeats and below
// mask.length(), so a caller that has matched the lengths needs no bounds check.
std::vector<std::int64_t> mask_indices(const BooleanArray& mask) {
  std::vector<std::int64_t> idx;
  for (std::int64_t i = 0; i < mask.length(); ++i) {
    if (mask.is_valid(i) && mask.value(i)) idx.push_back(i);
  }
  return idx;
}

}  // namespace kernels_impl

Result<Array> concatenate(std::span<const Array> arrays) {
  if (arrays.empty()) return fail(ErrorKind::invalid_request, "cannot concatenate zero arrays");
  if (arrays.size() == 1) return arrays[0];
  const DataType& type = arrays[0].type();
  std::int64_t total = 0;
  for (const auto& a : arrays) {
    if (!(a.type() == type)) {
      return fail(ErrorKind::invalid_request,
                  fmt::format("cannot concatenate arrays of different types: {} and {}",
                              type.to_string(), a.type().to_string()));
    }
    total += a.length();
  }
  CORVANE_ASSIGN_OR_RETURN(auto b, make_builder(type));
  b->reserve(total);
  for (const auto& a : arrays) b->append_array(a);
  return b->finish();
}

Result<RecordBatch> concatenate_batches(const SchemaPtr& schema,
                                        std::span<const RecordBatch> batches) {
  if (batches.empty()) return RecordBatch::make_empty(schema);
  for (const auto& b : batches) {
    // Columns are joined by position below, so the schemas must agree before that; differing
    // metadata is let through, and the result carries the schema passed in.
    if (!b.schema()->equals_ignoring_metadata(*schema)) {
      return fail(ErrorKind::invalid_request,
                  fmt::format("cannot concatenate a batch of schema {} into schema {}",
                              b.schema()->to_string(), schema->to_string()));
    }
  }
  std::vector<Array> columns;
  std::int64_t rows = 0;
  // Counted from the batches, since a schema without fields leaves no column to take the row count
  // from.
  for (const auto& b : batches) rows += b.num_rows();
  for (std::size_t c = 0; c < schema->num_fields(); ++c) {
    std::vector<Array> parts;
    parts.reserve(batches.size());
    for (const auto& b : batches) parts.push_back(b.column(c));
    CORVANE_ASSIGN_OR_RETURN(auto col, concatenate(parts));
    columns.push_back(std::move(col));
  }
  return RecordBatch::make(schema, std::move(columns), rows);
}

Result<Array> take(const Array& values, std::span<const std::int64_t> indices) {
  CORVANE_TRY(kernels_impl::check_indices(indices, values.length()));
  CORVANE_ASSIGN_OR_RETURN(auto data, kernels_impl::take_data(values.data(), indices));
  return Array(std::move(data));
}

Result<Array> take(const Array& values, const Array& indices) {
  std::vector<std::int64_t> idx;
  // Starts as the error for non-integer index types: the integer cases overwrite it and the
  // default leaves it in place.
  Status st = fail(ErrorKind::invalid_request,
                   fmt::format("take indices must be integers, got {}", indices.type().to_string()));
  switch (indices.type_id()) {
    case TypeId::int8: st = kernels_impl::collect_indices<std::int8_t>(indices, idx, values.length()); break;
    case TypeId::int16: st = kernels_impl::collect_indices<std::int16_t>(indices, idx, values.length()); break;
    case TypeId::int32: st = kernels_impl::collect_indices<std::int32_t>(indices, idx, values.length()); break;
    case TypeId::int64: st = kernels_impl::collect_indices<std::int64_t>(indices, idx, values.length()); break;
    case TypeId::uint8: st = kernels_impl::collect_indices<std::uint8_t>(indices, idx, values.length()); break;
    case TypeId::uint16: st = kernels_impl::collect_indices<std::uint16_t>(indices, idx, values.length()); break;
    case TypeId::uint32: st = kernels_impl::collect_indices<std::uint32_t>(indices, idx, values.length()); break;
    case TypeId::uint64: st = kernels_impl::collect_indices<std::uint64_t>(indices, idx, values.length()); break;
    default: break;
  }
  CORVANE_TRY(st);
  CORVANE_ASSIGN_OR_RETURN(auto data, kernels_impl::take_data(values.data(), idx));
  return Array(std::move(data));
}

Result<RecordBatch> take_batch(const RecordBatch& batch, std::span<const std::int64_t> indices) {
  CORVANE_TRY(kernels_impl::check_indices(indices, batch.num_rows()));
  for (std::int64_t i : indices) {
    // check_indices lets -1 through as the null marker, but here it is refused, so a batch does
    // not gain rows of nulls.
    if (i == kernels_impl::kNullIndex) {
      return fail(ErrorKind::invalid_request, "take index -1 is out of bounds for a batch");
    }
  }
  std::vector<Array> columns;
  for (const auto& c : batch.columns()) {
    CORVANE_ASSIGN_OR_RETURN(auto data, kernels_impl::take_data(c.data(), indices));
    columns.emplace_back(std::move(data));
  }
  return RecordBatch::make(batch.schema(), std::move(columns),
                           static_cast<std::int64_t>(indices.size()));
}

Result<Array> filter(const Array& values, const BooleanArray& mask) {
  if (mask.length() != values.length()) {
    return fail(ErrorKind::invalid_request,
                fmt::format("filter mask has {} slots, the array has {}", mask.length(),
                            values.length()));
  }
  auto idx = kernels_impl::mask_indices(mask);
  // mask_indices gives each slot at most once, so an equal count means that every slot was kept
  // and nothing needs gathering.
  if (static_cast<std::int64_t>(idx.size()) == values.length()) return values;
  CORVANE_ASSIGN_OR_RETURN(auto data, kernels_impl::take_data(values.data(), idx));
  return Array(std::move(data));
}

Result<RecordBatch> filter_batch(const RecordBatch& batch, const BooleanArray& mask) {
  if (mask.length() != batch.num_rows()) {
    return fail(ErrorKind::invalid_request,
                fmt::format("filter mask has {} slots, the batch has {} rows", mask.length(),
                            batch.num_rows()));
  }
  auto idx = kernels_impl::mask_indices(mask);
  // The same shortcut as in filter; it also covers a batch of zero rows.
  if (static_cast<std::int64_t>(idx.size()) == batch.num_rows()) return batch;
  return take_batch(batch, idx);
}

}  // namespace corvane::arrow
