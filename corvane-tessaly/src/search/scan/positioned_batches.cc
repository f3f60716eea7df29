/*
 * Reshapes record batches so that column positions match a full target schema even when only some
 * columns were read, and provides the readers that stream such batches. position_batch does the
 * reshaping, filling unread positions with Null-typed columns and reusing schemas through
 * PositionedSchemas. The readers pull one batch per call: one maps its input, one produces rows
 * without data, and one chains sources under a row limit. The last functions decide whether a
 * filter is simple enough for the table store and write filters as text.
 */
#include "corvane-tessaly/src/search/scan/positioned_batches.h"

#include <fmt/format.h>

#include "corvane-arrow/src/builder/builder.h"
#include "corvane-lance/src/table/json_column.h"
#include "corvane-lance/src/table/json_columns.h"
#include "corvane-sql/src/parser/expr.h"

namespace corvane::tessaly {

// Names follow the projection's order, repeats included. Indices past the schema are skipped, so
// the result can be shorter than the projection.
std::vector<std::string> projected_column_names(const arrow::Schema& schema,
                                                const std::optional<std::vector<std::size_t>>& projection) {
  if (!projection) return schema.field_names();
  std::vector<std::string> names;
  for (std::size_t i : *projection) {
    if (i < schema.fields.size()) names.push_back(schema.fields[i].name);
  }
  return names;
}

// Returns a shared pointer copied under the lock, so a schema in use survives a later clear() in
// keep.
arrow::SchemaPtr PositionedSchemas::find(const std::vector<std::uint8_t>& layout) const {
  std::lock_guard lock(mu_);
  auto it = kept_.find(layout);
  return it == kept_.end() ? nullptr : it->second;
}

void PositionedSchemas::keep(std::vector<std::uint8_t> layout, arrow::SchemaPtr schema) {
  std::lock_guard lock(mu_);
  // A provider's scans use few layouts; forgetting them all now and then
  // bounds what is kept.
  if (kept_.size() >= kMostKept) kept_.clear();
  // Two threads may both miss in find and build the same layout; try_emplace leaves the first one
  // in place, and the other caller goes on with its own equal schema.
  kept_.try_emplace(std::move(layout), std::move(schema));
}

// The result has one column per field of `schema`, in its order, whatever order `batch` has.
// Without `wanted` all positions are filled; an empty `wanted` fills none. `schemas` must serve a
// single target schema, because its keys record neither names nor types.
Result<arrow::RecordBatch> position_batch(const arrow::RecordBatch& batch, const arrow::Schema& schema,
                                          const std::optional<std::vector<std::size_t>>& wanted,
                                          const ConstantColumn& constants, PositionedSchemas* schemas) {
  const std::int64_t rows = batch.num_rows();
  std::vector<bool> keep(schema.fields.size(), !wanted.has_value());
  if (wanted) {
    for (std::size_t i : *wanted) {
      if (i < keep.size()) keep[i] = true;
    }
  }
  std::optional<arrow::Array> nulls;
  std::vector<arrow::Array> columns;
  columns.reserve(schema.fields.size());
  // Per position: 1 a column of the target's type, 0 a Null-typed column;
  // a column of another type (a Source older than the schema) makes the
  // layout one that is not kept.
  std::vector<std::uint8_t> layout(schema.fields.size(), 0);
  bool keepable = true;
  for (std::size_t i = 0; i < schema.fields.size(); ++i) {
    const arrow::Field& target = schema.fields[i];
    std::optional<arrow::Array> column;
    if (keep[i]) {
      // The batch's own column wins; `constants` is asked only for a wanted column the batch
      // lacks.
      if (const arrow::Array* found = batch.column_by_name(target.name)) {
        column = *found;
      } else if (constants) {
        CORVANE_ASSIGN_OR_RETURN(arrow::Array made, constants(i, rows));
        // A made array of another length is not used, and the position becomes a null column,
        // since all columns of a batch need `rows` entries.
        if (made.length() == rows) column = std::move(made);
      }
    }
    if (column) {
      layout[i] = 1;
      // A layout byte says only that a column is present, not its type. Keeping a schema with a
      // differing type would hand that type to later batches with the same bytes.
      keepable &= column->type() == target.type;
      columns.push_back(std::move(*column));
    } else {
      // Every position left out shares one Null-typed array.
      if (!nulls) {
        CORVANE_ASSIGN_OR_RETURN(nulls, arrow::make_array_of_nulls(arrow::null_type(), rows));
      }
      columns.push_back(*nulls);
    }
  }
  // For example, with fields a, b, c and only b present, the layout is 0, 1, 0, and later batches
  // of that shape reuse one schema.
  arrow::SchemaPtr laid_out = keepable && schemas ? schemas->find(layout) : nullptr;
  if (!laid_out) {
    auto fields = std::make_shared<arrow::Schema>();
    fields->fields.reserve(schema.fields.size());
    for (std::size_t i = 0; i < schema.fields.size(); ++i) {
      const arrow::Field& target = schema.fields[i];
      if (!layout[i]) {
        // Marked nullable whatever the target says, because every cell in the column is null.
        fields->fields.push_back(arrow::field(target.name, arrow::null_type(), true));
      } else if (columns[i].type() == target.type) {
        fields->fields.push_back(target);
      } else {
        // Same name, another physical type: the engine reads cells by the
        // array's own type.
        fields->fields.push_back(arrow::field(target.name, columns[i].type(), true, target.metadata));
      }
    }
    laid_out = std::move(fields);
    if (keepable && schemas) schemas->keep(std::move(layout), laid_out);
  }
  return arrow::RecordBatch::make(std::move(laid_out), std::move(columns), rows);
}

// The field is kept as it was, so afterwards the column is still large binary and still marked as
// Lance JSON, but its cells hold JSON text. Running this again on the result would treat that text
// as encoded JSON.
Result<arrow::RecordBatch> lance_json_cells_as_text(const arrow::RecordBatch& batch) {
  arrow::RecordBatch out = batch;
  for (std::size_t i = 0; i < batch.num_columns(); ++i) {
    const arrow::Field& field = batch.schema()->fields[i];
    // Columns that are not Lance JSON, or not stored as large binary, stay untouched in `out`.
    if (!lance::is_lance_json(field) || batch.column(i).type_id() != arrow::TypeId::large_binary) continue;
    auto text = lance::text_array_from_lance_json(batch.column(i));
    if (!text) return fail(std::move(text).error().context(fmt::format("convert Lance JSON column '{}'", field.name)));
    const arrow::AnyBinaryArray cells(text->data_ptr());
    arrow::LargeBinaryBuilder builder;
    builder.reserve(text->length());
    for (std::int64_t row = 0; row < text->length(); ++row) {
      // Null cells stay null instead of turning into empty text, and each row keeps its position.
      if (text->is_null(row)) {
        builder.append_null();
      } else {
        builder.append(cells.view(row));
      }
    }
    CORVANE_ASSIGN_OR_RETURN(arrow::Array converted, builder.finish());
    CORVANE_ASSIGN_OR_RETURN(out, out.set_column(i, field, std::move(converted)));
  }
  return out;
}

// The end of the input is passed on without calling the transform, which therefore sees only real
// batches.
Result<std::optional<arrow::RecordBatch>> MappedBatchReader::next() {
  CORVANE_ASSIGN_OR_RETURN(std::optional<arrow::RecordBatch> batch, input_->next());
  if (!batch) return std::optional<arrow::RecordBatch>();
  CORVANE_ASSIGN_OR_RETURN(arrow::RecordBatch mapped, transform_(std::move(*batch)));
  return std::optional<arrow::RecordBatch>(std::move(mapped));
}

Result<std::optional<arrow::RecordBatch>> NullRowsReader::next() {
  if (remaining_ == 0) return std::optional<arrow::RecordBatch>();
  // The last batch takes what is left: 2500 rows at 1000 per batch come out as 1000, 1000 and 500.
  // batch_rows_ must be above zero, or remaining_ would never fall.
  const std::uint64_t rows = std::min(remaining_, batch_rows_);
  remaining_ -= rows;
  // A batch with no columns still carries its row count, and position_batch sizes the null columns
  // from it.
  CORVANE_ASSIGN_OR_RETURN(arrow::RecordBatch empty,
                           arrow::RecordBatch::make(std::make_shared<const arrow::Schema>(), {}, static_cast<std::int64_t>(rows)));
  CORVANE_ASSIGN_OR_RETURN(arrow::RecordBatch batch, position_batch(empty, *schema_, std::vector<std::size_t>{}));
  return std::optional<arrow::RecordBatch>(std::move(batch));
}

Result<std::optional<arrow::RecordBatch>> ConcatBatchReader::next() {
  while (true) {
    // Checked before a source is opened, so once the limit is reached no further source is opened;
    // a limit of 0 opens none.
    if (limit_ && emitted_ >= *limit_) return std::optional<arrow::RecordBatch>();
    if (!current_) {
      if (index_ >= count_) return std::optional<arrow::RecordBatch>();
      // Sources are opened one at a time, when the previous one has ended. The index moves on only
      // after a successful open.
      CORVANE_ASSIGN_OR_RETURN(current_, open_(index_));
      ++index_;
    }
    CORVANE_ASSIGN_OR_RETURN(std::optional<arrow::RecordBatch> batch, current_->next());
    if (!batch) {
      current_.reset();
      continue;
    }
    // Empty batches are swallowed here, so callers see either rows or the end.
    if (batch->num_rows() == 0) continue;
    const auto rows = static_cast<std::uint64_t>(batch->num_rows());
    // The check at the top of the loop ensures emitted_ is below the limit, so the slice is never
    // empty: with limit 10 and 8 emitted, a batch of 5 is cut to 2.
    if (limit_ && emitted_ + rows > *limit_) {
      *batch = batch->slice(0, static_cast<std::int64_t>(*limit_ - emitted_));
    }
    emitted_ += static_cast<std::uint64_t>(batch->num_rows());
    return batch;
  }
}

namespace positioned_batches_detail {

enum class ValueClass { text, number, boolean, other };

ValueClass column_class(const arrow::Field& field) {
  // Must precede the type switch: Arrow JSON is stored as strings and would otherwise count as
  // plain text.
  if (arrow::is_arrow_json(field)) return ValueClass::other;
  switch (field.type.id) {
    case arrow::TypeId::utf8:
    case arrow::TypeId::large_utf8:
      return ValueClass::text;
    case arrow::TypeId::int8:
    case arrow::TypeId::int16:
    case arrow::TypeId::int32:
    case arrow::TypeId::int64:
    case arrow::TypeId::uint8:
    case arrow::TypeId::uint16:
    case arrow::TypeId::uint32:
    case arrow::TypeId::uint64:
    case arrow::TypeId::float32:
    case arrow::TypeId::float64:
      return ValueClass::number;
    case arrow::TypeId::boolean:
      return ValueClass::boolean;
    default:
      return ValueClass::other;
  }
}

// A null literal fits any column class; other literals must be of the column's own class, so no
// cast between text, numbers and booleans is needed.
bool literal_matches(const sql::Expr& literal, ValueClass column) {
  if (literal.kind != sql::ExprKind::literal) return false;
  switch (literal.literal_kind) {
    case sql::LiteralKind::string: return column == ValueClass::text;
    case sql::LiteralKind::number: return column == ValueClass::number;
    case sql::LiteralKind::boolean: return column == ValueClass::boolean;
    case sql::LiteralKind::null: return true;
  }
  return false;
}

}  // namespace positioned_batches_detail

// Accepts only filters whose first argument is a column and whose remaining arguments are
// literals. `a > 5` on an integer column passes; `5 < a`, `a > b` and `a > '5'` do not.
bool table_store_can_evaluate(const sql::Expr& filter, const arrow::Schema& schema) {
  using namespace positioned_batches_detail;
  if (filter.args.empty() || filter.args[0].kind != sql::ExprKind::column || filter.args[0].parts.empty()) return false;
  // The last part is the column name itself, so a qualified t.a is looked up as a.
  const arrow::Field* field = schema.find(filter.args[0].parts.back().value);
  if (!field) return false;
  const ValueClass column = column_class(*field);
  if (column == ValueClass::other) return false;
  switch (filter.kind) {
    case sql::ExprKind::is_check:
      return true;
    case sql::ExprKind::like:
      // Exactly two arguments are required, so a LIKE carrying anything beyond its pattern is
      // refused.
      return column == ValueClass::text && filter.args.size() == 2 && literal_matches(filter.args[1], column);
    case sql::ExprKind::binary:
    case sql::ExprKind::in_list:
      // One unfit item refuses the whole list: on a number column, IN (1, NULL) passes and IN (1,
      // 'x') does not.
      for (std::size_t i = 1; i < filter.args.size(); ++i) {
        if (!literal_matches(filter.args[i], column)) return false;
      }
      return filter.args.size() >= 2;
    default:
      return false;
  }
}

// No filters give nullopt, not an empty string, so callers can tell "no filter" from filter text.
std::optional<std::string> filter_text_of(std::span<const sql::Expr> filters) {
  if (filters.empty()) return std::nullopt;
  std::string text;
  for (const sql::Expr& filter : filters) {
    if (!text.empty()) text += " AND ";
    // The parentheses keep a filter with its own OR intact: a = 1 and b = 2 OR c = 3 join as (a =
    // 1) AND (b = 2 OR c = 3).
    text += "(" + sql::render_expr(filter) + ")";
  }
  return text;
}

}  // namespace corvane::tessaly
