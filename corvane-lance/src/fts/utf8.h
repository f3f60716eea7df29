// Stepping through UTF-8 text one code point at a time. Pure; thread safe.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvane::lance::fts {

struct Utf8Step {
  char32_t code_point = 0;
  std::size_t length = 1;  // bytes taken; 1 for an invalid byte
  bool valid = false;
};

// The code point starting at byte `at` of `text` (at < text.size()). An
// invalid or truncated sequence gives valid = false and length 1.
inline Utf8Step utf8_step(std::string_view text, std::size_t at) {
  auto b = static_cast<unsigned char>(text[at]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || at + len > text.size()) return {b, 1, false};
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(text[at + k]);
    if ((c >> 6) != 2) return {b, 1, false};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, len, true};
}

}  // namespace corvane::lance::fts
