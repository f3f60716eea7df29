// UTF-8 (RFC 3629) decoding and encoding: the one decoder of the code base.
// Well-formed means no overlong forms, no surrogates (U+D800..U+DFFF) and
// nothing past U+10FFFF. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

// One character read from UTF-8 text.
struct Utf8Char {
  char32_t code_point = 0;  // the lead byte's value when !valid
  std::size_t length = 1;   // bytes taken; 1 when !valid
  bool valid = false;
};

// The character that starts at byte `at` of `text`; requires at < text.size().
// An ill-formed or truncated sequence gives valid = false and length 1, so a
// caller that steps by `length` visits every byte of it on its own.
inline Utf8Char utf8_decode_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length;
  char32_t cp;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07;
  } else {
    return {lead, 1, false};
  }
  if (text.size() - at < length) return {lead, 1, false};
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) return {lead, 1, false};
    cp = (cp << 6) | (next & 0x3F);
  }
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kSmallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {lead, 1, false};
  return {cp, length, true};
}

// The byte offset of the first ill-formed sequence, or text.size() when the
// whole text is well-formed.
std::size_t utf8_valid_prefix_length(std::string_view text);

// Whether the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// Why `text` is not well-formed, naming the offset of the first bad byte:
// "invalid utf-8 sequence of {n} bytes from index {i}" when n bytes there can
// never start a character, "incomplete utf-8 byte sequence from index {i}"
// when the text ends inside one. Empty for well-formed text.
std::string utf8_error_message(std::string_view text);

// Appends the UTF-8 form of `code_point` (at most U+10FFFF; surrogates are
// written as their three-byte form, for callers that check them first).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace corvane
