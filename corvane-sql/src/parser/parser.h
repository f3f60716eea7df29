// Recursive-descent parser of the generic SQL dialect. Pure and thread-safe.
//
// Parse errors have kind invalid_request and name the position:
// "Expected an expression, found 'FROM' at line 1, column 8".
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-sql/src/parser/ast.h"

namespace corvane::sql {

// Default nesting limit: how deeply expressions, queries and joins may nest.
inline constexpr std::size_t kDefaultMaxNesting = 50;

struct ParseOptions {
  std::size_t max_nesting = kDefaultMaxNesting;
};

// Parses every statement of `sql`, separated by semicolons (empty statements
// between semicolons are skipped). Statements we do not execute (INSERT,
// UPDATE, DELETE, DROP, SET, SHOW, ATTACH, PRAGMA, ...) come back as
// Statement::Kind::other with their keyword, their tokens skipped up to the
// next top-level semicolon. An empty text gives an empty list.
Result<std::vector<Statement>> parse_statements(std::string_view sql, const ParseOptions& options = {});

// Parses a query (SELECT / VALUES / WITH ... / set operations) and nothing else.
Result<Query> parse_query(std::string_view sql, const ParseOptions& options = {});

// The texts the query gate fails with; the application names itself in them.
struct StatementGateMessages {
  std::string parse_context = "parse SQL";  // context around a parse error
  std::string one_statement = "query accepts exactly one SQL statement";
  std::string read_only = "query only accepts SELECT/VALUES/DESCRIBE/EXPLAIN statements";
};

// The query gate of the engine: parses `sql` and requires exactly one
// statement (else `messages.one_statement`) that is a query, a DESCRIBE of a
// table, or an EXPLAIN of an acceptable statement, recursively (else
// `messages.read_only`). A parse error is returned with the context
// `messages.parse_context`. Gate errors have kind invalid_request.
Result<Statement> parse_query_statement(std::string_view sql, const StatementGateMessages& messages = {});

// Whether `statement` is acceptable to parse_query_statement.
bool is_read_only_statement(const Statement& statement);

}  // namespace corvane::sql
