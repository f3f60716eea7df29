// JSON lines (one JSON object per line) to and from record batches.
//
// Reading: each non-blank line must be one JSON object; its members are
// matched to the schema's fields by name and converted as json_cells.h
// describes; a missing member or null gives a null slot, which fails batch
// validation for a non-nullable field. Members without a field are ignored,
// or rejected with `strict`. Errors name the line: "line 3: column 'n':
// expected Int64 value, found string \"x\"".
// Writing: one object per row, members in schema order, null cells left out,
// "\n" after every row.
// Thread safety: a reader is used by one thread at a time; the functions are pure.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-arrow/src/batch/record_batch.h"
#include "corvane-base/src/error.h"

namespace corvane::arrow {

struct JsonLinesReadOptions {
  // Rows per batch (at least 1).
  std::int64_t batch_size = 1024;
  // Reject members that name no field of the schema.
  bool strict = false;
};

// Streams batches out of JSON-lines text it owns.
class JsonLinesReader final : public RecordBatchReader {
 public:
  JsonLinesReader(std::string text, SchemaPtr schema, JsonLinesReadOptions options = {});
  const SchemaPtr& schema() const override { return schema_; }
  Result<std::optional<RecordBatch>> next() override;

 private:
  std::string text_;
  SchemaPtr schema_;
  JsonLinesReadOptions options_;
  std::size_t pos_ = 0;
  std::int64_t line_ = 0;
};

// All batches of the text.
Result<std::vector<RecordBatch>> read_json_lines(std::string_view text, const SchemaPtr& schema,
                                                 JsonLinesReadOptions options = {});
// Appends the rows of `batch` to `out`.
Status write_json_lines(const RecordBatch& batch, std::string& out);
// The rows of all batches as JSON-lines text.
Result<std::string> to_json_lines(std::span<const RecordBatch> batches);

}  // namespace corvane::arrow
