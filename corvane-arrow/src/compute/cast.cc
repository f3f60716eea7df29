/*
 * Converts an array to another type, failing the whole cast at the first value that does not fit.
 * `cast` returns equal types unchanged, asks `can_cast` whether the pair is supported, then picks
 * one of three routes: keep the buffers and change only the type, compute new values or offsets,
 * or format each slot as text through a string builder. Paths that compute new buffers start them
 * at slot 0 of the input's window, so they read inputs from `a.offset()` and pair them with
 * `rebased_validity`. A pair added to `can_cast` needs a matching branch in `cast`, because the
 * last line of `cast` turns whatever is left into text.
 */
#include "corvane-arrow/src/compute/cast.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "corvane-arrow/src/builder/builder.h"
#include "corvane-arrow/src/compute/display.h"
#include "corvane-base/src/text.h"

namespace corvane::arrow {

namespace cast_impl {

// Carries a type as an empty function argument, so that a generic lambda can recover it with
// `decltype(tag)::type`.
template <class T>
struct Tag {
  using type = T;
};

// Calls f(Tag<T>) with the C type of a numeric type id; returns false for
// other ids.
template <class F>
bool visit_numeric(TypeId id, F&& f) {
  // `f` is instantiated for all ten types, so nesting two visits, as `cast` does, compiles
  // `cast_number` for 100 pairs.
  switch (id) {
    case TypeId::int8: f(Tag<std::int8_t>{}); return true;
    case TypeId::int16: f(Tag<std::int16_t>{}); return true;
    case TypeId::int32: f(Tag<std::int32_t>{}); return true;
    case TypeId::int64: f(Tag<std::int64_t>{}); return true;
    case TypeId::uint8: f(Tag<std::uint8_t>{}); return true;
    case TypeId::uint16: f(Tag<std::uint16_t>{}); return true;
    case TypeId::uint32: f(Tag<std::uint32_t>{}); return true;
    case TypeId::uint64: f(Tag<std::uint64_t>{}); return true;
    case TypeId::float32: f(Tag<float>{}); return true;
    case TypeId::float64: f(Tag<double>{}); return true;
    default: return false;
  }
}

// The validity of `a` rebased to offset 0, or nullptr without nulls.
BufferPtr rebased_validity(const Array& a) {
  if (a.null_count() == 0 || !a.validity_bitmap()) return nullptr;
  // At offset 0 the bits already line up and the buffer is shared. Otherwise they are shifted:
  // with offset 3 and length 10, bits 3 to 12 become bits 0 to 9 of a new bitmap.
  if (a.offset() == 0) return a.data().buffers[0];
  std::vector<std::uint8_t> bits(static_cast<std::size_t>(bits::bytes_for(a.length())), 0);
  bits::copy(a.validity_bitmap(), a.offset(), bits.data(), 0, a.length());
  return Buffer::from_vector(std::move(bits));
}

// For a supported type pair whose values do not fit; a pair with no conversion gets `unsupported`
// from `cast` instead.
std::unexpected<Error> cast_error(std::string message) {
  return fail(ErrorKind::invalid_request, std::move(message));
}

template <class From, class To>
Result<Array> cast_number(const Array& a, const DataType& to) {
  const From* in = a.data().buffers[1]->data_as<From>() + a.offset();
  // Zero-filled, so the null slots skipped below hold 0. Whatever the input stores under a null is
  // never range-checked and cannot fail the cast.
  std::vector<To> out(static_cast<std::size_t>(a.length()));
  for (std::int64_t i = 0; i < a.length(); ++i) {
    if (!a.is_valid(i)) continue;
    From v = in[i];
    if constexpr (std::is_integral_v<From> && std::is_integral_v<To>) {
      // `std::in_range` compares by mathematical value across signedness: int64 -1 is rejected for
      // uint64 rather than wrapping round.
      if (!std::in_range<To>(v)) {
        return cast_error(fmt::format("value {} is out of range for {}", v, to.to_string()));
      }
      out[i] = static_cast<To>(v);
    } else if constexpr (std::is_floating_point_v<From> && std::is_integral_v<To>) {
      // Exactly representable integers only; the bounds are powers of two, so
      // the comparisons are exact in floating point.
      constexpr long double lo = static_cast<long double>(std::numeric_limits<To>::min());
      // `hi` is exclusive, one past the maximum. For int8 the range is -128 to below 128: 127.0
      // passes, 128.0 fails here and 1.5 fails the `trunc` test. NaN and infinities are stopped
      // first by `isfinite`.
      constexpr long double hi = static_cast<long double>(std::numeric_limits<To>::max()) + 1.0L;
      long double x = v;
      if (!std::isfinite(v) || std::trunc(x) != x || x < lo || x >= hi) {
        return cast_error(fmt::format("value {} cannot be cast to {} exactly", v, to.to_string()));
      }
      out[i] = static_cast<To>(v);
    } else {
      // Conversions to a floating type are not checked for exactness: int64 9007199254740993
      // becomes the double 9007199254740992.
      out[i] = static_cast<To>(v);
    }
  }
  auto d = std::make_shared<ArrayData>();
  d->type = to;
  d->length = a.length();
  d->null_count = a.null_count();
  d->buffers = {rebased_validity(a), Buffer::from_vector(std::move(out))};
  return Array(std::move(d));
}

// Same buffers under another type of the same layout.
Array retype(const Array& a, const DataType& to) {
  // Copying the whole ArrayData keeps length, null count and offset along with the buffers, so a
  // sliced input needs no rebasing here.
  auto d = std::make_shared<ArrayData>(a.data());
  d->type = to;
  return Array(std::move(d));
}

template <class FromO, class ToO>
Result<Array> cast_offsets(const Array& a, const DataType& to) {
  const FromO* in = a.data().buffers[1]->data_as<FromO>() + a.offset();
  std::vector<ToO> out(static_cast<std::size_t>(a.length() + 1));
  const FromO base = in[0];
  // Measures only the bytes this window spans, so a short slice deep inside a large array can
  // still narrow to 32-bit offsets. Offsets 5, 8, 12 span 7 bytes and become 0, 3, 7.
  if (static_cast<std::int64_t>(in[a.length()] - base) >
      static_cast<std::int64_t>(std::numeric_limits<ToO>::max())) {
    return fail(ErrorKind::resource_exhausted,
                fmt::format("offset overflow: {} bytes do not fit {}", in[a.length()] - base,
                            to.to_string()));
  }
  for (std::int64_t i = 0; i <= a.length(); ++i) out[i] = static_cast<ToO>(in[i] - base);
  auto d = std::make_shared<ArrayData>();
  d->type = to;
  d->length = a.length();
  d->null_count = a.null_count();
  // The value bytes are shared; offsets start at `base` inside them.
  const BufferPtr& bytes = a.data().buffers[2];
  d->buffers = {rebased_validity(a), Buffer::from_vector(std::move(out)),
                Buffer::slice(bytes, static_cast<std::size_t>(base),
                              bytes->size() - static_cast<std::size_t>(base))};
  return Array(std::move(d));
}

Result<Array> cast_binary_like(const Array& a, const DataType& to) {
  bool from_large = has_large_offsets(a.type_id());
  bool to_large = has_large_offsets(to.id);
  // Only binary to string needs the check, since binary bytes may be anything. It runs before the
  // offset width is considered, so both the retype and the re-offset paths are covered; null slots
  // are skipped.
  if (a.type_id() == TypeId::binary || a.type_id() == TypeId::large_binary) {
    if (is_string(to.id)) {
      auto any = *a.as<AnyBinaryArray>();
      for (std::int64_t i = 0; i < a.length(); ++i) {
        if (any.is_valid(i) && !is_valid_utf8(any.view(i))) {
          return cast_error(fmt::format("invalid UTF-8 in slot {}", i));
        }
      }
    }
  }
  if (from_large == to_large) return retype(a, to);
  if (from_large) return cast_offsets<std::int64_t, std::int32_t>(a, to);
  return cast_offsets<std::int32_t, std::int64_t>(a, to);
}

Result<Array> cast_timestamp(const Array& a, const DataType& to) {
  const std::int64_t from_ps = time_unit_per_second(a.type().unit);
  const std::int64_t to_ps = time_unit_per_second(to.unit);
  // The types differ but the unit does not, so the stored integers already mean the same thing.
  if (from_ps == to_ps) return retype(a, to);
  const std::int64_t* in = a.data().buffers[1]->data_as<std::int64_t>() + a.offset();
  std::vector<std::int64_t> out(static_cast<std::size_t>(a.length()));
  for (std::int64_t i = 0; i < a.length(); ++i) {
    if (!a.is_valid(i)) continue;
    std::int64_t v = in[i];
    if (to_ps > from_ps) {
      if (__builtin_mul_overflow(v, to_ps / from_ps, &out[i])) {
        return cast_error(fmt::format("timestamp value {} is out of range for {}", v,
                                      to.to_string()));
      }
    } else {
      std::int64_t f = from_ps / to_ps;
      std::int64_t q = v / f;
      // Division truncates toward zero, so negative values with a remainder are moved down to
      // round toward the past. With a factor of 1000, -1500 gives -1 and then -2, while 1500 gives
      // 1.
      if (v % f != 0 && v < 0) --q;
      out[i] = q;
    }
  }
  auto d = std::make_shared<ArrayData>();
  d->type = to;
  d->length = a.length();
  d->null_count = a.null_count();
  d->buffers = {rebased_validity(a), Buffer::from_vector(std::move(out))};
  return Array(std::move(d));
}

template <class B>
Result<Array> cast_to_text(const Array& a, const DataType& to) {
  B b;
  b.reserve(a.length());
  for (std::int64_t i = 0; i < a.length(); ++i) {
    if (a.is_null(i)) {
      b.append_null();
    } else {
      b.append(format_value(a, i));
    }
  }
  // Errors recorded during the appends surface here, such as text outgrowing the 32-bit offsets of
  // a StringBuilder.
  return b.finish();
}

bool numeric_pair(const DataType& from, const DataType& to) {
  return is_numeric(from.id) && is_numeric(to.id);
}

}  // namespace cast_impl

bool can_cast(const DataType& from, const DataType& to) {
  if (from == to) return true;
  if (from.id == TypeId::null) return true;
  if (cast_impl::numeric_pair(from, to)) return true;
  if (is_string(to.id)) return true;  // display text (or re-offsetting text)
  if (is_binary_like(from.id) && (to.id == TypeId::binary || to.id == TypeId::large_binary)) {
    return true;
  }
  if (from.id == TypeId::timestamp && to.id == TypeId::timestamp) return true;
  if ((from.id == TypeId::timestamp && to.id == TypeId::int64) ||
      (from.id == TypeId::int64 && to.id == TypeId::timestamp) ||
      (from.id == TypeId::date32 && to.id == TypeId::int32) ||
      (from.id == TypeId::int32 && to.id == TypeId::date32)) {
    return true;
  }
  return false;
}

Result<Array> cast(const Array& array, const DataType& to) {
  const DataType& from = array.type();
  if (from == to) return array;
  if (!can_cast(from, to)) {
    return fail(ErrorKind::unsupported,
                fmt::format("unsupported cast from {} to {}", from.to_string(), to.to_string()));
  }
  if (from.id == TypeId::null) return make_array_of_nulls(to, array.length());
  if (cast_impl::numeric_pair(from, to)) {
    // A placeholder that the inner lambda overwrites. It would be returned only if `is_numeric`
    // accepted an id that `visit_numeric` does not list, so the two must agree.
    Result<Array> out = cast_impl::cast_error("unreachable");
    cast_impl::visit_numeric(from.id, [&](auto from_tag) {
      cast_impl::visit_numeric(to.id, [&](auto to_tag) {
        using F = typename decltype(from_tag)::type;
        using T = typename decltype(to_tag)::type;
        out = cast_impl::cast_number<F, T>(array, to);
      });
    });
    return out;
  }
  // Must come before the text fallback, so that strings and binary keep their bytes instead of
  // being formatted for display.
  if (is_binary_like(from.id) && is_binary_like(to.id)) return cast_impl::cast_binary_like(array, to);
  if (from.id == TypeId::timestamp && to.id == TypeId::timestamp) {
    return cast_impl::cast_timestamp(array, to);
  }
  // Serves the integer pairs with timestamp and date32, whose stored values carry over unchanged.
  // String targets are excluded because they need formatting whatever their width.
  if (bit_width(from) == bit_width(to) && !is_string(to.id)) return cast_impl::retype(array, to);
  if (to.id == TypeId::utf8) return cast_impl::cast_to_text<StringBuilder>(array, to);
  return cast_impl::cast_to_text<LargeStringBuilder>(array, to);
}

}  // namespace corvane::arrow
