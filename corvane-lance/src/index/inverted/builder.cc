// The inverted kind of IndexSegmentBuilder: tokenises every cell with the
// index's parameters and writes one segment in the legacy layout.
#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "corvane-lance/src/index/inverted/segment.h"
#include "corvane-lance/src/index/segment_builder.h"
#include "corvane-lance/src/parallel/build_threads.h"
#include "corvane-lance/src/table/json_column.h"

namespace corvane::lance {

namespace inverted_builder_detail {

class InvertedSegmentBuilder final : public IndexSegmentBuilder {
 public:
  InvertedSegmentBuilder(inverted::InvertedIndexParams params, fts::Tokenizer tokenizer, bool jsonb)
      : params_(std::move(params)), jsonb_(jsonb) {
    tokenizers_.push_back(std::move(tokenizer));
  }

  Status add(const arrow::RecordBatch& batch) override {
    if (batch.num_columns() != 2) return std::unexpected(Error(ErrorKind::invalid_request, "index batches need two columns"));
    auto addresses = batch.column(1).as<arrow::UInt64Array>();
    if (!addresses) return std::unexpected(Error(ErrorKind::invalid_request, "index batch lacks UInt64 row addresses"));
    pending_rows_ += static_cast<std::size_t>(batch.num_rows());
    pending_.push_back(batch);
    if (pending_rows_ >= kRowsPerPass) return tokenize_pending();
    return {};
  }

  Result<std::pair<IndexDetails, std::int32_t>> finish(objstore::ObjectStore& store, std::string_view index_dir) override {
    CORVANE_TRY(tokenize_pending());
    CORVANE_TRY(writer_.write(store, index_dir, params_));
    return std::pair<IndexDetails, std::int32_t>{
        IndexDetails{std::string(kInvertedDetailsTypeUrl), inverted::encode_inverted_details(params_)},
        inverted::kInvertedIndexVersion};
  }

 private:
  // Rows gathered before one parallel pass: enough that threads seldom wait
  // for each other, few enough that their tokens stay small.
  static constexpr std::size_t kRowsPerPass = 65536;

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
    const std::size_t chunks = std::max<std::size_t>(1, std::min(build_threads(), n / 64));
    while (tokenizers_.size() < chunks) {
      auto made = inverted::make_index_tokenizer(params_);
      if (!made) return std::unexpected(std::move(made.error()));
      tokenizers_.push_back(std::move(*made));
    }
    std::vector<std::vector<std::string>> tokens(n);
    std::vector<std::optional<Error>> errors(n);
    run_parallel(chunks, [&](std::size_t c) {
      for (std::size_t i = n * c / chunks; i < n * (c + 1) / chunks; ++i) {
        auto cell = inverted::tokenize_cell(tokenizers_[c], *cells[i].values, cells[i].row, jsonb_);
        if (cell) tokens[i] = std::move(*cell);
        else errors[i] = std::move(cell.error());
      }
    });
    for (std::size_t i = 0; i < n; ++i) {
      if (errors[i])
        return std::unexpected(std::move(*errors[i]).context(fmt::format("tokenise row address {}", cells[i].address)));
      writer_.add_document(cells[i].address, tokens[i]);
    }
    pending_.clear();
    pending_rows_ = 0;
    return {};
  }

  inverted::InvertedIndexParams params_;
  std::vector<fts::Tokenizer> tokenizers_;
  bool jsonb_ = false;
  inverted::SegmentWriter writer_;
  std::vector<arrow::RecordBatch> pending_;
  std::size_t pending_rows_ = 0;
};

}  // namespace inverted_builder_detail

Result<std::unique_ptr<IndexSegmentBuilder>> make_inverted_segment_builder(const arrow::Field& field,
                                                                           std::string_view encoded_details) {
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
  return std::make_unique<inverted_builder_detail::InvertedSegmentBuilder>(std::move(*params), std::move(*tokenizer), jsonb);
}

}  // namespace corvane::lance
