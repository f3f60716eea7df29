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

// Tokens stored back to back in one buffer, so that a cell of many tokens
// costs no allocation per token. Reusing one list for many texts (clear()
// keeps the capacity) allocates only when a text has more than any before.
// One thread at a time.
class TokenList {
 public:
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  // Token `i` (< size()); valid until the list is next changed.
  std::string_view operator[](std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_).substr(begin, ends_[i] - begin);
  }
  // The bytes of every token, back to back.
  std::size_t byte_size() const { return bytes_.size(); }
  void clear() {
    bytes_.clear();
    ends_.clear();
  }
  void push_back(std::string_view token) {
    bytes_.append(token);
    ends_.push_back(bytes_.size());
  }
  // Appends a token by writing into the buffer: `bytes()` may be appended
  // to, then end_token() makes what was added since the last token one
  // token (nothing when nothing was added).
  std::string& bytes() { return bytes_; }
  void end_token() {
    if (bytes_.size() != (ends_.empty() ? 0 : ends_.back())) ends_.push_back(bytes_.size());
  }
  std::vector<std::string> to_strings() const;

 private:
  std::string bytes_;
  std::vector<std::size_t> ends_;  // end offset of each token in bytes_
};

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

  // The same three appending their tokens to `out` (the same tokens in the
  // same order). On failure `out` may hold some tokens of `value`.
  void tokenize_text_into(std::string_view text, TokenList& out) const;
  Status tokenize_json_into(std::string_view json_text, TokenList& out) const;
  Status tokenize_into(std::string_view value, TokenList& out) const;

  const FtsIndexParams& params() const { return params_; }

 private:
  void finish_token(std::string_view word, TokenList& out) const;

  FtsIndexParams params_;
  std::shared_ptr<const JiebaModel> model_;
  StemFunction stemmer_;
  JiebaMode mode_ = JiebaMode::search;
};

// Lower-cases UTF-8 text: ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic
// and full-width Latin letters; other characters and invalid bytes unchanged.
std::string lower_case_text(std::string_view text);

}  // namespace corvane::lance::fts
