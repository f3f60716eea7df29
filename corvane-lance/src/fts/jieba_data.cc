// Embeds the Jieba data files from the Debian python3-jieba package with the
// assembler's .incbin, so no generator step or copy of the 5 MB dictionary is
// needed in the source tree. The package is a build dependency
// (scripts/install-deps).
#include "corvane-lance/src/fts/jieba_data.h"

#include <string>
#include <unordered_set>

#define CORVANE_JIEBA_DIR "/usr/lib/python3/dist-packages/jieba/"

// Each blob: a start symbol, the bytes, an end symbol. Read-only section.
#define CORVANE_JIEBA_INCBIN(name, file)                               \
  __asm__(".pushsection .rodata.corvane_jieba_" #name ",\"a\",@progbits\n" \
          ".global corvane_jieba_" #name "_begin\n"                     \
          ".global corvane_jieba_" #name "_end\n"                       \
          "corvane_jieba_" #name "_begin:\n"                            \
          ".incbin \"" CORVANE_JIEBA_DIR file "\"\n"                    \
          "corvane_jieba_" #name "_end:\n"                              \
          ".popsection\n");                                             \
  extern "C" const char corvane_jieba_##name##_begin[];                 \
  extern "C" const char corvane_jieba_##name##_end[];

CORVANE_JIEBA_INCBIN(dict, "dict.txt")
CORVANE_JIEBA_INCBIN(start, "finalseg/prob_start.py")
CORVANE_JIEBA_INCBIN(trans, "finalseg/prob_trans.py")
CORVANE_JIEBA_INCBIN(emit, "finalseg/prob_emit.py")

namespace corvane::lance::fts {

namespace jieba_data_detail {

std::string_view blob(const char* begin, const char* end) {
  return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

std::string drop_repeated_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::unordered_set<std::string_view> seen;
  seen.reserve(400000);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t stop = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(pos, stop - pos);
    if (seen.insert(line).second) out.append(line);
    pos = stop;
  }
  return out;
}

}  // namespace jieba_data_detail

std::string_view packaged_jieba_dictionary() {
  return jieba_data_detail::blob(corvane_jieba_dict_begin, corvane_jieba_dict_end);
}

std::string_view bundled_jieba_dictionary() {
  static const std::string reconciled =
      jieba_data_detail::drop_repeated_lines(packaged_jieba_dictionary());
  return reconciled;
}

std::string_view bundled_jieba_hmm_start() {
  return jieba_data_detail::blob(corvane_jieba_start_begin, corvane_jieba_start_end);
}
std::string_view bundled_jieba_hmm_transition() {
  return jieba_data_detail::blob(corvane_jieba_trans_begin, corvane_jieba_trans_end);
}
std::string_view bundled_jieba_hmm_emission() {
  return jieba_data_detail::blob(corvane_jieba_emit_begin, corvane_jieba_emit_end);
}

}  // namespace corvane::lance::fts
