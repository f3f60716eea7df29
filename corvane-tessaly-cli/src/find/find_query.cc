/*
 * Turns checked find options into one SQL statement and turns that statement's rows back into
 * matches with readable previews. The column lists, kMatchColumns and the cell positions read in
 * find_matches_of_batches describe one shared layout, so a change to one has to be made in all.
 * Option texts should pass the validators before build_find_sql quotes them into conditions. When
 * a batch does not have the expected layout, the reader gives up as a whole and leaves the
 * decoding to its caller.
 */
#include "corvane-tessaly-cli/src/find/find_query.h"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "corvane-arrow/src/array/array.h"
#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/text.h"
#include "corvane-base/src/utf8.h"
#include "corvane-tessaly-cli/src/render/text.h"

namespace corvane::tessaly_cli {
namespace find_query_detail {

// The preview is the first non-empty text in this order: NULLIF turns an empty string into NULL,
// which COALESCE skips. An empty message_value with reasoning_content "abc" gives "abc". The last
// choice, model_name, is not wrapped, so it may come through empty.
constexpr std::string_view kStepColumns =
    "_file_ AS source_path, document_id, run_id, session_id, step_id, source AS step_source, effective_kind, "
    "timestamp, COALESCE(NULLIF(message_value, ''), NULLIF(reasoning_content, ''), NULLIF(observation, ''), "
    "NULLIF(prompt, ''), model_name) AS preview";
// Typed NULLs stand in for the step columns, so that both scopes return the same nine names in the
// same order and one reader serves both.
constexpr std::string_view kRunColumns =
    "_file_ AS source_path, document_id, run_id, session_id, CAST(NULL AS BIGINT) AS step_id, CAST(NULL AS VARCHAR) "
    "AS step_source, CAST(NULL AS VARCHAR) AS effective_kind, CAST(NULL AS VARCHAR) AS timestamp, "
    "COALESCE(NULLIF(task, ''), NULLIF(prompt, ''), NULLIF(notes, ''), NULLIF(agent_name, ''), agent_model_name) AS "
    "preview";

// Collects strings depth first. Object members are visited in the order of the key list, not of
// the document, and other members are skipped; numbers, booleans and nulls add nothing. So
// [{"type":"x","text":"Hi"},{"text":"there"}] gives "Hi" and "there".
void gather_text(const json::Value& value, std::vector<std::string>& pieces) {
  if (const std::string* text = value.if_string()) {
    pieces.push_back(*text);
  } else if (const json::Array* items = value.if_array()) {
    for (const json::Value& item : *items) gather_text(item, pieces);
  } else if (value.is_object()) {
    for (std::string_view key : {"text", "content", "value"}) {
      if (const json::Value* member = value.find(key)) gather_text(*member, pieces);
    }
  }
}

// The result columns of the find statement, in its order.
constexpr std::array<std::string_view, 9> kMatchColumns = {"source_path", "document_id", "run_id",
                                                           "session_id",  "step_id",     "step_source",
                                                           "effective_kind", "timestamp", "preview"};
constexpr std::size_t kStepIdColumn = 4;

// Text cells of one column, or none when all of them are null.
struct TextColumn {
  // Borrowed from the batch, so a TextColumn must not outlive it. Both members stay empty for an
  // all-null column, which is why at() tests `cells` before it touches `array`.
  const arrow::Array* array = nullptr;
  std::optional<arrow::AnyBinaryArray> cells;
  std::optional<std::string> at(std::int64_t row) const {
    if (!cells || array->is_null(row)) return std::nullopt;
    return std::string(cells->view(row));
  }
};

// False when `text` cannot be one JSON value: after JSON white space it
// does not begin as a value does. Saves building the parser's error for
// the plain text most previews are.
bool may_be_json_value(std::string_view text) {
  // Only the first character after white space decides, so true is merely a "maybe": "true story"
  // passes here and is then turned down by the parser. Empty or blank text is false.
  for (const char c : text) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') continue;
    return c == '"' || c == '{' || c == '[' || c == 't' || c == 'f' || c == 'n' || c == '-' || (c >= '0' && c <= '9');
  }
  return false;
}

}  // namespace find_query_detail

Status validate_option_text(std::string_view name, const std::optional<std::string>& text) {
  if (!text) return {};
  if (text->empty()) return fail(fmt::format("{} must not be empty", name));
  if (text->size() > 4096) return fail(fmt::format("{} must not exceed 4096 bytes", name));
  if (text->find('\0') != std::string::npos) return fail(fmt::format("{} must not contain NUL bytes", name));
  return {};
}

// The trimmed text serves only for comparison: a difference in size means there was white space at
// an end, which is refused instead of silently removed.
Status validate_source_option(std::string_view source) {
  const std::string_view trimmed = trim_unicode_whitespace(source);
  if (trimmed.empty()) return fail("--source must not be empty");
  if (trimmed.size() != source.size()) return fail("--source must not contain surrounding whitespace");
  if (source.size() > 4096) return fail("--source must not exceed 4096 bytes");
  if (source.find('\0') != std::string_view::npos) return fail("--source must not contain NUL bytes");
  if (source.starts_with('/') || source.find("://") != std::string_view::npos) {
    return fail("--source must be a Dataset-relative Source path");
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = source.find('/', start);
    // Compares whole segments, so "a/../b" fails at its second segment while "a..b" passes. The
    // last segment has no slash after it and is tested before the loop ends.
    if (source.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start) == "..") {
      return fail("--source must not traverse outside the Dataset");
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

Result<std::string> build_find_sql(const FindArgs& args, FindScope scope, const std::optional<std::string>& predicate) {
  using render::quote_sql_text_literal;
  std::vector<std::string> conditions;
  if (args.source) conditions.push_back("_file_ = " + quote_sql_text_literal(*args.source));
  if (args.run_id) conditions.push_back("run_id = " + quote_sql_text_literal(*args.run_id));
  if (args.document_id) conditions.push_back("document_id = " + quote_sql_text_literal(*args.document_id));
  if (args.session_id) conditions.push_back("session_id = " + quote_sql_text_literal(*args.session_id));
  if (args.step_id) conditions.push_back(fmt::format("step_id = {}", *args.step_id));
  // The parentheses keep an OR inside the predicate from binding more loosely than the ANDs that
  // join the conditions.
  if (predicate) conditions.push_back("(" + *predicate + ")");
  if (conditions.empty()) return fail("find requires an identity predicate or --match");
  // Guards the addition of 1 in the LIMIT below, where 20 results become LIMIT 21. The extra row
  // lets the caller see that more matches exist.
  if (args.max_results == std::numeric_limits<std::uint64_t>::max()) return fail("--max-results is too large");
  std::string where;
  for (std::size_t i = 0; i < conditions.size(); ++i) where += (i ? " AND " : "") + conditions[i];
  const bool steps = scope == FindScope::steps;
  return fmt::format("SELECT {} FROM dataset.{} WHERE {} ORDER BY _file_, session_id{} LIMIT {}",
                     steps ? find_query_detail::kStepColumns : find_query_detail::kRunColumns,
                     steps ? "steps" : "runs", where, steps ? ", step_id" : "", args.max_results + 1);
}

// All or nothing: one unexpected batch or row discards the matches gathered so far, so the caller
// never mixes two ways of decoding. No batches at all gives an empty list, not nullopt.
std::optional<std::vector<FindMatch>> find_matches_of_batches(std::span<const arrow::RecordBatch> batches) {
  using namespace find_query_detail;
  using arrow::TypeId;
  std::vector<FindMatch> matches;
  for (const arrow::RecordBatch& batch : batches) {
    const auto& fields = batch.schema()->fields;
    // Must precede the column access below, which relies on all nine columns being there.
    if (fields.size() != kMatchColumns.size() || batch.num_columns() != kMatchColumns.size()) return std::nullopt;
    std::array<TextColumn, kMatchColumns.size()> text;
    const arrow::Array& step_ids = batch.column(kStepIdColumn);
    for (std::size_t c = 0; c < kMatchColumns.size(); ++c) {
      if (fields[c].name != kMatchColumns[c]) return std::nullopt;
      const arrow::Array& column = batch.column(c);
      // An all-null column may arrive with the null type whatever the statement declared. Its
      // TextColumn stays empty and reads as absent in each row; for a required column the row
      // check then returns nullopt.
      if (column.type_id() == TypeId::null) continue;
      if (c == kStepIdColumn) {
        if (column.type_id() != TypeId::int64) return std::nullopt;
        continue;
      }
      if (column.type_id() != TypeId::utf8 || arrow::is_arrow_json(fields[c])) return std::nullopt;
      text[c].array = &column;
      text[c].cells.emplace(column.data_ptr());
    }
    // Empty when step_id has the null type; the rows then keep no step_id.
    const std::optional<arrow::Int64Array> steps =
        step_ids.type_id() == TypeId::int64 ? std::optional<arrow::Int64Array>(step_ids.data_ptr()) : std::nullopt;
    for (std::int64_t row = 0; row < batch.num_rows(); ++row) {
      FindMatch match;
      std::optional<std::string> source_path = text[0].at(row), document_id = text[1].at(row),
                                 session_id = text[3].at(row);
      if (!source_path || !document_id || !session_id) return std::nullopt;
      match.source_path = std::move(*source_path);
      match.document_id = std::move(*document_id);
      match.run_id = text[2].at(row);
      match.session_id = std::move(*session_id);
      if (steps && !step_ids.is_null(row)) match.step_id = steps->value(row);
      match.step_source = text[5].at(row);
      match.effective_kind = text[6].at(row);
      match.timestamp = text[7].at(row);
      match.preview = text[8].at(row);
      matches.push_back(std::move(match));
    }
  }
  return matches;
}

std::string extract_preview_text(std::string_view value) {
  const std::string_view trimmed = trim_unicode_whitespace(value);
  if (!find_query_detail::may_be_json_value(trimmed)) return std::string(trimmed);
  // Most previews are one JSON string of plain text: its text is what lies
  // between the quotes, read without building a JSON value.
  if (trimmed.size() >= 2 && trimmed.front() == '"' && trimmed.back() == '"') {
    const std::string_view inner = trimmed.substr(1, trimmed.size() - 2);
    const bool plain = std::none_of(inner.begin(), inner.end(), [](char c) {
      return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
    });
    // Text that might itself be JSON has to go the long way so that both paths agree. For "123" in
    // quotes, the inner text parses to a number, no strings are found, and the result is the
    // trimmed value with its quotes. An empty string likewise keeps its two quotes.
    if (plain && !find_query_detail::may_be_json_value(inner) && is_valid_utf8(inner)) {
      return std::string(inner.empty() ? trimmed : inner);
    }
  }
  auto parsed = json::parse(trimmed);
  if (!parsed) return std::string(trimmed);
  json::Value current = std::move(*parsed);
  // Undoes up to two further layers of string encoding. A layer that does not parse ends the loop
  // and the string reached so far is kept as the text.
  for (int again = 0; again < 2 && current.is_string(); ++again) {
    if (!find_query_detail::may_be_json_value(current.as_string())) break;
    auto inner = json::parse(current.as_string());
    if (!inner) break;
    current = std::move(*inner);
  }
  std::vector<std::string> pieces;
  find_query_detail::gather_text(current, pieces);
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) joined += (i ? " " : "") + pieces[i];
  // JSON without any collected text, such as 42 or an object with other keys only, is shown as it
  // was stored.
  if (joined.empty()) return std::string(trimmed);
  return joined;
}

}  // namespace corvane::tessaly_cli
