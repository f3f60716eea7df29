/*
 * Builds the SQL text that picks trajectories for an export: the filters that are set become
 * conditions joined with AND, followed by a fixed sort order and a row limit.
 */
#include "corvane-tessaly-cli/src/exchange/export/export_selection_sql.h"

#include <limits>
#include <vector>

#include <fmt/format.h>

#include "corvane-tessaly-cli/src/render/text.h"

namespace corvane::tessaly_cli {

Result<std::string> build_export_selection_sql(const ExportArgs& args) {
  using render::quote_sql_text_literal;
  std::vector<std::string> conditions;
  if (args.source) conditions.push_back("_file_ = " + quote_sql_text_literal(*args.source));
  if (args.run_id) conditions.push_back("run_id = " + quote_sql_text_literal(*args.run_id));
  if (args.document_id) conditions.push_back("document_id = " + quote_sql_text_literal(*args.document_id));
  if (args.session_id) conditions.push_back("session_id = " + quote_sql_text_literal(*args.session_id));
  // The parentheses keep an OR in the caller's text from escaping the AND chain around it.
  if (args.where) conditions.push_back("(" + *args.where + ")");
  // The limit below is this value plus one, which would wrap to 0 at the largest value.
  if (args.max_trajectories == std::numeric_limits<std::uint64_t>::max()) return fail("--max-trajectories is too large");
  std::string clause;
  for (std::size_t i = 0; i < conditions.size(); ++i) clause += (i ? " AND " : " WHERE ") + conditions[i];
  // A maximum of 100 asks for 101 rows, so a result over the maximum differs from one that just
  // reaches it.
  return fmt::format(
      "SELECT _file_ AS source_path, document_id, run_id, session_id FROM dataset.trajectories{} ORDER BY _file_, "
      "document_id, session_id LIMIT {}",
      clause, args.max_trajectories + 1);
}

}  // namespace corvane::tessaly_cli
