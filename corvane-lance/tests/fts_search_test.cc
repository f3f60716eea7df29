// Full-text search over inverted indexes built by the table store: results
// equal a brute-force evaluation with the same tokenizer, over several
// segments, unindexed fragments, deletions and a reopen.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <unistd.h>

#include "corvane-lance/src/format/jsonb.h"
#include "corvane-lance/src/fts/memory_index.h"
#include "corvane-lance/src/index/inverted/params.h"
#include "corvane-lance/src/index/inverted/segment.h"
#include "corvane-lance/tests/fts_steps_fixture.h"
#include "corvane-lance/src/table/dataset.h"
#include "corvane-lance/src/table/json_column.h"

namespace corvane::lance {
namespace fts_search_test {

using Hit = std::pair<std::string, std::int64_t>;  // document_id, step_id

// A directory named after the test and the process id, so that test processes running side by side
// do not share one. It is emptied on construction, in case an earlier process with the same id
// left files, and removed on destruction. Declare it before the Dataset that lives in it: locals
// are destroyed in reverse order, so the handle goes first.
struct TempDir {
  std::filesystem::path path;
  explicit TempDir(const std::string& name)
      : path(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

Dataset steps_table(const std::string& location, std::int64_t rows, std::int64_t per_fragment) {
  // The error text is recorded before value() is called, because a failed result has no value to
  // return.
  auto ds = testing::write_fts_steps(location, rows, per_fragment);
  if (!ds) ADD_FAILURE() << ds.error().to_string();
  return std::move(ds).value();
}

// Indexes one column with the Jieba tokenizer: no tokenisation for plain text columns, "json" for
// Lance JSON ones. It returns void because ASSERT_TRUE needs that, and a failure here ends only
// this helper, not the test that called it.
void create_fts(Dataset& ds, const std::string& column, std::optional<std::string> tokenisation = std::nullopt) {
  auto created = testing::create_jieba_fts_index(ds, column, std::move(tokenisation));
  ASSERT_TRUE(created) << created.error().to_string();
}

// Runs one search and returns its rows as a set. The set loses the order, so whatever depends on
// order or repetition is checked while the batches are read. An unranked search also asks for row
// addresses, which are checked for order and then compared with those full_text_rows() gives for
// the same query.
std::set<Hit> search_once(const Dataset& ds, const std::string& text, const std::vector<std::string>& columns,
                          bool unranked) {
  FullTextQuery q{text, columns};
  FullTextSearchOptions o;
  o.columns = {"document_id", "step_id"};
  o.unranked = unranked;
  o.with_row_address = unranked;
  auto batches = ds.full_text_search(q, o);
  EXPECT_TRUE(batches) << batches.error().to_string();
  std::set<Hit> out;
  if (!batches) return out;
  // Kept outside the batch loop so that the order check also spans the boundary between two
  // batches.
  std::optional<std::uint64_t> last;
  std::vector<std::uint64_t> row_addresses;
  for (const auto& b : *batches) {
    auto doc = b.column(0).as<arrow::StringArray>();
    auto step = b.column(1).as<arrow::Int64Array>();
    // A row returned twice would vanish in the set, so the insertion itself must succeed.
    for (std::int64_t r = 0; r < b.num_rows(); ++r) EXPECT_TRUE(out.insert({std::string(doc->view(r)), step->value(r)}).second);
    if (!unranked) continue;
    // Unranked rows come in row-address order.
    auto addresses = b.column(2).as<arrow::UInt64Array>();
    for (std::int64_t r = 0; r < b.num_rows(); ++r) {
      if (last) {
        // Strictly less: a repeated address fails as well as one out of order.
        EXPECT_LT(*last, addresses->value(r)) << text;
      }
      last = addresses->value(r);
      row_addresses.push_back(addresses->value(r));
    }
  }
  if (unranked) {
    // The same rows as addresses alone.
    auto rows = ds.full_text_rows(q, o);
    EXPECT_TRUE(rows) << rows.error().to_string();
    if (rows) {
      EXPECT_EQ(*rows, row_addresses) << text;
    }
  }
  return out;
}

// The matching rows, checked to be the same ranked and unranked.
std::set<Hit> search(const Dataset& ds, const std::string& text, const std::vector<std::string>& columns) {
  // Both forms must find the same rows although they go through different options, so each
  // comparison against brute force covers the ranked and the unranked search at once.
  std::set<Hit> ranked = search_once(ds, text, columns, false);
  EXPECT_EQ(search_once(ds, text, columns, true), ranked) << text;
  return ranked;
}

// The token sets of every live row's cells, tokenised once per table state,
// so that each query is evaluated by brute force.
class BruteForce {
 public:
  // Scans the table as it stands now and keeps the tokens of each row. The object does not follow
  // later changes, so a new one is needed after a deletion or an append. Only the columns named
  // here can be asked for in hits().
  BruteForce(const Dataset& ds, const std::vector<std::string>& columns) {
    auto text_tok = inverted::make_index_tokenizer(fts::fts_index_params_jieba(std::nullopt));
    auto json_tok = inverted::make_index_tokenizer(fts::fts_index_params_jieba("json"));
    ScanOptions o;
    o.columns = {"document_id", "step_id"};
    // The searched columns follow the two identifying ones, so scanned column c is columns[c - 2]:
    // column 2 is the first searched one.
    for (const auto& c : columns) o.columns.push_back(c);
    auto batches = ds.scan_all(o);
    EXPECT_TRUE(batches);
    for (const auto& b : *batches) {
      auto doc = b.column(0).as<arrow::StringArray>();
      auto step = b.column(1).as<arrow::Int64Array>();
      for (std::int64_t r = 0; r < b.num_rows(); ++r) {
        Row row{{std::string(doc->view(r)), step->value(r)}, {}};
        for (std::size_t c = 2; c < b.num_columns(); ++c) {
          // The column's schema field decides both the tokenizer and how the cell is read, so text
          // and JSON columns can be mixed in one instance.
          bool jsonb = lance::is_lance_json(b.schema()->fields[c]);
          auto tokens = inverted::tokenize_cell(jsonb ? *json_tok : *text_tok, b.column(c), r, jsonb);
          EXPECT_TRUE(tokens);
          // The subscript creates the column's entry even if the cell gives no tokens, which is
          // what lets hits() use at() for it.
          row.tokens[columns[c - 2]].insert(tokens->begin(), tokens->end());
        }
        rows_.push_back(std::move(row));
      }
    }
    // Moved out only after the loop, which still needs it for text cells. Queries are split with
    // the text tokenizer even when the searched column holds JSON.
    query_tokenizer_ = std::move(*text_tok);
  }

  // Rows whose cell, in any of `columns`, holds a token of `text`.
  std::set<Hit> hits(const std::string& text, const std::vector<std::string>& columns) const {
    // One shared token is enough: a row matches if any of the columns holds any of the query's
    // tokens, so "needle0 needle3" finds rows with either word. The set keeps a row once however
    // many tokens it matches.
    auto query = query_tokenizer_->tokenize_text(text);
    std::set<Hit> out;
    for (const auto& row : rows_)
      for (const auto& c : columns)
        for (const auto& t : query)
          if (row.tokens.at(c).contains(t)) out.insert(row.hit);
    return out;
  }

 private:
  // The tokens are kept per column name, so one scan can answer queries over different subsets of
  // the columns.
  struct Row {
    Hit hit;
    std::map<std::string, std::set<std::string>> tokens;
  };
  std::vector<Row> rows_;
  // Optional because it is filled only at the end of the constructor, from the tokenizer the scan
  // used.
  std::optional<fts::Tokenizer> query_tokenizer_;
};

// Common and rare words, alone and together: the union of many postings
// and that of a few ("needle0 needle3" holds two rows) are formed apart.
const std::vector<std::string> kQueries = {"database", "清华大学", "Search 模型", "全文检索 error", "计算机", "absent words",
                                           "INDEX", "北京天气很好", "needle0 needle3"};

TEST(FtsSearch, MatchesBruteForceAcrossSegmentsDeletionsAndReopen) {
  TempDir dir("fts-search");
  std::string location = (dir.path / "steps.lance").string();
  // 3000 rows at 1000 per fragment, so the first segment of each index already covers several
  // fragments.
  auto ds = steps_table(location, 3000, 1000);
  create_fts(ds, "message_value");
  create_fts(ds, "reasoning_content");
  const std::vector<std::vector<std::string>> column_sets = {{"message_value"}, {"message_value", "reasoning_content"}};
  // Rebuilds the brute-force rows for the state it is given, then compares 9 queries over 2 column
  // sets, 18 pairs per stage. The stage name in the message tells which table state failed.
  auto check_all = [&](const Dataset& d, const std::string& stage) {
    BruteForce brute(d, {"message_value", "reasoning_content"});
    for (const auto& q : kQueries)
      for (const auto& cols : column_sets) {
        auto want = brute.hits(q, cols);
        EXPECT_EQ(search(d, q, cols), want) << stage << ": " << q << " over " << cols.size() << " columns";
      }
  };
  check_all(ds, "one segment");
  // Equal empty sets would satisfy check_all, so one query must find rows and another must find
  // none.
  EXPECT_FALSE(search(ds, "database", {"message_value"}).empty());
  EXPECT_TRUE(search(ds, "absent words", {"message_value"}).empty());

  // The index is not rebuilt here: the segment still covers the deleted rows, and the search has
  // to leave them out as the scan does.
  ASSERT_TRUE(ds.delete_rows("step_id = 3 OR document_id = 'doc-7'"));
  check_all(ds, "after deletion");

  // Appended rows are found before they are indexed, and after.
  std::vector<arrow::RecordBatch> more = {testing::fts_steps_batch(3000, 700)};
  arrow::VectorBatchReader reader(testing::fts_steps_schema(), more);
  ASSERT_TRUE(ds.append(reader));
  check_all(ds, "unindexed fragment");
  FullTextSearchOptions scored;
  scored.columns = {"step_id"};
  scored.with_score = true;
  scored.with_row_address = true;
  // Taken while the appended rows have no index, to be compared with the same search after
  // optimize_indices().
  auto before = ds.full_text_search({"database 北京", {"message_value"}}, scored);
  ASSERT_TRUE(before);
  ASSERT_TRUE(ds.optimize_indices());
  auto segments = ds.indices_named("message_value_idx");
  ASSERT_TRUE(segments);
  // The appended rows get a segment of their own beside the first one, so the next stage searches
  // across two.
  EXPECT_EQ(segments->size(), 2u);
  check_all(ds, "two segments");
  // Unindexed rows are scored with the segments' statistics; once indexed,
  // the statistics include them. Either way rows come best first.
  auto after = ds.full_text_search({"database 北京", {"message_value"}}, scored);
  ASSERT_TRUE(after);
  // New statistics may change the scores but not which rows match, so the counts must agree while
  // the score values are not compared.
  ASSERT_EQ(before->at(0).num_rows(), after->at(0).num_rows());
  for (const auto* result : {&*before, &*after}) {
    auto score = result->at(0).column(1).as<arrow::Float32Array>();
    // Starts at the second row, each score being compared with the one before it. Equal neighbours
    // are allowed.
    for (std::int64_t r = 1; r < score->length(); ++r) EXPECT_GE(score->value(r - 1), score->value(r));
  }

  // A second handle opened from the directory sees only what was committed, so the deletion, the
  // append and both segments must have reached the disk.
  auto reopened = Dataset::open(location);
  ASSERT_TRUE(reopened);
  check_all(*reopened, "reopened");

  FullTextSearchOptions first_two;
  first_two.columns = {"step_id"};
  first_two.unranked = true;
  first_two.with_row_address = true;
  first_two.limit = 2;
  auto limited = reopened->full_text_search({"database", {"message_value"}}, first_two);
  ASSERT_TRUE(limited) << limited.error().to_string();
  EXPECT_EQ(limited->at(0).num_rows(), 2);
  // The same options now ask for scores and no ranking together; the search must refuse them
  // instead of dropping one.
  first_two.with_score = true;
  auto refused = reopened->full_text_search({"database", {"message_value"}}, first_two);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "an unranked full-text search has no scores");
}

// The Jieba-tokenised in-memory index of every `message_value` of `ds`.
void build_memory_index(Dataset& ds, const fts::Tokenizer& tokenizer, fts::MemoryInvertedIndex& memory) {
  // Row addresses serve as the document ids of the memory index, so its hits can be compared with
  // a search's address column directly. The tokenizer must have the parameters the column was
  // indexed with, or the scores will differ.
  ScanOptions o;
  o.columns = {"message_value"};
  o.with_row_address = true;
  auto batches = ds.scan_all(o);
  ASSERT_TRUE(batches);
  for (const auto& b : *batches) {
    auto text = b.column(0).as<arrow::StringArray>();
    auto addr = b.column(1).as<arrow::UInt64Array>();
    for (std::int64_t r = 0; r < b.num_rows(); ++r) ASSERT_TRUE(memory.add_value(addr->value(r), text->view(r), tokenizer));
  }
}

// The ranked search of `q` over `message_value` gives the in-memory index's
// rows and scores, in order (its first `limit` when set). Returns how many.
std::size_t expect_ranked_as_memory(Dataset& ds, const fts::MemoryInvertedIndex& memory,
                                    const fts::Tokenizer& tokenizer, const std::string& q,
                                    std::optional<std::uint64_t> limit) {
  auto want = memory.match(q, tokenizer);
  // The memory index returns all its hits, so its list is cut here to what a limited search should
  // return.
  if (limit && want.size() > *limit) want.resize(*limit);
  FullTextSearchOptions opts;
  opts.columns = {"step_id"};
  opts.with_score = true;
  opts.with_row_address = true;
  opts.limit = limit;
  auto got = ds.full_text_search({q, {"message_value"}}, opts);
  EXPECT_TRUE(got) << got.error().to_string();
  if (!got) return want.size();
  const auto& b = got->at(0);
  EXPECT_EQ(static_cast<std::size_t>(b.num_rows()), want.size()) << q;
  // The loop below indexes the batch by the expected count, so a batch of another size must not
  // reach it.
  if (static_cast<std::size_t>(b.num_rows()) != want.size()) return want.size();
  auto score = b.column(1).as<arrow::Float32Array>();
  auto addr = b.column(2).as<arrow::UInt64Array>();
  for (std::size_t r = 0; r < want.size(); ++r) {
    // Compared position by position, so rows with equal scores must come in the same order on both
    // sides too.
    EXPECT_EQ(addr->value(r), want[r].row_id) << q;
    EXPECT_NEAR(score->value(r), want[r].score, 1e-4) << q;
  }
  return want.size();
}

TEST(FtsSearch, ScoresEqualTheInMemoryIndex) {
  TempDir dir("fts-score");
  // 500 rows at 200 per fragment give fragments of 200, 200 and 100 rows under one index, so the
  // scores must not depend on fragment boundaries.
  auto ds = steps_table((dir.path / "steps.lance").string(), 500, 200);
  create_fts(ds, "message_value");
  auto tokenizer = inverted::make_index_tokenizer(fts::fts_index_params_jieba(std::nullopt));
  ASSERT_TRUE(tokenizer);
  fts::MemoryInvertedIndex memory;
  build_memory_index(ds, *tokenizer, memory);
  for (const auto& q : kQueries) expect_ranked_as_memory(ds, memory, *tokenizer, q, 25);
}

// Queries whose hits are few read only those documents of the index; their
// scores and order must still be those of the whole corpus.
TEST(FtsSearch, FewHitsScoreAsTheInMemoryIndex) {
  TempDir dir("fts-score-few");
  // One large fragment, so that a rare word's hits are a small share of the documents.
  auto ds = steps_table((dir.path / "steps.lance").string(), 4000, 4000);
  create_fts(ds, "message_value");
  auto tokenizer = inverted::make_index_tokenizer(fts::fts_index_params_jieba(std::nullopt));
  ASSERT_TRUE(tokenizer);
  fts::MemoryInvertedIndex memory;
  build_memory_index(ds, *tokenizer, memory);
  std::size_t few = 0;
  // The fixture's rare words (one row in about a thousand) alone, together
  // and beside a common word, as well as the shared queries.
  std::vector<std::string> queries = kQueries;
  for (const char* q : {"needle0", "needle3", "needle0 needle3 needle6", "needle5 database"}) queries.emplace_back(q);
  for (const auto& q : queries) {
    // No limit here, so the returned number is the query's full hit count and can be used for the
    // test below.
    const std::size_t hits = expect_ranked_as_memory(ds, memory, *tokenizer, q, std::nullopt);
    // Counts queries that hit less than an eighth of the 4000 rows: 499 hits count (3992), 500 do
    // not (4000). A query without hits is left out, as it compares no scores.
    if (hits > 0 && hits * 8 < 4000) ++few;
  }
  // Without this the test could pass on common words alone if the fixture's rare ones disappeared.
  EXPECT_GT(few, 0u) << "no query reads only a few documents";
}

TEST(FtsSearch, JsonColumnsAndErrors) {
  TempDir dir("fts-json");
  auto ds = steps_table((dir.path / "steps.lance").string(), 400, 400);
  create_fts(ds, "extra", "json");
  BruteForce brute(ds, {"extra"});
  // The JSON cells were indexed with the JSON tokenizer, while the queries are plain words,
  // including a number and Chinese text.
  for (const std::string q : {"kind", "清华大学", "12", "database"}) EXPECT_EQ(search(ds, q, {"extra"}), brute.hits(q, {"extra"})) << q;
  EXPECT_EQ(search(ds, "kind", {"extra"}).size(), 320u);  // every non-null cell

  // Only "extra" is indexed in this table, so searching another column must fail with an error
  // that names it, not fall back to a scan or return nothing.
  auto no_index = ds.full_text_search({"database", {"reasoning_content"}});
  ASSERT_FALSE(no_index);
  EXPECT_EQ(no_index.error().kind(), ErrorKind::invalid_request);
  EXPECT_NE(no_index.error().to_string().find("reasoning_content"), std::string::npos);
  // An empty column list is an error too, unlike a query without tokens below.
  EXPECT_FALSE(ds.full_text_search({"database", {}}));
  // A query without tokens matches nothing.
  auto none = ds.full_text_search({"  ，", {"extra"}});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->at(0).num_rows(), 0);
  // Only text and Lance JSON columns take full-text indexes.
  IndexRequest bad;
  bad.columns = {"step_id"};
  bad.type = IndexType::inverted;
  bad.name = "bad";
  // The details are those of an ordinary text index, so the integer column is what makes the
  // request fail.
  bad.inverted_details = inverted::encode_inverted_details(fts::fts_index_params_jieba(std::nullopt));
  EXPECT_FALSE(ds.create_index(bad));
  // Positions (phrase queries) are not recorded; asking for them fails.
  auto positions = fts::fts_index_params_jieba(std::nullopt);
  positions.with_position = true;
  // The request is reused with a column that can be indexed, so that the positions are the only
  // reason left for refusal.
  bad.columns = {"message_value"};
  bad.inverted_details = inverted::encode_inverted_details(positions);
  auto refused = ds.create_index(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::unsupported);
}

TEST(FtsSearch, IndexOfAnEmptyTableFindsLaterRows) {
  TempDir dir("fts-empty");
  // No rows at all, so the index is created with nothing to cover and must still be usable by the
  // searches below.
  auto ds = steps_table((dir.path / "steps.lance").string(), 0, 100);
  create_fts(ds, "message_value");
  EXPECT_TRUE(search(ds, "database", {"message_value"}).empty());
  std::vector<arrow::RecordBatch> rows = {testing::fts_steps_batch(0, 200)};
  arrow::VectorBatchReader reader(testing::fts_steps_schema(), rows);
  ASSERT_TRUE(ds.append(reader));
  BruteForce brute(ds, {"message_value"});
  // Computed once and used twice: optimize_indices() changes how the rows are found, not which
  // rows are live.
  auto want = brute.hits("database 清华大学", {"message_value"});
  EXPECT_FALSE(want.empty());
  // The appended rows are not indexed yet; the same expectation is repeated below once
  // optimize_indices() has covered them.
  EXPECT_EQ(search(ds, "database 清华大学", {"message_value"}), want);
  ASSERT_TRUE(ds.optimize_indices());
  EXPECT_EQ(search(ds, "database 清华大学", {"message_value"}), want);
}

// A table of (document_id, step_id, message_value) rows, one fragment.
Dataset text_table(const std::string& location, const std::vector<std::string>& messages, std::int64_t first,
                   WriteMode mode) {
  // All rows share the document id "doc", so step_id alone tells them apart. It counts up from
  // first: first 3 with two messages gives steps 3 and 4, and callers choose it so that appended
  // rows continue the numbering.
  auto schema = arrow::make_schema({arrow::field("document_id", arrow::utf8(), false),
                                    arrow::field("step_id", arrow::int64(), false),
                                    arrow::field("message_value", arrow::utf8(), false)});
  arrow::StringBuilder doc, message;
  arrow::Int64Builder step;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    doc.append("doc");
    step.append(first + static_cast<std::int64_t>(i));
    message.append(messages[i]);
  }
  auto batch = arrow::RecordBatch::make(schema, {*doc.finish(), *step.finish(), *message.finish()});
  EXPECT_TRUE(batch);
  arrow::VectorBatchReader reader(schema, {*batch});
  if (mode == WriteMode::append) {
    // Appending goes through a new handle, which is returned. A caller replaces its own Dataset
    // with it, or keeps the older handle separate.
    auto ds = Dataset::open(location);
    EXPECT_TRUE(ds);
    EXPECT_TRUE(ds->append(reader));
    return std::move(*ds);
  }
  auto ds = Dataset::write(location, reader, mode);
  if (!ds) ADD_FAILURE() << ds.error().to_string();
  return std::move(ds).value();
}

// Cells "@ref:KEY" stand for the text KEY names; an unknown KEY is an error.
Result<std::optional<std::string>> ref_cell_text(std::string_view cell) {
  // Three outcomes: nullopt leaves a cell as its own text, a known key gives the text to tokenise
  // instead, and an unknown key is an error that must stop an index build. "@ref:g" is cut after
  // its 5-character prefix to "g" and gives "gamma delta"; "@ref:x" fails. The std::less<>
  // comparator lets the map be searched with a string_view.
  static const std::map<std::string, std::string, std::less<>> kTexts = {
      {"g", "gamma delta"}, {"a", "alpha"}, {"o", "omega"}};
  if (!cell.starts_with("@ref:")) return std::nullopt;
  auto it = kTexts.find(cell.substr(5));
  if (it == kTexts.end()) return std::unexpected(Error(ErrorKind::invalid_request, "unknown reference"));
  return it->second;
}

std::set<std::int64_t> steps_matching(const Dataset& ds, const std::string& text, const FullTextCellText& cell_text,
                                      bool unranked) {
  FullTextSearchOptions o;
  o.columns = {"step_id"};
  o.unranked = unranked;
  // An empty function means that rows outside the segments are matched on their stored cells. It
  // does not affect rows a segment covers, whose tokens were fixed when that segment was built.
  o.cell_text = cell_text;
  auto batches = ds.full_text_search({text, {"message_value"}}, o);
  EXPECT_TRUE(batches) << batches.error().to_string();
  std::set<std::int64_t> out;
  if (!batches) return out;
  for (const auto& b : *batches) {
    auto step = b.column(0).as<arrow::Int64Array>();
    for (std::int64_t r = 0; r < b.num_rows(); ++r) out.insert(step->value(r));
  }
  return out;
}

// A search scans a copy of its handle narrowed to the fragments no index
// segment covers; scans of the handle itself, before and after, still read
// every fragment, and the search still reads only its own.
TEST(FtsSearch, ScansAndSearchesOfOneHandleEachReadTheirFragments) {
  TempDir dir("fts-narrowed");
  const std::string location = (dir.path / "text.lance").string();
  Dataset indexed = text_table(location, {"alpha one", "beta two"}, 0, WriteMode::create);
  create_fts(indexed, "message_value");
  // The index was made before this append, so steps 0 and 1 come from the segment and steps 2 and
  // 3 can only be found by scanning.
  Dataset table = text_table(location, {"alpha three", "gamma four"}, 2, WriteMode::append);
  // Reads through the same handle the searches use, so a narrowing that leaked out of a search
  // would show here as missing steps 0 and 1.
  auto steps_of_scan = [&] {
    std::set<std::int64_t> out;
    ScanOptions options;
    options.columns = {"step_id"};
    auto batches = table.scan_all(options);
    EXPECT_TRUE(batches) << batches.error().to_string();
    if (!batches) return out;
    for (const auto& b : *batches) {
      auto step = b.column(0).as<arrow::Int64Array>();
      for (std::int64_t r = 0; r < b.num_rows(); ++r) out.insert(step->value(r));
    }
    return out;
  };
  const std::set<std::int64_t> all = {0, 1, 2, 3};
  // The handle's first scan is the search's narrowed one.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Step 0 comes from the segment and step 2 from the unindexed fragment. Below, "gamma" occurs
    // only in the unindexed one.
    EXPECT_EQ(steps_matching(table, "alpha", {}, true), (std::set<std::int64_t>{0, 2}));
    EXPECT_EQ(steps_of_scan(), all);
    EXPECT_EQ(steps_matching(table, "gamma", {}, true), (std::set<std::int64_t>{3}));
    EXPECT_EQ(steps_of_scan(), all);
  }
}

TEST(FtsSearch, CellTextIsWhatIndexesAndUnindexedRowsTokenise) {
  TempDir dir("fts-cell-text");
  const std::string location = (dir.path / "steps.lance").string();
  auto ds = text_table(location, {"alpha plain", "@ref:g", "@ref:a"}, 0, WriteMode::create);
  IndexRequest request;
  request.columns = {"message_value"};
  request.type = IndexType::inverted;
  request.name = "message_value_idx";
  request.inverted_details = inverted::encode_inverted_details(fts::fts_index_params_jieba(std::nullopt));
  // The segment stores tokens of the replaced text: step 1 is indexed as "gamma delta" and step 2
  // as "alpha", not as their "@ref:" cells.
  request.fts_cell_text = ref_cell_text;
  ASSERT_TRUE(ds.create_index(request));
  auto details = ds.indices_named("message_value_idx");
  ASSERT_TRUE(details);
  ASSERT_EQ(details->size(), 1u);
  EXPECT_EQ(details->front().details->value, *request.inverted_details);  // stored parameters unchanged

  // Rows no segment covers yet: the stand-in text only through the search's cell_text.
  ds = text_table(location, {"@ref:o", "ref omega"}, 3, WriteMode::append);
  for (bool unranked : {false, true}) {
    // The expected steps with the replacement function given to the search, and without it. Only
    // steps 3 and 4 can differ, because steps 0 to 2 are answered from the segment.
    struct Case {
      std::string text;
      std::set<std::int64_t> with, without;
    };
    // Step 3 holds "@ref:o". With the function it reads "omega" and matches that word; without it
    // the raw cell matches "ref". Step 4 contains both words literally, so it is found either way.
    for (const Case& c : {Case{"alpha", {0, 2}, {0, 2}}, Case{"gamma", {1}, {1}}, Case{"ref", {4}, {3, 4}},
                          Case{"omega", {3, 4}, {4}}}) {
      EXPECT_EQ(steps_matching(ds, c.text, ref_cell_text, unranked), c.with) << c.text << " unranked=" << unranked;
      EXPECT_EQ(steps_matching(ds, c.text, {}, unranked), c.without) << c.text << " unranked=" << unranked;
    }
  }

  // The new segment is built with the optimisation's cell_text.
  ASSERT_TRUE(ds.optimize_indices({.num_indices_to_merge = 0, .fts_cell_text = ref_cell_text}));
  // Merging zero existing segments leaves the first one alone and adds another for the appended
  // rows.
  EXPECT_EQ(ds.indices_named("message_value_idx")->size(), 2u);
  // No function is passed to the search any more, yet step 3 is found by "omega": the replaced
  // text is now in the segment.
  EXPECT_EQ(steps_matching(ds, "omega", {}, true), (std::set<std::int64_t>{3, 4}));
  EXPECT_EQ(steps_matching(ds, "ref", {}, true), (std::set<std::int64_t>{4}));
  // So are the segments a compaction rebuilds over the fragments it rewrites.
  auto compacted = ds.compact_files({.target_rows_per_fragment = 1000, .fts_cell_text = ref_cell_text});
  ASSERT_TRUE(compacted) << compacted.error().to_string();
  // The fragments of 3 and 2 rows both lie far below the target of 1000, so they become one, and
  // the two segments are replaced by one over it.
  EXPECT_EQ(compacted->fragments_added, 1u);
  EXPECT_EQ(ds.indices_named("message_value_idx")->size(), 1u);
  EXPECT_EQ(steps_matching(ds, "omega", {}, true), (std::set<std::int64_t>{3, 4}));
  EXPECT_EQ(steps_matching(ds, "alpha", {}, true), (std::set<std::int64_t>{0, 2}));
  EXPECT_EQ(steps_matching(ds, "ref", {}, true), (std::set<std::int64_t>{4}));

  // A cell the function refuses fails the build, naming the row.
  ds = text_table(location, {"@ref:x"}, 5, WriteMode::append);
  // The append itself succeeded, because cells are looked at only when a segment is built. The
  // error must carry both the function's own message and the row address it failed on.
  auto refused = ds.optimize_indices({.num_indices_to_merge = 0, .fts_cell_text = ref_cell_text});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("unknown reference"), std::string::npos) << refused.error().to_string();
  EXPECT_NE(refused.error().to_string().find("tokenise row address"), std::string::npos) << refused.error().to_string();
}

}  // namespace fts_search_test
}  // namespace corvane::lance
