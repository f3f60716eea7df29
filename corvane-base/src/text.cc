/*
 * Trims white space and lower-cases ASCII text. The Unicode trim decodes one code point at a time,
 * first from the front and then from the back, and stops at the first that is ill-formed or not
 * white space.
 */
#include "corvane-base/src/text.h"

#include <cstdint>

namespace corvane {

namespace {

// The code point starting at s[i] and its length; length 0 if ill-formed.
std::size_t text_decode_at(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const Utf8Char ch = utf8_decode_at(s, i);
  cp = ch.code_point;
  return ch.valid ? ch.length : 0;
}

bool text_is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::uint32_t cp;
    std::size_t n = text_decode_at(s, start, cp);
    if (n == 0 || !text_is_unicode_space(cp)) break;
    start += n;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last code point.
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    std::uint32_t cp;
    std::size_t n = text_decode_at(s, k, cp);
    // `k + n != end` catches stray continuation bytes: in "x \x80" the step back lands on the
    // space, whose one byte ends before the stray one, so both stay.
    if (n == 0 || k + n != end || !text_is_unicode_space(cp)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::string_view trim_ascii_whitespace(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of non-ASCII characters fall outside this range, so UTF-8 text stays intact, and the
    // locale plays no part.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace corvane
