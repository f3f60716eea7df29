// The "simple" base tokenizer: maximal runs of letters and digits, everything
// else separates. Letters and digits are ASCII alphanumerics and every other
// code point outside the punctuation, symbol, space and private-use blocks
// (Latin-1 signs, general and CJK punctuation, arrows to dingbats, emoji,
// full-width punctuation). Pure; thread safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::lance::fts {

// The runs of letters and digits of UTF-8 `text`, in order. Invalid bytes
// separate.
std::vector<std::string> simple_segments(std::string_view text);

// The same runs appended to `out` as views into `text` (each run is one
// stretch of its bytes), valid while `text` is.
void simple_segments_into(std::string_view text, std::vector<std::string_view>& out);

// Whether code point `c` counts as a letter or digit.
bool simple_is_alphanumeric(char32_t c);

}  // namespace corvane::lance::fts
