/*
 * Builds record batches and derives new ones from them without changing the source batch. make
 * runs validate_columns before it calls the private constructor, and with_schema, set_column and
 * add_column go back through make because they bring in a schema or column that has not been
 * checked against the rest. slice, project, remove_column and make_empty call the constructor
 * directly, since their columns follow from a schema that already fits. The end of the file drains
 * batch readers into vectors and serves batches from memory.
 */
#include "corvane-arrow/src/batch/record_batch.h"

#include <fmt/format.h>

#include <algorithm>

#include <unordered_set>

#include "corvane-arrow/src/builder/builder.h"

namespace corvane::arrow {

namespace record_batch_impl {

// The schema is created on the first call and then shared by all default-constructed batches.
// Initialization of a local static is thread-safe.
const SchemaPtr& empty_schema() {
  static const SchemaPtr schema = make_schema({});
  return schema;
}

std::unexpected<Error> batch_error(std::string message) {
  return fail(ErrorKind::invalid_request, std::move(message));
}

// Stops at the first mismatch. The count is compared first because the loop uses one index for
// both the fields and the columns.
Status validate_columns(const Schema& schema, const std::vector<Array>& columns,
                        std::int64_t num_rows) {
  if (columns.size() != schema.fields.size()) {
    return batch_error(fmt::format("number of columns ({}) must match number of fields ({}) in schema",
                                   columns.size(), schema.fields.size()));
  }
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const Field& f = schema.fields[i];
    const Array& c = columns[i];
    if (!(c.type() == f.type)) {
      return batch_error(fmt::format("column '{}' (index {}): expected type {} but found {}",
                                     f.name, i, f.type.to_string(), c.type().to_string()));
    }
    if (c.length() != num_rows) {
      return batch_error(fmt::format("column '{}' (index {}) has {} rows but the batch has {}",
                                     f.name, i, c.length(), num_rows));
    }
    if (!f.nullable && c.null_count() > 0) {
      return batch_error(
          fmt::format("column '{}' (index {}) is declared as non-nullable but contains {} nulls",
                      f.name, i, c.null_count()));
    }
  }
  return {};
}

// Walks an array and its children depth first. The caller passes the same seen set for all
// columns, so a buffer used by two of them is counted once. Identity is that of the Buffer object,
// not of its memory, so two Buffer objects over the same bytes are both counted. Null entries,
// such as an absent validity bitmap, are skipped.
void collect(const ArrayData& d, std::unordered_set<const Buffer*>& seen, std::int64_t& total) {
  for (const auto& b : d.buffers) {
    if (b && seen.insert(b.get()).second) total += static_cast<std::int64_t>(b->size());
  }
  for (const auto& c : d.children) collect(*c, seen, total);
}

}  // namespace record_batch_impl

RecordBatch::RecordBatch() : schema_(record_batch_impl::empty_schema()) {}

Result<RecordBatch> RecordBatch::make(SchemaPtr schema, std::vector<Array> columns) {
  // The first column sets the row count and the others are measured against it: lengths 5 and 4
  // fail at index 1. It is read in its own statement, before columns is moved from.
  std::int64_t rows = columns.empty() ? 0 : columns[0].length();
  return make(std::move(schema), std::move(columns), rows);
}

Result<RecordBatch> RecordBatch::make(SchemaPtr schema, std::vector<Array> columns,
                                      std::int64_t num_rows) {
  if (!schema) return record_batch_impl::batch_error("record batch without a schema");
  if (num_rows < 0) return record_batch_impl::batch_error("negative row count");
  CORVANE_TRY(record_batch_impl::validate_columns(*schema, columns, num_rows));
  return RecordBatch(std::move(schema), std::move(columns), num_rows);
}

// Finishing a builder that received no values gives a zero-length array of the field's type. The
// schema must not be null, as it is dereferenced at once.
Result<RecordBatch> RecordBatch::make_empty(SchemaPtr schema) {
  std::vector<Array> columns;
  for (const auto& f : schema->fields) {
    CORVANE_ASSIGN_OR_RETURN(auto b, make_builder(f.type));
    CORVANE_ASSIGN_OR_RETURN(auto a, b->finish());
    columns.push_back(std::move(a));
  }
  return RecordBatch(std::move(schema), std::move(columns), 0);
}

const Array* RecordBatch::column_by_name(std::string_view name) const {
  auto i = schema_->field_index(name);
  return i ? &columns_[*i] : nullptr;
}

RecordBatch RecordBatch::slice(std::int64_t offset, std::int64_t length) const {
  // The offset is clamped first so that num_rows_ - offset cannot be negative, which the second
  // clamp needs for a valid upper bound. With 10 rows, slice(8, 5) gives rows 8 and 9, and
  // slice(12, 3) gives offset 10 and length 0.
  offset = std::clamp<std::int64_t>(offset, 0, num_rows_);
  length = std::clamp<std::int64_t>(length, 0, num_rows_ - offset);
  std::vector<Array> cols;
  cols.reserve(columns_.size());
  for (const auto& c : columns_) cols.push_back(c.slice(offset, length));
  return RecordBatch(schema_, std::move(cols), length);
}

Result<RecordBatch> RecordBatch::project(std::span<const std::size_t> indices) const {
  // Comes before the column loop so that an error from the schema returns before columns_ is
  // indexed.
  CORVANE_ASSIGN_OR_RETURN(Schema projected, schema_->project(indices));
  std::vector<Array> cols;
  cols.reserve(indices.size());
  for (std::size_t i : indices) cols.push_back(columns_[i]);
  // The row count is passed on explicitly, so projecting to no columns still keeps the rows.
  return RecordBatch(std::make_shared<const Schema>(std::move(projected)), std::move(cols),
                     num_rows_);
}

Result<RecordBatch> RecordBatch::project_names(std::span<const std::string> names) const {
  std::vector<std::size_t> indices;
  // Names are resolved in the order given, and a name listed twice yields its column twice in the
  // indices.
  for (const auto& n : names) {
    auto i = schema_->field_index(n);
    if (!i) return fail(ErrorKind::invalid_request, fmt::format("batch missing column '{}'", n));
    indices.push_back(*i);
  }
  return project(indices);
}

Result<RecordBatch> RecordBatch::with_schema(SchemaPtr schema) const {
  // Validation matters here because the new schema may be stricter: declaring a column that holds
  // nulls as non-nullable is rejected.
  return make(std::move(schema), columns_, num_rows_);
}

namespace record_batch_impl {
std::unexpected<Error> column_out_of_range(std::size_t i, std::size_t n) {
  return batch_error(fmt::format("column index {} is out of range for {} columns", i, n));
}
}  // namespace record_batch_impl

Result<RecordBatch> RecordBatch::set_column(std::size_t i, Field field, Array column) const {
  if (i >= columns_.size()) return record_batch_impl::column_out_of_range(i, columns_.size());
  // The current schema is shared and const, so the edit is made on a copy.
  Schema schema = *schema_;
  schema.fields[i] = std::move(field);
  std::vector<Array> cols = columns_;
  cols[i] = std::move(column);
  return make(std::make_shared<const Schema>(std::move(schema)), std::move(cols), num_rows_);
}

Result<RecordBatch> RecordBatch::add_column(std::size_t i, Field field, Array column) const {
  // An index equal to the column count is allowed and appends: with 3 columns, 3 is accepted and 4
  // is refused.
  if (i > columns_.size()) return record_batch_impl::column_out_of_range(i, columns_.size());
  Schema schema = *schema_;
  schema.fields.insert(schema.fields.begin() + static_cast<std::ptrdiff_t>(i), std::move(field));
  std::vector<Array> cols = columns_;
  cols.insert(cols.begin() + static_cast<std::ptrdiff_t>(i), std::move(column));
  return make(std::make_shared<const Schema>(std::move(schema)), std::move(cols), num_rows_);
}

Result<RecordBatch> RecordBatch::remove_column(std::size_t i) const {
  if (i >= columns_.size()) return record_batch_impl::column_out_of_range(i, columns_.size());
  Schema schema = *schema_;
  schema.fields.erase(schema.fields.begin() + static_cast<std::ptrdiff_t>(i));
  std::vector<Array> cols = columns_;
  cols.erase(cols.begin() + static_cast<std::ptrdiff_t>(i));
  // Dropping a column cannot break the remaining ones, so nothing is validated again. Removing the
  // last column leaves a batch with no columns that still has its row count.
  return RecordBatch(std::make_shared<const Schema>(std::move(schema)), std::move(cols), num_rows_);
}

std::int64_t RecordBatch::total_buffer_size() const {
  std::unordered_set<const Buffer*> seen;
  std::int64_t total = 0;
  for (const auto& c : columns_) record_batch_impl::collect(c.data(), seen, total);
  return total;
}

bool RecordBatch::equals(const RecordBatch& other) const {
  // Equal schemas have the same number of fields, which lets the loop below index both column
  // vectors together.
  if (!(*schema_ == *other.schema_) || num_rows_ != other.num_rows_) return false;
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (!columns_[i].equals(other.columns_[i])) return false;
  }
  return true;
}

Result<std::vector<RecordBatch>> read_all(RecordBatchReader& reader) {
  std::vector<RecordBatch> out;
  while (true) {
    // An error from the reader returns at once and discards the batches gathered so far.
    CORVANE_ASSIGN_OR_RETURN(auto batch, reader.next());
    if (!batch) return out;
    out.push_back(std::move(*batch));
  }
}

Result<std::optional<RecordBatch>> VectorBatchReader::next() {
  if (next_ >= batches_.size()) return std::optional<RecordBatch>();
  // Hands out a copy of the batch, which shares its arrays, and leaves batches_ intact. Once next_
  // reaches the end, further calls keep returning nullopt.
  return std::optional<RecordBatch>(batches_[next_++]);
}

}  // namespace corvane::arrow
