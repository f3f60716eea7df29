// The in-memory inverted index: BM25 scores, match queries over mixed
// Chinese/English documents, and contains_tokens.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "corvane-lance/src/fts/memory_index.h"

namespace corvane::lance::fts {
namespace {

// Checks the in-memory inverted index from exact scores up to whole queries. The scoring test
// feeds token lists by hand so the numbers can be worked out; the others pass text through a
// tokenizer built here on the bundled Jieba model. Documents and queries normally share one
// tokenizer, but the JSON test indexes with the "json" setting and queries with the plain one, so
// both must produce matching tokens.
Tokenizer jieba_tokenizer(std::optional<std::string> tokenisation = std::nullopt) {
  auto model = JiebaModel::bundled();
  EXPECT_TRUE(model);
  auto t = Tokenizer::make(fts_index_params_jieba(std::move(tokenisation)), *model);
  EXPECT_TRUE(t) << t.error().to_string();
  return std::move(*t);
}

// Sorting by row id drops the ranking, so callers compare only which rows matched.
std::vector<std::uint64_t> rows_of(const std::vector<ScoredRow>& hits) {
  std::vector<std::uint64_t> rows;
  for (const auto& h : hits) rows.push_back(h.row_id);
  std::sort(rows.begin(), rows.end());
  return rows;
}

TEST(FtsMemoryIndex, Bm25Scores) {
  MemoryInvertedIndex index;
  index.add_document(10, {"a", "b"});
  index.add_document(11, {"a"});
  index.add_document(12, {"c", "c", "d"});
  auto c = index.search({"c"}, MatchOperator::any);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].row_id, 12u);
  // N 3, average length 2: idf ln(1 + 2.5 / 1.5), norm 1.2 * (0.25 + 0.75 * 3 / 2).
  EXPECT_NEAR(c[0].score, 1.1823695, 1e-5);
  auto a = index.search({"a", "a"}, MatchOperator::any);  // a repeated query token counts once
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].row_id, 11u);  // the shorter document scores higher
  // Two of three documents hold "a", so idf is ln(1 + 1.5 / 2.5) = 0.4700. Length 1 gives norm 1.2
  // * (0.25 + 0.75 * 1 / 2) = 0.75, and 0.4700 * 2.2 / 1.75 = 0.5909.
  EXPECT_NEAR(a[0].score, 0.5908617, 1e-5);
  // At the average length the norm is 1.2, so the factor 2.2 / 2.2 is 1 and the score equals the
  // idf.
  EXPECT_NEAR(a[1].score, 0.4700036, 1e-5);
  EXPECT_EQ(index.postings("c").size(), 1u);
  // Repeats within a document raise the frequency of its single posting; they don't add postings.
  EXPECT_EQ(index.postings("c")[0].frequency, 2u);
  EXPECT_TRUE(index.postings("zzz").empty());
  EXPECT_TRUE(index.search({}, MatchOperator::any).empty());
  EXPECT_TRUE(MemoryInvertedIndex().search({"a"}, MatchOperator::any).empty());
}

TEST(FtsMemoryIndex, MatchQueriesOverMixedDocuments) {
  auto tokenizer = jieba_tokenizer();
  const std::vector<std::string> docs = {
      "我来到北京清华大学",                  // 0
      "清华大学的计算机系很有名",            // 1
      "LanceDB supports full-text search",  // 2
      "全文检索 Full Text Search 和向量检索",  // 3
      "今天天气很好",                        // 4
      "",                                    // 5
  };
  MemoryInvertedIndex index;
  for (std::size_t i = 0; i < docs.size(); ++i) ASSERT_TRUE(index.add_value(100 + i, docs[i], tokenizer));
  // The empty sixth value still counts as a document, although it has no tokens to match.
  EXPECT_EQ(index.document_count(), docs.size());
  struct Case {
    std::string query;
    MatchOperator op;
    std::vector<std::uint64_t> want;
  };
  // Row ids are 100 plus the position in `docs`. 天气 occurs only in 104 and 检索 only in 103, so
  // `any` returns both rows and `all` returns none.
  std::vector<Case> cases = {
      {"清华大学", MatchOperator::any, {100, 101}},
      {"大学", MatchOperator::any, {100, 101}},  // a dictionary sub-word of 清华大学
      {"SEARCH", MatchOperator::any, {102, 103}},
      {"full search", MatchOperator::all, {102, 103}},  // "full-text" gives "full", "-", "text"
      {"天气 检索", MatchOperator::any, {103, 104}},
      {"天气 检索", MatchOperator::all, {}},
      {"xyzzy 火星", MatchOperator::any, {}},
      {"   ", MatchOperator::any, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rows_of(index.search(tokenizer.tokenize_text(c.query), c.op)), c.want) << c.query;
  EXPECT_EQ(rows_of(index.match("清华大学", tokenizer)), (std::vector<std::uint64_t>{100, 101}));
  // Without the limit this query would match four rows, 100 to 103.
  auto limited = index.search(tokenizer.tokenize_text("清华大学 search"), MatchOperator::any, 1);
  EXPECT_EQ(limited.size(), 1u);
}

TEST(FtsMemoryIndex, JsonColumnValues) {
  auto tokenizer = jieba_tokenizer("json");
  MemoryInvertedIndex index;
  ASSERT_TRUE(index.add_value(1, R"({"tool":"grep","args":{"pattern":"错误日志"}})", tokenizer));
  ASSERT_TRUE(index.add_value(2, R"({"tool":"ls"})", tokenizer));
  EXPECT_FALSE(index.add_value(3, "{oops", tokenizer));
  // The malformed value was rejected without being counted, so a failed add leaves the document
  // count unchanged.
  EXPECT_EQ(index.document_count(), 2u);
  // Queries are bare words, not JSON, so they need the plain tokenizer.
  auto text = jieba_tokenizer();
  // "pattern" is a nested key and 日志 part of a nested value: both keys and values are searchable.
  EXPECT_EQ(rows_of(index.match("pattern", text)), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(rows_of(index.match("日志", text)), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(rows_of(index.match("tool", text)), (std::vector<std::uint64_t>{1, 2}));
}

TEST(FtsMemoryIndex, ContainsTokens) {
  auto tokenizer = jieba_tokenizer();
  struct Case {
    std::string text, query;
    bool want;
  };
  // Every query token must occur, in any order: 北京 precedes 清华大学 in the text but follows it in the
  // query. An empty query holds trivially, unlike an index search, which returns no rows for one.
  std::vector<Case> cases = {
      {"我来到北京清华大学", "清华大学 北京", true},
      {"我来到北京清华大学", "上海", false},
      {"Hello World", "hello", true},
      {"Hello World", "hello there", false},
      {"anything", "", true},
      {"", "x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(contains_tokens(c.text, c.query, tokenizer), c.want) << c.text << " / " << c.query;
}

}  // namespace
}  // namespace corvane::lance::fts
