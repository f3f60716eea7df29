// This program's names for the SQL engine: the read-only statement gate with
// its texts, the catalog name that information_schema reports, and the
// environment variable that sets a query session's memory limit.
#pragma once

#include <string_view>

#include "corvane-base/src/error.h"
#include "corvane-sql/src/parser/parser.h"

namespace corvane::tessaly {

inline constexpr std::string_view kQueryCatalogName = "tessaly";
inline constexpr std::string_view kQueryMemoryLimitEnv = "TESSALY_QUERY_MEMORY_LIMIT";

// "parse Tessaly SQL", "Tessaly query accepts exactly one SQL statement",
// "Tessaly query only accepts SELECT/VALUES/DESCRIBE/EXPLAIN statements".
const sql::StatementGateMessages& query_statement_gate_messages();

// The gate: exactly one statement, and a read-only one (a query, a DESCRIBE
// of a table, or an EXPLAIN of an acceptable statement, recursively), failing
// with the texts above (kind invalid_request; a parse failure under the
// context). Pure; thread safe.
Result<sql::Statement> parse_query_statement(std::string_view sql);

}  // namespace corvane::tessaly
