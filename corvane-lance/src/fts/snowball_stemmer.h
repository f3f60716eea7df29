// Snowball stemming through libstemmer.
#pragma once

#include <string_view>

#include "corvane-base/src/error.h"
#include "corvane-lance/src/fts/tokenizer.h"

namespace corvane::lance::fts {

// A stem function for `language` ("English", "German", ... or the Snowball
// algorithm names "english", "en", ...; case-insensitive) over UTF-8 words.
// The function owns its stemmer: call it from one thread at a time (copies
// share the stemmer). Fails as unsupported for a language libstemmer does not
// know.
Result<StemFunction> snowball_stem_function(std::string_view language);

}  // namespace corvane::lance::fts
