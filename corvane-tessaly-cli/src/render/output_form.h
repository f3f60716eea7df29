// Which output form a command prints, and the JSON texts it prints.
#pragma once

#include <string>

#include "corvane-base/src/json/value.h"
#include "corvane-tessaly-cli/src/cli/args.h"

namespace corvane::tessaly_cli::render {

enum class OutputForm : std::uint8_t { table, json, jsonl, csv };

// `--format` of `list`, `find`, bare `stats`, `dataset` and `serve catalog`:
// auto is a table on a terminal and JSON otherwise.
OutputForm resolve_display_format(DisplayFormat format, bool stdout_is_terminal);
// `--format` of `query` and the `stats` reports: auto is a table on a terminal
// and JSONL otherwise; a query written to a file (`--output` other than "-")
// never picks the table under auto.
OutputForm resolve_query_format(QueryOutputFormat format, bool stdout_is_terminal, bool writes_to_file = false);

// A JSON document as the commands print it: two-space indentation and a
// final line feed.
std::string json_document_text(const json::Value& value);
// One JSON Lines record: compact JSON and a line feed.
std::string jsonl_line_text(const json::Value& value);

}  // namespace corvane::tessaly_cli::render
