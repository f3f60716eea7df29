// The pieces of `tessaly find` that do no I/O: the option checks shared with
// `export`, the SQL statement of a find, its result rows as matches, and the
// preview text of a match.
// Pure functions; thread safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-arrow/src/batch/record_batch.h"
#include "corvane-base/src/error.h"
#include "corvane-tessaly-cli/src/cli/args.h"
#include "corvane-tessaly-cli/src/records/command_output.h"

namespace corvane::tessaly_cli {

// Absent passes; "{name} must not be empty", "{name} must not exceed 4096
// bytes", "{name} must not contain NUL bytes".
Status validate_option_text(std::string_view name, const std::optional<std::string>& text);

// The --source text: not blank, no surrounding white space, at most 4096
// bytes, no NUL, Dataset-relative (no leading "/" nor "://"), no ".."
// segment; each with its own "--source must ..." message.
Status validate_source_option(std::string_view source);

// "SELECT <columns of the scope> FROM dataset.<steps|runs> WHERE <conditions>
// ORDER BY _file_, session_id[, step_id] LIMIT <max_results + 1>" with the
// identity conditions in option order and `predicate` (when given) last in
// parentheses. "find requires an identity predicate or --match" without any
// condition; "--max-results is too large" when the limit overflows.
Result<std::string> build_find_sql(const FindArgs& args, FindScope scope, const std::optional<std::string>& predicate);

// The matches in the find statement's result `batches`, equal to what
// decode_find_match gives for each of their JSON lines, read from the
// columns instead of from the text. nullopt where decoding the lines must
// decide: a batch not laid out as the statement's result (its nine columns
// by name and order, text ones Utf8 and step_id Int64, or all null), or a
// row without source_path, document_id or session_id.
std::optional<std::vector<FindMatch>> find_matches_of_batches(std::span<const arrow::RecordBatch> batches);

// The readable text of a stored preview: JSON (strings unwrapped up to two
// more times) gives its texts ("text", "content", "value" members, array
// elements) joined with spaces; anything else, or no text, the trimmed value.
std::string extract_preview_text(std::string_view value);

}  // namespace corvane::tessaly_cli
