// The hash of a token that full-text index builders key their token tables
// by, and the eight-byte word reads it is made of. Header-only: a builder
// hashes every token it reads. Pure; thread safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace corvane::lance::inverted {

// Up to eight bytes of `token` from `at` (at most its size) as a
// little-endian number, zero past the token's end, read without a byte loop.
inline std::uint64_t token_word(std::string_view token, std::size_t at) {
  const char* p = token.data() + at;
  const std::size_t n = token.size() - at;
  std::uint64_t word = 0;
  if (n >= 8) {
    std::memcpy(&word, p, 8);
  } else if (n >= 4) {
    // Two overlapping four-byte reads; the bytes they share agree.
    std::uint32_t low, high;
    std::memcpy(&low, p, 4);
    std::memcpy(&high, p + n - 4, 4);
    word = low | (std::uint64_t{high} << ((n - 4) * 8));
  } else if (n > 0) {
    word = std::uint64_t{static_cast<unsigned char>(p[0])} |
           (std::uint64_t{static_cast<unsigned char>(p[n / 2])} << (n / 2 * 8)) |
           (std::uint64_t{static_cast<unsigned char>(p[n - 1])} << ((n - 1) * 8));
  }
  return word;
}

// A hash of a token, eight bytes at a time.
inline std::uint64_t token_hash(std::string_view token) {
  std::uint64_t h = token.size() * 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < token.size(); i += 8) {
    h = (h ^ token_word(token, i)) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  }
  h *= 0x94D049BB133111EBull;
  return h ^ (h >> 29);
}

}  // namespace corvane::lance::inverted
