// The inverted kind of IndexSegmentBuilder: tokenises every cell with the
// index's parameters and writes one segment in the legacy layout.
#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "corvane-lance/src/index/inverted/segment.h"
#include "corvane-lance/src/index/segment_builder.h"
#include "corvane-lance/src/parallel/build_threads.h"
#include "corvane-lance/src/table/json_column.h"

namespace corvane::lance {

namespace inverted_builder_detail {

using TokenCount = inverted::SegmentWriter::TokenCount;

// A token with its first eight bytes as a big-endian number (zero-padded):
// comparing the numbers first settles most comparisons without memcmp and
// gives the same order as comparing the bytes.
struct HeadedToken {
  std::uint64_t head;
  TokenCount entry;
};

std::uint64_t token_head(std::string_view token) {
  std::uint64_t head = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    head = (head << 8) | (i < token.size() ? static_cast<unsigned char>(token[i]) : 0u);
  }
  return head;
}

// Reused between the cells one worker tokenises.
struct CountScratch {
  std::unordered_map<std::string_view, std::uint32_t> counts;
  std::vector<HeadedToken> headed;
};

// The distinct tokens of one cell with their counts, sorted bytewise, into
// `out`. A long cell repeats its words many times: they are counted in a
// hash map and only the distinct ones are sorted; a short cell is sorted
// whole.
void count_tokens(const std::vector<std::string>& tokens, CountScratch& scratch, std::vector<TokenCount>& out) {
  constexpr std::size_t kSortWhole = 64;
  auto& headed = scratch.headed;
  headed.clear();
  if (tokens.size() <= kSortWhole) {
    for (const std::string& token : tokens) headed.push_back({token_head(token), {token, 1}});
  } else {
    auto& counts = scratch.counts;
    counts.clear();
    for (const std::string& token : tokens) ++counts[token];
    headed.reserve(counts.size());
    for (const auto& [token, count] : counts) headed.push_back({token_head(token), {token, count}});
  }
  std::sort(headed.begin(), headed.end(), [](const HeadedToken& a, const HeadedToken& b) {
    return a.head != b.head ? a.head < b.head : a.entry.token < b.entry.token;
  });
  out.clear();
  for (const HeadedToken& token : headed) {
    if (!out.empty() && out.back().token == token.entry.token) {
      out.back().count += token.entry.count;
    } else {
      out.push_back(token.entry);
    }
  }
}

class InvertedSegmentBuilder final : public IndexSegmentBuilder {
 public:
  InvertedSegmentBuilder(inverted::InvertedIndexParams params, fts::Tokenizer tokenizer, bool jsonb,
                         FullTextCellText cell_text)
      : params_(std::move(params)), jsonb_(jsonb), cell_text_(std::move(cell_text)) {
    tokenizers_.push_back(std::move(tokenizer));
  }

  Status add(const arrow::RecordBatch& batch) override {
    if (batch.num_columns() != 2) return std::unexpected(Error(ErrorKind::invalid_request, "index batches need two columns"));
    auto addresses = batch.column(1).as<arrow::UInt64Array>();
    if (!addresses) return std::unexpected(Error(ErrorKind::invalid_request, "index batch lacks UInt64 row addresses"));
    pending_rows_ += static_cast<std::size_t>(batch.num_rows());
    if (auto text = batch.column(0).as<arrow::AnyBinaryArray>(); text && text->length() > 0)
      pending_bytes_ += static_cast<std::size_t>(text->value_offset(text->length()) - text->value_offset(0));
    pending_.push_back(batch);
    if (pending_rows_ >= kRowsPerPass || pending_bytes_ >= kBytesPerPass) return tokenize_pending();
    return {};
  }

  ~InvertedSegmentBuilder() override { wait_for_writer(); }

  Result<std::pair<IndexDetails, std::int32_t>> finish(objstore::ObjectStore& store, std::string_view index_dir) override {
    CORVANE_TRY(tokenize_pending());
    wait_for_writer();
    CORVANE_TRY(writer_.write(store, index_dir, params_));
    return std::pair<IndexDetails, std::int32_t>{
        IndexDetails{std::string(kInvertedDetailsTypeUrl), inverted::encode_inverted_details(params_)},
        inverted::kInvertedIndexVersion};
  }

 private:
  // Rows (or text bytes) gathered before one parallel pass: enough that
  // threads seldom wait for each other, few enough that their tokens stay
  // small and that a column spans several passes, so that adding one pass to
  // the writer overlaps with reading and tokenising the next.
  static constexpr std::size_t kRowsPerPass = 4096;
  static constexpr std::size_t kBytesPerPass = std::size_t{4} << 20;

  // Tokenises the gathered rows in parallel (one tokenizer per chunk:
  // stemmers keep state) and adds them in row order, so the segment does not
  // depend on the thread count.
  Status tokenize_pending() {
    struct Cell {
      const arrow::Array* values;
      std::int64_t row;
      std::uint64_t address;
    };
    std::vector<Cell> cells;
    cells.reserve(pending_rows_);
    for (const auto& batch : pending_) {
      auto addresses = batch.column(1).as<arrow::UInt64Array>();
      const auto& values = batch.column(0);
      // Null cells hold no tokens and can never match: not indexed.
      for (std::int64_t row = 0; row < batch.num_rows(); ++row)
        if (!values.is_null(row)) cells.push_back({&values, row, addresses->value(row)});
    }
    const std::size_t n = cells.size();
    // Cells differ in size by orders of magnitude (a tool output of
    // hundreds of kilobytes beside one-word cells): workers take small runs
    // of cells from a shared counter instead of fixed shares, so no thread
    // is left with the large ones while the others wait. Each worker has its
    // own tokenizer (stemmers keep state); results go to the cell's slot, so
    // the segment does not depend on the thread count.
    // A pass of little text is not worth starting threads for.
    const std::size_t workers =
        pending_bytes_ < (std::size_t{64} << 10) ? 1 : std::max<std::size_t>(1, std::min(build_threads(), n));
    while (tokenizers_.size() < workers) {
      auto made = inverted::make_index_tokenizer(params_);
      if (!made) return std::unexpected(std::move(made.error()));
      tokenizers_.push_back(std::move(*made));
    }
    std::vector<std::vector<std::string>> tokens(n);
    // Each cell's distinct tokens sorted bytewise with their counts, ready
    // for the writer.
    std::vector<std::vector<TokenCount>> counted(n);
    std::vector<std::optional<Error>> errors(n);
    std::atomic<std::size_t> next{0};
    constexpr std::size_t kCellsPerTake = 8;
    run_parallel(workers, [&](std::size_t w) {
      CountScratch scratch;
      for (std::size_t begin; (begin = next.fetch_add(kCellsPerTake, std::memory_order_relaxed)) < n;) {
        for (std::size_t i = begin; i < std::min(n, begin + kCellsPerTake); ++i) {
          auto cell = inverted::tokenize_cell(tokenizers_[w], *cells[i].values, cells[i].row, jsonb_, cell_text_);
          if (!cell) {
            errors[i] = std::move(cell.error());
            continue;
          }
          tokens[i] = std::move(*cell);
          count_tokens(tokens[i], scratch, counted[i]);
        }
      }
    });
    for (std::size_t i = 0; i < n; ++i) {
      if (errors[i])
        return std::unexpected(std::move(*errors[i]).context(fmt::format("tokenise row address {}", cells[i].address)));
    }
    std::vector<std::uint64_t> addresses(n);
    for (std::size_t i = 0; i < n; ++i) addresses[i] = cells[i].address;
    pending_.clear();
    pending_rows_ = 0;
    pending_bytes_ = 0;
    // The writer takes this pass's documents while the next pass is read and
    // tokenised; passes still reach it one after another, in row order.
    wait_for_writer();
    auto feed = [this, addresses = std::move(addresses), tokens = std::move(tokens), counted = std::move(counted)] {
      for (std::size_t i = 0; i < addresses.size(); ++i) {
        writer_.add_counted_document(addresses[i], counted[i], static_cast<std::uint32_t>(tokens[i].size()));
      }
    };
    if (build_threads() > 1) writer_feed_ = std::thread(std::move(feed));
    else feed();
    return {};
  }

  void wait_for_writer() {
    if (writer_feed_.joinable()) writer_feed_.join();
  }

  inverted::InvertedIndexParams params_;
  std::vector<fts::Tokenizer> tokenizers_;
  bool jsonb_ = false;
  FullTextCellText cell_text_;
  inverted::SegmentWriter writer_;
  std::thread writer_feed_;  // adding the previous pass to writer_, if running
  std::vector<arrow::RecordBatch> pending_;
  std::size_t pending_rows_ = 0;
  std::size_t pending_bytes_ = 0;
};

}  // namespace inverted_builder_detail

Result<std::unique_ptr<IndexSegmentBuilder>> make_inverted_segment_builder(const arrow::Field& field,
                                                                           std::string_view encoded_details,
                                                                           FullTextCellText cell_text) {
  auto fail_for = [&](Error e) {
    return std::unexpected(std::move(e).context(fmt::format("build full-text index on column {}", field.name)));
  };
  bool jsonb = lance::is_lance_json(field);
  auto id = field.type.id;
  if (!jsonb && id != arrow::TypeId::utf8 && id != arrow::TypeId::large_utf8)
    return fail_for(Error(ErrorKind::invalid_request,
                          fmt::format("a full-text index needs a text or Lance JSON column, not {}", field.type.to_string())));
  auto params = inverted::decode_inverted_details(encoded_details);
  if (!params) return fail_for(std::move(params.error()));
  if (params->with_position)
    return fail_for(Error(ErrorKind::unsupported, "full-text indexes with token positions are not supported"));
  auto tokenizer = inverted::make_index_tokenizer(*params);
  if (!tokenizer) return fail_for(std::move(tokenizer.error()));
  return std::make_unique<inverted_builder_detail::InvertedSegmentBuilder>(std::move(*params), std::move(*tokenizer), jsonb,
                                                                          std::move(cell_text));
}

}  // namespace corvane::lance
