/*
 * Wraps a libstemmer stemmer in a copyable function object that stems one UTF-8 word per call.
 */
#include "corvane-lance/src/fts/snowball_stemmer.h"

#include <libstemmer.h>

#include <memory>
#include <string>

#include "corvane-base/src/text.h"

namespace corvane::lance::fts {

Result<StemFunction> snowball_stem_function(std::string_view language) {
  std::string algorithm = ascii_lower(language);
  sb_stemmer* raw = sb_stemmer_new(algorithm.c_str(), "UTF_8");
  if (raw == nullptr)
    return fail(ErrorKind::unsupported, "no Snowball stemmer for language " + std::string(language));
  // std::function needs a copyable callable, so the copies share one stemmer and the last to go
  // deletes it.
  std::shared_ptr<sb_stemmer> stemmer(raw, sb_stemmer_delete);
  return StemFunction([stemmer](std::string_view word) -> std::string {
    const sb_symbol* out = sb_stemmer_stem(stemmer.get(), reinterpret_cast<const sb_symbol*>(word.data()),
                                           static_cast<int>(word.size()));
    if (out == nullptr) return std::string(word);  // out of memory: keep the word
    // The stem lies in the stemmer's own buffer, which the next call overwrites, so it is copied
    // out here.
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(sb_stemmer_length(stemmer.get())));
  });
}

}  // namespace corvane::lance::fts
