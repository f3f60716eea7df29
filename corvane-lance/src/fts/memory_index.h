// An in-memory inverted index: postings per token with BM25 scoring, and the
// match query over it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-lance/src/fts/tokenizer.h"

namespace corvane::lance::fts {

// How the tokens of a match query combine: any token (or) or every token (and).
enum class MatchOperator : std::uint8_t { any, all };

// One row that matched, with its BM25 score.
struct ScoredRow {
  std::uint64_t row_id = 0;
  float score = 0;
  bool operator==(const ScoredRow&) const = default;
};

// One posting: a document (position in insertion order) and how often the
// token occurs in it.
struct Posting {
  std::uint32_t doc = 0;
  std::uint32_t frequency = 0;
};

// Documents with their token counts and, per token, its postings in document
// order. Not thread-safe for writing; concurrent reads are fine.
class MemoryInvertedIndex {
 public:
  // Adds one document under `row_id` with its tokens (duplicates count as
  // frequency). Row ids need not be ordered but must be unique.
  void add_document(std::uint64_t row_id, const std::vector<std::string>& tokens);

  // Tokenises `value` with `tokenizer` and adds it; fails when the tokenizer
  // does (malformed JSON for "json" tokenisation).
  Status add_value(std::uint64_t row_id, std::string_view value, const Tokenizer& tokenizer);

  // Rows holding any (or every) of `query_tokens` (repeats count once), with
  // BM25 scores (k1 1.2, b 0.75, idf ln(1 + (N - n + 0.5) / (n + 0.5))), best
  // first, ties by row id; at most `limit` rows when a limit is given.
  std::vector<ScoredRow> search(const std::vector<std::string>& query_tokens, MatchOperator op,
                                std::optional<std::size_t> limit = std::nullopt) const;

  // The match query with default settings: the query text tokenised by
  // `tokenizer` (text tokenisation), any token matching, no limit.
  std::vector<ScoredRow> match(std::string_view query, const Tokenizer& tokenizer) const;

  std::size_t document_count() const { return row_ids_.size(); }
  // The postings of `token`, or an empty list.
  const std::vector<Posting>& postings(std::string_view token) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<std::uint64_t> row_ids_;
  std::vector<std::uint32_t> lengths_;
  std::uint64_t total_length_ = 0;
  std::unordered_map<std::string, std::vector<Posting>, Hash, std::equal_to<>> postings_;
};

// True when every token of `query` (tokenised as text by `tokenizer`) occurs
// among the tokens of `text`; a query without tokens is contained in any text.
bool contains_tokens(std::string_view text, std::string_view query, const Tokenizer& tokenizer);

}  // namespace corvane::lance::fts
