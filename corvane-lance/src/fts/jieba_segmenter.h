// Jieba word segmentation of Chinese text mixed with Latin words and numbers.
//
// A sentence is split into blocks of segmentable characters (CJK ideographs,
// ASCII letters and digits, and "+#&._%-"); everything else becomes one token
// per character, white space runs per character too ("\r\n" stays one token).
// Inside a block every dictionary word starting at each position forms a
// directed acyclic graph; the path of maximum total log probability (word
// frequency over the dictionary total, unknown words counting 1) is chosen by
// dynamic programming from the end of the block. Runs of single characters left
// over by that path that are not dictionary words are cut again by a BMES hidden
// Markov model (Viterbi), which finds unknown words; Latin letters and digits in
// such runs are kept together ("Hello", "3.14%").
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"

namespace corvane::lance::fts {

// The loaded dictionary and model tables. Immutable after loading; share it
// freely between threads.
class JiebaModel {
 public:
  // Parses a dictionary ("word freq [tag]" lines) and the three model tables
  // (see jieba_data.h for their text form). Fails with invalid data on a
  // malformed line or table. The inputs are copied; they need not outlive it.
  static Result<std::shared_ptr<const JiebaModel>> load(std::string_view dictionary,
                                                        std::string_view hmm_start,
                                                        std::string_view hmm_transition,
                                                        std::string_view hmm_emission);

  // The model carried in the executable, prepared when the library was
  // built and used in place; thread-safe.
  static Result<std::shared_ptr<const JiebaModel>> bundled();

  // The model from `dictionary_path` (a dict.txt file) with the bundled model
  // tables. Fails when the file cannot be read or is malformed.
  static Result<std::shared_ptr<const JiebaModel>> from_dictionary_file(
      const std::string& dictionary_path);

  // Accurate-mode segmentation of UTF-8 `text`: the tokens, in order, whose
  // concatenation is `text`. Invalid UTF-8 bytes become single-byte tokens.
  std::vector<std::string> cut(std::string_view text) const;

  // Search-mode segmentation: like cut, but before each word longer than two
  // (three) characters its dictionary sub-words of two (three) characters are
  // emitted as extra tokens.
  std::vector<std::string> cut_for_search(std::string_view text) const;

  // cut and cut_for_search appending their tokens to `out` as views into
  // `text` (valid while `text` is), without a copy of each token. Each
  // calling thread remembers the cuts of up to 32,768 short ASCII words of
  // the last model it used (a few megabytes, freed when the thread ends).
  void cut_into(std::string_view text, std::vector<std::string_view>& out) const;
  void cut_for_search_into(std::string_view text, std::vector<std::string_view>& out) const;

  // The frequency of `word` in the dictionary; 0 for prefixes and unknown words.
  double frequency(std::string_view word) const;
  std::size_t word_count() const { return word_count_; }

  struct Impl;
  ~JiebaModel();
  explicit JiebaModel(std::unique_ptr<Impl> impl, std::size_t word_count);

 private:
  std::unique_ptr<Impl> impl_;
  std::size_t word_count_ = 0;
};

}  // namespace corvane::lance::fts
