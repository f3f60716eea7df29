/*
 * Turns text with one JSON object per line into record batches and back, leaving the cell
 * conversion to cell_to_json and append_json. The reader keeps a byte position and a line count
 * between calls to next(), and each call fills fresh builders with up to batch_size rows and
 * finishes them into one batch. Writing goes row by row into a string that the caller supplies, so
 * several batches can be appended one after another.
 */
#include "corvane-arrow/src/json/json_lines.h"

#include <fmt/format.h>

#include "corvane-arrow/src/builder/builder.h"
#include "corvane-arrow/src/json/json_cells.h"
#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/write.h"
#include "corvane-base/src/text.h"

namespace corvane::arrow {

namespace json_lines_impl {

// Apply this last, after any column context, so that the line number leads the message.
Error at_line(std::int64_t line, Error e) {
  return std::move(e).context(fmt::format("line {}", line));
}

}  // namespace json_lines_impl

JsonLinesReader::JsonLinesReader(std::string text, SchemaPtr schema, JsonLinesReadOptions options)
    : text_(std::move(text)), schema_(std::move(schema)), options_(options) {
  // With a size of 0 the row loop in next() would not run, and the reader would report the end
  // with its text unread.
  if (options_.batch_size < 1) options_.batch_size = 1;
}

// An empty optional means the end of the text. On an error the rows gathered so far in this call
// are lost with the local builders, and the position is already past the bad line, so another call
// would resume on the line after it.
Result<std::optional<RecordBatch>> JsonLinesReader::next() {
  if (pos_ >= text_.size()) return std::optional<RecordBatch>();
  const auto& fields = schema_->fields;
  std::vector<std::unique_ptr<ArrayBuilder>> builders;
  builders.reserve(fields.size());
  for (const auto& f : fields) {
    CORVANE_ASSIGN_OR_RETURN(auto b, make_builder(f.type));
    builders.push_back(std::move(b));
  }
  static const json::Value kNull;
  std::int64_t rows = 0;
  while (rows < options_.batch_size && pos_ < text_.size()) {
    std::size_t end = text_.find('\n', pos_);
    // The last line may lack a newline. For "{}\n{}", 5 bytes long, the second line ends at 5 and
    // the position becomes 6, past the size, which is why the end tests compare by order and not
    // by equality.
    if (end == std::string::npos) end = text_.size();
    std::string_view line(text_.data() + pos_, end - pos_);
    pos_ = end + 1;
    // Counted before the blank test, so skipped lines still count and errors give the real line
    // number, starting at 1.
    ++line_;
    if (trim_ascii_whitespace(line).empty()) continue;
    auto parsed = json::parse(line);
    if (!parsed) return fail(json_lines_impl::at_line(line_, std::move(parsed).error()));
    const json::Object* obj = parsed->if_object();
    if (!obj) {
      return fail(json_lines_impl::at_line(
          line_, Error(Detail::invalid_data, fmt::format("expected a JSON object, found {}",
                                                         json::describe_unexpected(*parsed)))
                     .with_kind(ErrorKind::invalid_request)));
    }
    // Covers top-level members only; append_json ignores unknown members of nested structs even in
    // strict mode.
    if (options_.strict) {
      for (const auto& [key, value] : *obj) {
        if (!schema_->find(key)) {
          return fail(json_lines_impl::at_line(
              line_, Error(ErrorKind::invalid_request,
                           fmt::format("member '{}' is not a column of the schema", key))));
        }
      }
    }
    // Gives each builder one slot per row, whether or not the line has the member, so all columns
    // end up `rows` long.
    for (std::size_t c = 0; c < fields.size(); ++c) {
      const json::Value* v = obj->find(fields[c].name);
      // Checked here because append_json would accept the null and add a null slot. This also lets
      // the error name the line.
      if ((!v || v->is_null()) && !fields[c].nullable) {
        return fail(json_lines_impl::at_line(
            line_, Error(ErrorKind::invalid_request,
                         fmt::format("column '{}' is not nullable but the value is missing",
                                     fields[c].name))));
      }
      Status st = append_json(fields[c], *builders[c], v ? *v : kNull);
      if (!st) {
        Error e = std::move(st).error();
        e.context(fmt::format("column '{}'", fields[c].name));
        return fail(json_lines_impl::at_line(line_, std::move(e)));
      }
    }
    ++rows;
  }
  // Only blank lines were left, so this is the end rather than an empty batch.
  if (rows == 0) return std::optional<RecordBatch>();
  std::vector<Array> columns;
  columns.reserve(fields.size());
  for (auto& b : builders) {
    CORVANE_ASSIGN_OR_RETURN(auto a, b->finish());
    columns.push_back(std::move(a));
  }
  // The row count is passed on its own because a schema without fields has no column to take it
  // from.
  CORVANE_ASSIGN_OR_RETURN(auto batch, RecordBatch::make(schema_, std::move(columns), rows));
  return std::optional<RecordBatch>(std::move(batch));
}

Result<std::vector<RecordBatch>> read_json_lines(std::string_view text, const SchemaPtr& schema,
                                                 JsonLinesReadOptions options) {
  JsonLinesReader reader(std::string(text), schema, options);
  return read_all(reader);
}

// Each row is built in its own writer and reaches `out` only when complete, so a failure adds no
// partial line, though the earlier rows stay in `out`. A row of nulls becomes {}, which still
// keeps its line.
Status write_json_lines(const RecordBatch& batch, std::string& out) {
  const auto& fields = batch.schema()->fields;
  for (std::int64_t row = 0; row < batch.num_rows(); ++row) {
    json::Writer w;
    w.begin_object();
    for (std::size_t c = 0; c < fields.size(); ++c) {
      const Array& col = batch.column(c);
      if (col.is_null(row)) continue;
      auto v = cell_to_json(fields[c], col, row);
      if (!v) {
        return fail(std::move(v).error().context(
            fmt::format("row {} column '{}'", row, fields[c].name)));
      }
      w.key(fields[c].name);
      w.value(*v);
    }
    w.end_object();
    out += w.str();
    out += '\n';
  }
  return {};
}

// Rows end with a newline, so batches join without a separator. Row numbers in errors start again
// at 0 for each batch.
Result<std::string> to_json_lines(std::span<const RecordBatch> batches) {
  std::string out;
  for (const auto& b : batches) CORVANE_TRY(write_json_lines(b, out));
  return out;
}

}  // namespace corvane::arrow
