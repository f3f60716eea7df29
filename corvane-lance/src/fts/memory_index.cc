/*
 * Keeps, for each token, a list of the documents that hold it, and ranks documents against a query
 * with BM25. Adding a document appends its row id and length at the same position in two arrays,
 * and that position is the document number its postings carry. A search walks the lists of the
 * distinct query tokens, sums scores by document number and turns the numbers back into row ids at
 * the end.
 */
#include "corvane-lance/src/fts/memory_index.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_set>

namespace corvane::lance::fts {

namespace memory_index_detail {

constexpr double kK1 = 1.2;
constexpr double kB = 0.75;

// Stays above zero even for a token found in every document: with 3 documents, a token in 1 gives
// ln(1 + 2.5/1.5), about 0.98, and a token in all 3 gives about 0.13.
double idf(std::size_t docs_with_token, std::size_t docs) {
  double n = static_cast<double>(docs_with_token);
  return std::log(1.0 + (static_cast<double>(docs) - n + 0.5) / (n + 0.5));
}

std::vector<std::string> unique_tokens(const std::vector<std::string>& tokens) {
  std::vector<std::string> out;
  // The views point into `tokens`, not `out`, whose strings may move as it grows.
  std::unordered_set<std::string_view> seen;
  for (const auto& t : tokens)
    if (seen.insert(t).second) out.push_back(t);
  return out;
}

}  // namespace memory_index_detail

namespace mid = memory_index_detail;

void MemoryInvertedIndex::add_document(std::uint64_t row_id, const std::vector<std::string>& tokens) {
  auto doc = static_cast<std::uint32_t>(row_ids_.size());
  row_ids_.push_back(row_id);
  lengths_.push_back(static_cast<std::uint32_t>(tokens.size()));
  total_length_ += tokens.size();
  // Counting first gives each token a single posting per document, so a list's size is the number
  // of documents holding the token, as `search` assumes.
  std::map<std::string_view, std::uint32_t> counts;
  for (const auto& t : tokens) ++counts[t];
  for (const auto& [token, n] : counts) {
    auto it = postings_.find(token);
    if (it == postings_.end()) it = postings_.emplace(std::string(token), std::vector<Posting>{}).first;
    it->second.push_back({doc, n});
  }
}

Status MemoryInvertedIndex::add_value(std::uint64_t row_id, std::string_view value, const Tokenizer& tokenizer) {
  // Tokenising comes first, so a failure leaves the index unchanged.
  CORVANE_ASSIGN_OR_RETURN(auto tokens, tokenizer.tokenize(value));
  add_document(row_id, tokens);
  return {};
}

const std::vector<Posting>& MemoryInvertedIndex::postings(std::string_view token) const {
  static const std::vector<Posting> empty;
  auto it = postings_.find(token);
  return it == postings_.end() ? empty : it->second;
}

std::vector<ScoredRow> MemoryInvertedIndex::search(const std::vector<std::string>& query_tokens, MatchOperator op,
                                                   std::optional<std::size_t> limit) const {
  auto tokens = mid::unique_tokens(query_tokens);
  std::vector<ScoredRow> out;
  if (tokens.empty() || row_ids_.empty()) return out;
  const std::size_t docs = row_ids_.size();
  const double avg_length = static_cast<double>(total_length_) / static_cast<double>(docs);
  std::unordered_map<std::uint32_t, std::pair<double, std::size_t>> hits;  // doc -> (score, tokens matched)
  for (const auto& token : tokens) {
    const auto& list = postings(token);
    if (list.empty()) {
      // One token without postings already rules out every document, so the scores gathered so far
      // are dropped.
      if (op == MatchOperator::all) return out;
      continue;
    }
    double token_idf = mid::idf(list.size(), docs);
    for (const auto& p : list) {
      double f = p.frequency;
      // At average length norm is 1.2, so a single occurrence weighs 2.2 / 2.2 = 1; at twice the
      // average norm is 2.1 and the weight falls to about 0.71.
      double norm = mid::kK1 * (1.0 - mid::kB + mid::kB * lengths_[p.doc] / (avg_length > 0 ? avg_length : 1.0));
      auto& h = hits[p.doc];
      h.first += token_idf * (mid::kK1 + 1.0) * f / (f + norm);
      h.second += 1;
    }
  }
  for (const auto& [doc, h] : hits) {
    // Distinct tokens and one posting per document make this count the number of different query
    // tokens found.
    if (op == MatchOperator::all && h.second != tokens.size()) continue;
    out.push_back({row_ids_[doc], static_cast<float>(h.first)});
  }
  // The map yields documents in no fixed order, so the row id tie-break keeps results repeatable;
  // the limit must follow the sort to keep the best rows.
  std::sort(out.begin(), out.end(), [](const ScoredRow& a, const ScoredRow& b) {
    return a.score != b.score ? a.score > b.score : a.row_id < b.row_id;
  });
  if (limit && out.size() > *limit) out.resize(*limit);
  return out;
}

std::vector<ScoredRow> MemoryInvertedIndex::match(std::string_view query, const Tokenizer& tokenizer) const {
  return search(tokenizer.tokenize_text(query), MatchOperator::any);
}

bool contains_tokens(std::string_view text, std::string_view query, const Tokenizer& tokenizer) {
  auto have = tokenizer.tokenize_text(text);
  std::unordered_set<std::string_view> set(have.begin(), have.end());
  for (const auto& t : tokenizer.tokenize_text(query))
    if (!set.contains(t)) return false;
  return true;
}

}  // namespace corvane::lance::fts
