// The three-valued reading of a filter against one file name: whether a
// filter on `_file_` keeps, drops or cannot decide about the rows of a file,
// used to skip files before any of them is read. Pure; thread safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "corvane-sql/src/parser/ast.h"

namespace corvane::tessaly {

enum class FileFilterAnswer : std::uint8_t { false_, true_, unknown };

// True for a string literal that holds a value (a NULL literal is false).
bool is_non_null_text_literal(const sql::Expr& expr);

// Evaluates `filter` with every `_file_` column (any qualifier) standing for
// `file`: `=`/`<>` against a string literal, [NOT] IN a list of string
// literals, [NOT] LIKE a string-literal pattern (case-sensitive, optional
// ESCAPE), boolean literals, and AND/OR/NOT by Kleene logic. Anything else
// is unknown.
FileFilterAnswer evaluate_file_filter(const sql::Expr& filter, std::string_view file);

// Whether `filter` is a single `_file_` comparison, IN list or LIKE that
// decides (its answer for the empty name is true or false).
bool is_deciding_file_filter(const sql::Expr& filter);

// Whole-text LIKE match over Unicode scalar values: '%' any run, '_' one
// character, `escape` (when set) makes the next character literal. nullopt
// when the pattern ends in the escape character.
std::optional<bool> like_matches(std::string_view text, std::string_view pattern, std::optional<char32_t> escape);

}  // namespace corvane::tessaly
