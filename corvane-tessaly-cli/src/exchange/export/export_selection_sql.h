// The selection statement of `tessaly export`: the addresses of the
// trajectories to export, read from the Dataset's `trajectories` view.
#pragma once

#include <string>

#include "corvane-base/src/error.h"
#include "corvane-tessaly-cli/src/cli/args.h"

namespace corvane::tessaly_cli {

// "SELECT _file_ AS source_path, document_id, run_id, session_id FROM
// dataset.trajectories[ WHERE …] ORDER BY _file_, document_id, session_id
// LIMIT <max_trajectories + 1>" with the filters present in the order
// --source, --run-id, --document-id, --session-id (quoted literals) and
// (--where) last. "--max-trajectories is too large" when the limit overflows.
Result<std::string> build_export_selection_sql(const ExportArgs& args);

}  // namespace corvane::tessaly_cli
