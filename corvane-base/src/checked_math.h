// Overflow-safe arithmetic for sizes, offsets and counts read from files.
//
// Every function is pure and thread safe. The optional forms return nullopt
// when the exact result does not fit the result type; `range_within` answers
// whether [offset, offset + length) lies inside a buffer of `size` bytes
// without ever computing a wrapped sum.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <type_traits>

namespace corvane {

// a + b, or nullopt when it does not fit R.
template <std::integral R = std::uint64_t, std::integral A, std::integral B>
constexpr std::optional<R> checked_add(A a, B b) {
  R out{};
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// a - b, or nullopt when it does not fit R (for unsigned R: when b > a).
template <std::integral R = std::uint64_t, std::integral A, std::integral B>
constexpr std::optional<R> checked_sub(A a, B b) {
  R out{};
  if (__builtin_sub_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// a * b, or nullopt when it does not fit R.
template <std::integral R = std::uint64_t, std::integral A, std::integral B>
constexpr std::optional<R> checked_mul(A a, B b) {
  R out{};
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// `value` converted to R, or nullopt when it is out of R's range (negative
// values into unsigned types included).
template <std::integral R, std::integral V>
constexpr std::optional<R> checked_cast(V value) {
  R out{};
  if (__builtin_add_overflow(value, 0, &out)) return std::nullopt;
  return out;
}

// True when [offset, offset + length) lies within [0, size).
constexpr bool range_within(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return offset <= size && length <= size - offset;
}

// The most bytes a zstd frame of `frame_bytes` bytes can decode to: every
// block carries at least 3 header bytes and 1 content byte and yields at most
// 128 KiB. Unlike the frame's own content-size field this cannot be forged.
constexpr std::uint64_t zstd_output_bound(std::uint64_t frame_bytes) {
  return (frame_bytes / 4 + 1) * (std::uint64_t{128} << 10);
}

}  // namespace corvane
