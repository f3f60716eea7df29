// Generated Storyline-like steps for full-text tests and benchmarks:
// document_id, step_id, message_value (mixed Chinese/English text),
// reasoning_content (sometimes null) and extra (Lance JSON given as
// arrow.json text). Deterministic for a given first row.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "corvane-arrow/src/batch/record_batch.h"
#include "corvane-arrow/src/builder/builder.h"
#include "corvane-lance/src/index/inverted/params.h"
#include "corvane-lance/src/table/dataset.h"

namespace corvane::lance::testing {

inline arrow::SchemaPtr fts_steps_schema() {
  return arrow::make_schema({
      arrow::field("document_id", arrow::utf8(), false),
      arrow::field("step_id", arrow::int64(), false),
      arrow::field("message_value", arrow::utf8(), false),
      arrow::field("reasoning_content", arrow::utf8()),
      arrow::arrow_json_field("extra"),
  });
}

inline const std::vector<std::string>& fts_fixture_words() {
  static const std::vector<std::string> words = {
      "database", "search", "Index", "vector", "query", "Agent", "tool", "call", "result", "error",
      "清华大学", "北京", "数据库", "全文检索", "向量", "模型", "工具调用", "错误", "结果", "我们",
      "latency", "token", "Lance", "storyline", "steps", "计算机", "天气", "很好", "查询", "索引"};
  return words;
}

// Rows [first, first + count): ten steps per document.
inline arrow::RecordBatch fts_steps_batch(std::int64_t first, std::int64_t count) {
  const auto& words = fts_fixture_words();
  arrow::StringBuilder doc, message, reasoning, extra;
  arrow::Int64Builder step;
  std::uint64_t state = 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(first);
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (std::int64_t i = first; i < first + count; ++i) {
    doc.append("doc-" + std::to_string(i / 10));
    step.append(i % 10);
    std::string text;
    std::size_t n = 2 + next() % 9;
    for (std::size_t k = 0; k < n; ++k) {
      const auto& w = words[next() % words.size()];
      text += w;
      // Chinese words run together sometimes, as in real text.
      if (next() % 3 != 0 || w[0] > 0) text += next() % 4 == 0 ? "，" : " ";
    }
    // A rare word: in about one row of a thousand.
    if (i % 997 == 0) text += " needle" + std::to_string(i % 7);
    message.append(text);
    if (i % 4 == 0) reasoning.append_null();
    else reasoning.append("reasoning " + words[next() % words.size()] + " " + std::to_string(i % 7));
    if (i % 5 == 0) extra.append_null();
    else extra.append("{\"kind\":\"" + words[next() % words.size()] + "\",\"n\":" + std::to_string(i % 13) + "}");
  }
  return *arrow::RecordBatch::make(fts_steps_schema(), {*doc.finish(), *step.finish(), *message.finish(),
                                                        *reasoning.finish(), *extra.finish()});
}

// A new table at `location` of `rows` generated steps, `per_fragment` rows
// per fragment.
inline Result<Dataset> write_fts_steps(const std::string& location, std::int64_t rows, std::int64_t per_fragment,
                                       std::int64_t first = 0) {
  std::vector<arrow::RecordBatch> batches;
  for (std::int64_t at = 0; at < rows; at += per_fragment)
    batches.push_back(fts_steps_batch(first + at, std::min(per_fragment, rows - at)));
  arrow::VectorBatchReader reader(fts_steps_schema(), batches);
  WriteParams params;
  params.max_rows_per_file = static_cast<std::uint64_t>(per_fragment);
  return Dataset::write(location, reader, WriteMode::create, params);
}

// Creates the Jieba full-text index "{column}_idx" on `column`.
inline Status create_jieba_fts_index(Dataset& ds, const std::string& column,
                                     std::optional<std::string> tokenisation = std::nullopt) {
  IndexRequest request;
  request.columns = {column};
  request.type = IndexType::inverted;
  request.name = column + "_idx";
  request.inverted_details = inverted::encode_inverted_details(fts::fts_index_params_jieba(std::move(tokenisation)));
  return ds.create_index(request);
}

}  // namespace corvane::lance::testing
