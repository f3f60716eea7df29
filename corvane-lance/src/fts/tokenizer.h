// The full-text tokenizer pipeline: a base segmenter, then lower-casing, an
// optional stemmer, and the length filter. Text columns are tokenised as text;
// JSON columns ("json" tokenisation) have the keys and scalar values of each
// document tokenised the same way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-lance/src/fts/jieba_segmenter.h"

namespace corvane::lance::fts {

// Inverted-index parameters, as recorded with an index so that an existing
// index can be compared with the wanted one.
struct FtsIndexParams {
  std::string base_tokenizer = "simple";
  std::string language = "English";  // stemmer language
  bool with_position = false;
  std::optional<std::uint32_t> max_token_length = 40;  // tokens of this many bytes or more are dropped
  bool lower_case = true;
  bool stem = true;
  bool remove_stop_words = true;
  bool ascii_folding = true;
  std::optional<std::string> tokenisation;  // "json" for JSON columns; none for text
  bool operator==(const FtsIndexParams&) const = default;
};

// The parameters of the Storyline full-text indexes: base tokenizer
// "jieba/default", lower-casing on, stemming, stop words and ASCII folding off,
// no positions, and `tokenisation` ("json" for JSON columns, none for text).
FtsIndexParams fts_index_params_jieba(std::optional<std::string> tokenisation);

// How the Jieba segmenter cuts: accurate mode, or search mode that also emits
// the dictionary sub-words of long words (what the index library's Jieba
// tokenizer uses, so that queries and documents meet on the same sub-words).
enum class JiebaMode : std::uint8_t { accurate, search };

// Maps one lower-cased token to its stem. Must be safe to call from the thread
// that owns the Tokenizer.
using StemFunction = std::function<std::string(std::string_view)>;

// A configured pipeline. Not thread-safe (stemmers keep state); make one per
// thread. The Jieba model is shared and immutable.
class Tokenizer {
 public:
  // Builds the pipeline for `params` with the Jieba model `model` (required
  // for base tokenizer "jieba/default"; "simple" splits at every character
  // that is not a letter or digit, see simple_segmenter.h). Fails as
  // unsupported for any other base tokenizer or tokenisation, and for stop-word removal and ASCII
  // folding. With stemming on, `stemmer` is used when given, else the Snowball
  // stemmer of `params.language` (failing when there is none). `mode` applies
  // to Jieba.
  static Result<Tokenizer> make(const FtsIndexParams& params,
                                std::shared_ptr<const JiebaModel> model,
                                StemFunction stemmer = {}, JiebaMode mode = JiebaMode::search);

  // The tokens of UTF-8 text, in order (duplicates kept). Tokens made only of
  // white space are dropped.
  std::vector<std::string> tokenize_text(std::string_view text) const;

  // The tokens of a JSON document: every object key and every string, number
  // and boolean value tokenised as text, in document order (keys sorted).
  // Fails with invalid data when `json_text` is not JSON.
  Result<std::vector<std::string>> tokenize_json(std::string_view json_text) const;

  // tokenize_json for "json" tokenisation, tokenize_text otherwise.
  Result<std::vector<std::string>> tokenize(std::string_view value) const;

  const FtsIndexParams& params() const { return params_; }

 private:
  void finish_token(std::string_view word, std::vector<std::string>& out) const;

  FtsIndexParams params_;
  std::shared_ptr<const JiebaModel> model_;
  StemFunction stemmer_;
  JiebaMode mode_ = JiebaMode::search;
};

// Lower-cases UTF-8 text: ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic
// and full-width Latin letters; other characters and invalid bytes unchanged.
std::string lower_case_text(std::string_view text);

}  // namespace corvane::lance::fts
