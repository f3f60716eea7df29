/*
 * Settles which form a command prints and turns JSON values into printable text. An explicitly
 * chosen format wins; the automatic one falls out of the switch and is decided by where the output
 * goes.
 */
#include "corvane-tessaly-cli/src/render/output_form.h"

#include "corvane-base/src/json/write.h"

namespace corvane::tessaly_cli::render {

OutputForm resolve_display_format(DisplayFormat format, bool stdout_is_terminal) {
  switch (format) {
    case DisplayFormat::table: return OutputForm::table;
    case DisplayFormat::json: return OutputForm::json;
    case DisplayFormat::auto_detect: break;
  }
  return stdout_is_terminal ? OutputForm::table : OutputForm::json;
}

OutputForm resolve_query_format(QueryOutputFormat format, bool stdout_is_terminal, bool writes_to_file) {
  switch (format) {
    case QueryOutputFormat::table: return OutputForm::table;
    case QueryOutputFormat::jsonl: return OutputForm::jsonl;
    case QueryOutputFormat::csv: return OutputForm::csv;
    case QueryOutputFormat::auto_detect: break;
  }
  // The && binds tighter than ?:, so a table needs both a terminal and no output file; a query run
  // on a terminal but writing to a file gets JSONL.
  return stdout_is_terminal && !writes_to_file ? OutputForm::table : OutputForm::jsonl;
}

std::string json_document_text(const json::Value& value) { return json::to_pretty_string(value) + "\n"; }

std::string jsonl_line_text(const json::Value& value) { return json::to_string(value) + "\n"; }

}  // namespace corvane::tessaly_cli::render
