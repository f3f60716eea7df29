// Scan filters: SQL predicate text parsed by the shared expression parser and
// evaluated row by row over record batches with SQL's three-valued logic.
// Supported: column references, literals, = <> != < <= > >=, AND, OR, NOT,
// IN / NOT IN lists, BETWEEN, IS [NOT] NULL/TRUE/FALSE, LIKE / ILIKE with
// % and _, parentheses, unary minus, and CAST/TIMESTAMP literals of text.
// A Filter is immutable after parsing and safe to share between threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-arrow/src/batch/record_batch.h"
#include "corvane-base/src/error.h"
#include "corvane-lance/src/index/scalar_query.h"

namespace corvane::sql {
struct Expr;
}

namespace corvane::lance {

class Filter {
 public:
  // Parses `text`; syntax errors fail with invalid_request.
  static Result<Filter> parse(std::string_view text);
  // Column names the predicate reads.
  const std::vector<std::string>& columns() const { return columns_; }
  // One flag per row of `batch`: true where the predicate is true (false and
  // unknown both exclude the row). Unknown columns and type mismatches fail
  // with invalid_request.
  Result<std::vector<bool>> evaluate(const arrow::RecordBatch& batch) const;
  // The rows of `batch` where the predicate is true, ascending; fails as
  // evaluate() does.
  Result<std::vector<std::uint32_t>> select(const arrow::RecordBatch& batch) const;
  const std::string& text() const { return text_; }
  // Conjuncts (terms joined by AND at the top) that confine one column of
  // `schema` to keys, a key range or (non-)nulls: =, <, <=, >, >=, BETWEEN,
  // IN, IS [NOT] NULL and bare boolean columns, against literals the column
  // compares with exactly. Every row the predicate accepts satisfies each
  // returned query; other conjuncts are left out.
  std::vector<ColumnQuery> index_queries(const arrow::Schema& schema) const;
  // Whether the predicate is one comparison the single query of
  // index_queries(schema) states exactly: a text column against text
  // literals or an integer column against integer literals, by =, <, <=, >,
  // >= or IN. Then the rows an index of that column finds for the query are
  // exactly the rows the predicate accepts.
  bool index_query_is_exact(const arrow::Schema& schema) const;

 private:
  struct Impl;
  const sql::Expr& expression() const;
  std::int64_t timestamp_unit_divisor(const arrow::RecordBatch& batch) const;
  std::shared_ptr<const Impl> impl_;
  std::vector<std::string> columns_;
  std::string text_;
};

// Nanoseconds since the epoch of "YYYY-MM-DD[ T]HH:MM:SS[.fff]" text, as
// timestamp literals are read; nullopt when it does not parse.
std::optional<std::int64_t> parse_timestamp_text_ns(std::string_view text);

// SQL LIKE matching of `value` against `pattern` (% and _; `escape` when not 0).
bool sql_like_match(std::string_view value, std::string_view pattern, bool case_insensitive, char escape = 0);

}  // namespace corvane::lance
