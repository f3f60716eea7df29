// The compact JSONL layout of `tessaly import`: the whole input read into
// one Lance table in a staging directory beside the output, then published in
// one step (replacing the old Dataset only once the new one is complete).
//
// Blocking; owns its staging directory.
#pragma once

#include <string>

#include "corvane-base/src/error.h"
#include "corvane-tessaly-cli/src/cli/args.h"
#include "corvane-tessaly-cli/src/exchange/import/import_options.h"
#include "corvane-tessaly-cli/src/io.h"

namespace corvane::tessaly_cli {

struct CompactJsonlImportRequest {
  std::string from;  // resolved input text
  std::string to;    // resolved output text
  ImportMode mode = ImportMode::create;
  bool stdin_input = false;
  bool yes = false;
  std::vector<std::string> columns;
};

// Returns the number of rows written; prints the result object on `out` and
// the summary notice on `diag`.
Result<std::uint64_t> import_compact_jsonl(const CompactJsonlImportRequest& request, Reader& in, Writer& out,
                                           DiagnosticWriter& diag, bool stdin_is_terminal, bool stderr_is_terminal);

}  // namespace corvane::tessaly_cli
