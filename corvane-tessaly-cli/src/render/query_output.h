// Query results as tables, CSV and output files, plus the byte-limited buffer
// a result is encoded into.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-base/src/json/value.h"
#include "corvane-tessaly-cli/src/io.h"

namespace corvane::tessaly_cli::render {

// One result row: its members in the order the JSON object listed them.
using QueryRow = std::vector<std::pair<std::string, json::Value>>;

struct QueryRows {
  std::vector<std::string> columns;  // union of the rows' keys, first-seen order
  std::vector<QueryRow> rows;

  // The row's value for `column`, or nullptr.
  static const json::Value* find(const QueryRow& row, std::string_view column);
};

// Decodes JSON Lines (one object per line; blank lines skipped). Fails with
// context "decode Tessaly query row" on a line that is not one JSON object.
Result<QueryRows> decode_query_rows(std::string_view jsonl);

// The rows of a JSON Lines result: each line with surrounding ASCII white
// space trimmed, blank lines left out. Views into `jsonl`.
std::vector<std::string_view> jsonl_result_rows(std::string_view jsonl);
// The aligned table text ("(0 rows)\n" without columns); cells are not truncated.
Result<std::string> render_query_table(const QueryRows& rows);
// CSV with a header line; fields holding a comma, quote, LF or CR are quoted
// with inner quotes doubled. Empty without columns.
std::string render_query_csv(const QueryRows& rows);

// Writes a query result: `-` goes to `stdout_writer` (refused with
// `overwrite`); a path is written by the durable-write routine
// (corvane-base/src/fs/durable_write.h): created only if absent (0666 before
// umask), or with `overwrite` replaced (owner-only).
Status write_query_output(std::string_view path, std::string_view bytes, bool overwrite, Writer& stdout_writer);

// A byte sink with a hard limit: a write that would pass the limit is refused
// whole ("SQL result exceeds max_output_bytes limit of {limit}") and sets
// exceeded(); the held bytes never exceed the limit.
class BoundedResultBuffer final : public Writer {
 public:
  explicit BoundedResultBuffer(std::size_t limit) : limit_(limit) {}
  Status write(std::string_view bytes) override;
  Status flush() override { return {}; }
  bool exceeded() const { return exceeded_; }
  const std::string& bytes() const { return bytes_; }
  std::string take() { return std::move(bytes_); }

 private:
  std::string bytes_;
  std::size_t limit_;
  bool exceeded_ = false;
};

}  // namespace corvane::tessaly_cli::render
