/*
 * Carries a query result from JSON Lines text to its final output. Decoding gathers the rows and
 * the union of their columns, and the table and CSV renderers both walk that column list so that
 * rows with different keys still line up. The finished bytes then go to standard output or to a
 * file. Separately, a bounded buffer caps how much a result may hold, and a splitter cuts JSON
 * Lines into rows without decoding them.
 */
#include "corvane-tessaly-cli/src/render/query_output.h"


#include <algorithm>
#include <fmt/format.h>

#include "corvane-base/src/fs/durable_write.h"
#include "corvane-base/src/json/reader.h"
#include "corvane-base/src/text.h"
#include "corvane-tessaly-cli/src/render/table.h"
#include "corvane-tessaly-cli/src/render/text.h"

namespace corvane::tessaly_cli::render {
namespace query_output_detail {

Result<QueryRow> decode_row(std::string_view line) {
  json::TextReader reader(line);
  QueryRow row;
  auto fail_with = [](const json::CodecError& e) { return fail(Error(Detail::invalid_data, e.message)); };
  if (reader.peek() != json::Next::object) return fail_with(reader.invalid_type("a JSON object"));
  if (auto st = reader.begin_object(); !st) return fail_with(st.error());
  std::string key;
  while (true) {
    auto more = reader.next_key(key);
    if (!more) return fail_with(more.error());
    if (!*more) break;
    json::Value value;
    if (auto st = reader.read_any(value); !st) return fail_with(st.error());
    // A repeated key keeps its first position but takes the last value: {"a":1,"b":2,"a":3} gives
    // a=3, then b=2. Each name therefore occurs once in a row, which lets the lookup by column
    // stop at the first match.
    auto existing = std::find_if(row.begin(), row.end(), [&key](const auto& m) { return m.first == key; });
    if (existing != row.end()) {
      existing->second = std::move(value);
    } else {
      row.emplace_back(key, std::move(value));
    }
  }
  // Rejects anything left after the closing brace, so two objects on one line are an error and not
  // a silently shortened row.
  if (auto st = reader.finish(); !st) return fail_with(st.error());
  return row;
}

bool needs_csv_quotes(std::string_view field) { return field.find_first_of(",\"\n\r") != std::string_view::npos; }

void append_csv_field(std::string& out, const std::string& field) {
  if (!needs_csv_quotes(field)) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    // An inner quote is written twice, so the field a,"b comes out as "a,""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// An existing output is replaced only with --overwrite; without it exactly
// one of several concurrent writers creates the file.
Status write_output_file(const std::string& path, std::string_view bytes, bool overwrite) {
  DurableWriteOptions options;
  // The no-replace mode leaves the existence check to the publishing step; testing for the file
  // beforehand would leave a gap in which another writer could create it.
  options.mode = overwrite ? PublishMode::replace : PublishMode::no_replace;
  options.staging_prefix = ".tessaly-query-";
  // A replaced output stays owner-only, as it always was.
  if (overwrite) options.permissions = 0600;
  auto written = write_file_durably(path, bytes, options);
  if (!written) {
    return fail(std::move(written).error().context(
        fmt::format("{} query output file {}", overwrite ? "replace" : "create", path)));
  }
  return {};
}

}  // namespace query_output_detail

const json::Value* QueryRows::find(const QueryRow& row, std::string_view column) {
  for (const auto& [key, value] : row) {
    if (key == column) return &value;
  }
  return nullptr;
}

Result<QueryRows> decode_query_rows(std::string_view jsonl) {
  QueryRows out;
  std::size_t start = 0;
  // The bound is inclusive because start is one past the last line feed: for text ending in a line
  // feed it equals the size, substr gives an empty line, and the loop ends at the break below.
  // Empty input takes the same way out and yields no rows.
  while (start <= jsonl.size()) {
    std::size_t lf = jsonl.find('\n', start);
    std::size_t end = lf == std::string_view::npos ? jsonl.size() : lf;
    std::string_view line = jsonl.substr(start, end - start);
    start = end + 1;
    if (line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) {
      if (lf == std::string_view::npos) break;
      continue;
    }
    auto row = query_output_detail::decode_row(line);
    if (!row) return fail(std::move(row).error().context("decode Tessaly query row"));
    // Columns grow as rows are read: {"a":1} followed by {"b":2,"a":3} gives the columns a, b. A
    // key that first appears in a late row still becomes a column for all rows.
    for (const auto& [key, value] : *row) {
      if (std::find(out.columns.begin(), out.columns.end(), key) == out.columns.end()) out.columns.push_back(key);
    }
    out.rows.push_back(std::move(*row));
    if (lf == std::string_view::npos) break;
  }
  return out;
}

Result<std::string> render_query_table(const QueryRows& rows) {
  if (rows.columns.empty()) return std::string("(0 rows)\n");
  // The header is simply the table's first row, so it must go in before the data rows.
  TableRows table{rows.columns};
  for (const QueryRow& row : rows.rows) {
    std::vector<std::string> cells;
    // A row without this column passes nullptr to the cell function; the cell is still added,
    // which keeps every row as long as the header.
    for (const std::string& column : rows.columns) cells.push_back(json_cell_text(QueryRows::find(row, column)));
    table.push_back(std::move(cells));
  }
  StringWriter out;
  CORVANE_TRY(render_table(table, out, "write Tessaly query table"));
  return out.take();
}

std::string render_query_csv(const QueryRows& rows) {
  std::string out;
  if (rows.columns.empty()) return out;
  auto line = [&out](const std::vector<std::string>& fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) out += ',';
      query_output_detail::append_csv_field(out, fields[i]);
    }
    out += '\n';
  };
  // Column names go through the same quoting as values, so a name holding a comma stays one field.
  line(rows.columns);
  for (const QueryRow& row : rows.rows) {
    std::vector<std::string> cells;
    for (const std::string& column : rows.columns) cells.push_back(json_cell_text(QueryRows::find(row, column)));
    line(cells);
  }
  return out;
}

Status write_query_output(std::string_view path, std::string_view bytes, bool overwrite, Writer& stdout_writer) {
  if (path == "-") {
    // Refused before anything is written, so the stream is untouched on this error.
    if (overwrite) return fail("--overwrite cannot be used with stdout");
    if (Status st = stdout_writer.write(bytes); !st) return fail(std::move(st).error().context("write query output"));
    return {};
  }
  std::string p(path);
  return query_output_detail::write_output_file(p, bytes, overwrite);
}

Status BoundedResultBuffer::write(std::string_view bytes) {
  // Filling the buffer exactly is allowed: with a limit of 10 and 8 bytes held, 2 more fit, while
  // 3 are refused and the 8 stay. The flag is not cleared afterwards, even if a later, shorter
  // write fits.
  if (bytes_.size() + bytes.size() > limit_) {
    exceeded_ = true;
    return fail(Error(Detail::io, fmt::format("SQL result exceeds max_output_bytes limit of {}", limit_)));
  }
  bytes_.append(bytes);
  return {};
}

std::vector<std::string_view> jsonl_result_rows(std::string_view jsonl) {
  std::vector<std::string_view> rows;
  while (!jsonl.empty()) {
    const std::size_t end = jsonl.find('\n');
    // When no line feed is left, end is npos and substr takes the whole remainder, so a last line
    // without a line feed still counts. Trimming also drops the carriage return of a CRLF ending.
    const std::string_view line = trim_ascii_whitespace(jsonl.substr(0, end));
    jsonl = end == std::string_view::npos ? std::string_view() : jsonl.substr(end + 1);
    if (!line.empty()) rows.push_back(line);
  }
  return rows;
}

}  // namespace corvane::tessaly_cli::render
