// Scan filters: SQL predicate text parsed by the shared expression parser and
// evaluated row by row over record batches with SQL's three-valued logic.
// Supported: column references, literals, = <> != < <= > >=, AND, OR, NOT,
// IN / NOT IN lists, BETWEEN, IS [NOT] NULL/TRUE/FALSE, LIKE / ILIKE with
// % and _, parentheses, unary minus, and CAST/TIMESTAMP literals of text.
// A Filter is immutable after parsing and safe to share between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-arrow/src/batch/record_batch.h"
#include "corvane-base/src/error.h"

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
  const std::string& text() const { return text_; }

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
  std::vector<std::string> columns_;
  std::string text_;
};

// SQL LIKE matching of `value` against `pattern` (% and _; `escape` when not 0).
bool sql_like_match(std::string_view value, std::string_view pattern, bool case_insensitive, char escape = 0);

}  // namespace corvane::lance
