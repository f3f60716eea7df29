// Standalone SQL expressions: parsing filter text (used by the table store for
// scan filters), rendering back to SQL, and small walking helpers. The
// expression tree is corvane::sql::Expr from ast.h. All functions are pure
// and thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "corvane-base/src/error.h"
#include "corvane-sql/src/parser/ast.h"
#include "corvane-sql/src/parser/parser.h"

namespace corvane::sql {

// Parses one expression (the whole text must be consumed): comparisons, IN,
// BETWEEN, AND/OR/NOT, IS [NOT] NULL, LIKE/ILIKE, arithmetic, function calls,
// CASE, CAST, literals and column references (quoted identifiers included).
// Errors have kind invalid_request and name the position.
Result<Expr> parse_expression(std::string_view sql, const ParseOptions& options = {});

// Renders `expr` as SQL text in the generic dialect; parse_expression of the
// result gives back an equal tree (modulo redundant parentheses).
std::string render_expr(const Expr& expr);

// Renders a string as a single-quoted SQL literal (embedded quotes doubled).
std::string quote_string_literal(std::string_view value);
// Appends `name` to `out` as a double-quoted identifier (embedded quotes
// doubled), whatever its spelling.
void append_quoted_ident(std::string& out, std::string_view name);
// Renders an identifier, quoting it with double quotes when it was written
// quoted or when it is not a plain lower-case-safe identifier.
std::string render_ident(const Ident& ident);

// Calls `visit` on `expr` and its sub-expressions in pre-order; `visit`
// returns false to skip the children of that node. Sub-queries are not
// entered (their expressions belong to another scope).
void visit_expr(const Expr& expr, const std::function<bool(const Expr&)>& visit);

// Post-order rewrite: calls `rewrite` on every sub-expression first and then
// on `expr` itself; `rewrite` may replace the node in place. Sub-queries are
// not entered.
void rewrite_expr(Expr& expr, const std::function<void(Expr&)>& rewrite);

// The last part of every column reference in `expr` (sub-queries not entered).
std::vector<std::string> referenced_column_names(const Expr& expr);

// Builders for common nodes.
Expr make_column(std::vector<Ident> parts);
Expr make_string_literal(std::string value);
Expr make_number_literal(std::string text);
Expr make_bool_literal(bool value);
Expr make_null_literal();
Expr make_binary(Expr left, std::string op, Expr right);
Expr make_nested(Expr inner);

}  // namespace corvane::sql
