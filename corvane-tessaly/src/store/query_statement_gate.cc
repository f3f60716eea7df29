/*
 * Hands SQL text to the engine's statement parser together with this program's own error texts.
 */
#include "corvane-tessaly/src/store/query_statement_gate.h"

namespace corvane::tessaly {

const sql::StatementGateMessages& query_statement_gate_messages() {
  // Built once, on the first call; later calls return the same object.
  static const sql::StatementGateMessages messages{
      "parse Tessaly SQL", "Tessaly query accepts exactly one SQL statement",
      "Tessaly query only accepts SELECT/VALUES/DESCRIBE/EXPLAIN statements"};
  return messages;
}

Result<sql::Statement> parse_query_statement(std::string_view sql) {
  return sql::parse_query_statement(sql, query_statement_gate_messages());
}

}  // namespace corvane::tessaly
