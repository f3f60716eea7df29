/*
 * Cuts UTF-8 text into the longest possible runs of letters and digits, dropping what lies between
 * them. Each decoded code point is classified by two range tables, and the runs are returned as
 * views into the text or as copies.
 */
#include "corvane-lance/src/fts/simple_segmenter.h"

#include "corvane-base/src/utf8.h"

namespace corvane::lance::fts {

namespace simple_segmenter_detail {

// Both ends are inclusive.
struct Range {
  char32_t lo, hi;
};

// Blocks of non-letters; letters and digits inside them are listed below.
constexpr Range kSeparatorBlocks[] = {
    {0x0000, 0x002F}, {0x003A, 0x0040}, {0x005B, 0x0060}, {0x007B, 0x00BF}, {0x00D7, 0x00D7}, {0x00F7, 0x00F7},
    {0x2000, 0x2BFF}, {0x2E00, 0x2E7F}, {0x3000, 0x303F}, {0xE000, 0xF8FF}, {0xFE30, 0xFE6F}, {0xFF00, 0xFF0F},
    {0xFF1A, 0xFF20}, {0xFF3B, 0xFF40}, {0xFF5B, 0xFF65}, {0xFFE0, 0xFFFF}, {0x1F000, 0x1FAFF},
};
constexpr Range kAlphanumericExceptions[] = {
    {0x00AA, 0x00AA}, {0x00B2, 0x00B3}, {0x00B5, 0x00B5}, {0x00B9, 0x00BA}, {0x00BC, 0x00BE},
    {0x2070, 0x2071}, {0x2074, 0x2079}, {0x207F, 0x2089}, {0x2090, 0x209C}, {0x2150, 0x2189},
    {0x2460, 0x249B}, {0x24B6, 0x24FF}, {0x2776, 0x2793}, {0x3005, 0x3007}, {0x3021, 0x3029},
    {0x3031, 0x3035}, {0x3038, 0x303C},
};

bool in(const auto& ranges, char32_t c) {
  for (const auto& r : ranges)
    if (c >= r.lo && c <= r.hi) return true;
  return false;
}

}  // namespace simple_segmenter_detail

namespace ssd = simple_segmenter_detail;

// Exceptions must be tested first because they lie inside separator blocks: 0x00B2 is in 0x007B to
// 0x00BF yet counts as alphanumeric. A code point in neither table counts as alphanumeric too.
bool simple_is_alphanumeric(char32_t c) {
  if (in(ssd::kAlphanumericExceptions, c)) return true;
  return !in(ssd::kSeparatorBlocks, c);
}

void simple_segments_into(std::string_view text, std::vector<std::string_view>& out) {
  std::size_t run = 0;  // start of the current run of letters and digits
  std::size_t i = 0;
  while (i < text.size()) {
    auto step = utf8_decode_at(text, i);
    if (!step.valid || !simple_is_alphanumeric(step.code_point)) {
      // An empty run is skipped, so adjacent separators add nothing: in "ab, c" the comma emits
      // "ab" and moves `run` to 3, the space only moves it to 4. Invalid bytes separate as well.
      if (run < i) out.push_back(text.substr(run, i - run));
      run = i + step.length;
    }
    i += step.length;
  }
  // No separator follows a run that reaches the end, so "c" is emitted here.
  if (run < text.size()) out.push_back(text.substr(run));
}

std::vector<std::string> simple_segments(std::string_view text) {
  std::vector<std::string_view> runs;
  simple_segments_into(text, runs);
  return {runs.begin(), runs.end()};
}

}  // namespace corvane::lance::fts
