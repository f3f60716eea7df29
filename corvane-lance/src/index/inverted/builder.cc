// The inverted kind of IndexSegmentBuilder: tokenises every cell with the
// index's parameters and writes one segment in the legacy layout.
#include <fmt/format.h>

#include "corvane-lance/src/index/inverted/segment.h"
#include "corvane-lance/src/index/segment_builder.h"
#include "corvane-lance/src/table/json_column.h"

namespace corvane::lance {

namespace inverted_builder_detail {

class InvertedSegmentBuilder final : public IndexSegmentBuilder {
 public:
  InvertedSegmentBuilder(inverted::InvertedIndexParams params, fts::Tokenizer tokenizer, bool jsonb)
      : params_(std::move(params)), tokenizer_(std::move(tokenizer)), jsonb_(jsonb) {}

  Status add(const arrow::RecordBatch& batch) override {
    if (batch.num_columns() != 2) return std::unexpected(Error(ErrorKind::invalid_request, "index batches need two columns"));
    auto addresses = batch.column(1).as<arrow::UInt64Array>();
    if (!addresses) return std::unexpected(Error(ErrorKind::invalid_request, "index batch lacks UInt64 row addresses"));
    const auto& values = batch.column(0);
    for (std::int64_t row = 0; row < batch.num_rows(); ++row) {
      // Null cells hold no tokens and can never match: not indexed.
      if (values.is_null(row)) continue;
      auto tokens = inverted::tokenize_cell(tokenizer_, values, row, jsonb_);
      if (!tokens)
        return std::unexpected(std::move(tokens.error()).context(fmt::format("tokenise row address {}", addresses->value(row))));
      writer_.add_document(addresses->value(row), *tokens);
    }
    return {};
  }

  Result<std::pair<IndexDetails, std::int32_t>> finish(objstore::ObjectStore& store, std::string_view index_dir) override {
    CORVANE_TRY(writer_.write(store, index_dir, params_));
    return std::pair<IndexDetails, std::int32_t>{
        IndexDetails{std::string(kInvertedDetailsTypeUrl), inverted::encode_inverted_details(params_)},
        inverted::kInvertedIndexVersion};
  }

 private:
  inverted::InvertedIndexParams params_;
  fts::Tokenizer tokenizer_;
  bool jsonb_ = false;
  inverted::SegmentWriter writer_;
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
