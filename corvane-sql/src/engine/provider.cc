/*
 * Evaluates simple column filters against Arrow rows and serves tables held in memory. A filter
 * first has its shape checked, then the class of its literals against the column; only filters
 * that pass both are claimed as exact, and a scan then applies them row by row through
 * filter_matches_row. That evaluator trusts the shape it is given, so filters have to pass
 * is_simple_column_filter first. Each scan gets a reader with its own position, limit count and
 * queue of slices, which leaves the table itself unchanged.
 */
#include "corvane-sql/src/engine/provider.h"

#include <deque>

#include "corvane-sql/src/engine/value.h"

namespace corvane::sql {
namespace provider_detail {

const Expr* filter_column(const Expr& filter) {
  if (filter.args.empty()) return nullptr;
  const Expr& c = filter.args[0];
  return c.kind == ExprKind::column && c.parts.size() == 1 ? &c : nullptr;
}

// A negative number is a unary minus over a number literal, so `-5` counts as a literal but `-'x'`
// and a doubled minus do not.
bool is_literal(const Expr& e) {
  if (e.kind == ExprKind::literal) return true;
  return e.kind == ExprKind::unary && e.op == "-" && e.args[0].kind == ExprKind::literal &&
         e.args[0].literal_kind == LiteralKind::number;
}

SqlValue literal_value(const Expr& e) {
  if (e.kind == ExprKind::unary) {
    SqlValue v = literal_value(e.args[0]);
    if (v.kind == SqlValue::Kind::integer) v.integer = -v.integer;
    if (v.kind == SqlValue::Kind::real) v.real = -v.real;
    return v;
  }
  switch (e.literal_kind) {
    case LiteralKind::null: return SqlValue::null_value();
    case LiteralKind::boolean: return SqlValue::from_int(e.text == "true" ? 1 : 0);
    case LiteralKind::string: return SqlValue::from_text(e.text);
    case LiteralKind::number: {
      // Text without a point or exponent is tried as a 64-bit integer first. 9223372036854775808
      // is one too large for that, so stoll throws and the value becomes a real below.
      if (e.text.find_first_of(".eE") == std::string::npos) {
        try {
          return SqlValue::from_int(std::stoll(e.text));
        } catch (...) {
        }
      }
      try {
        return SqlValue::from_real(std::stod(e.text));
      } catch (...) {
        return SqlValue::null_value();
      }
    }
  }
  return SqlValue::null_value();
}

// Whether the literal's class agrees with the column type, so that our
// comparison is exactly SQLite's.
bool literal_matches_column(const SqlValue& v, const arrow::Field& field) {
  using K = SqlValue::Kind;
  const auto id = field.type.id;
  // A comparison with NULL is never true, whichever side evaluates it, so NULL agrees with any
  // column.
  if (v.kind == K::null) return true;
  if (arrow::is_numeric(id) || id == arrow::TypeId::boolean) return v.kind == K::integer || v.kind == K::real;
  if (arrow::is_string(id) && !arrow::is_arrow_json(field)) return v.kind == K::text;
  return false;
}

class MemoryReader final : public arrow::RecordBatchReader {
 public:
  MemoryReader(arrow::SchemaPtr schema, std::vector<arrow::RecordBatch> batches, std::vector<Expr> filters,
               std::optional<std::uint64_t> limit)
      : schema_(std::move(schema)), batches_(std::move(batches)), filters_(std::move(filters)), limit_(limit) {}
  const arrow::SchemaPtr& schema() const override { return schema_; }
  Result<std::optional<arrow::RecordBatch>> next() override {
    while (true) {
      // Queued runs go out before the limit is tested: their rows are already counted in
      // produced_, so testing first would drop them once the limit is reached.
      if (!pending_.empty()) {
        arrow::RecordBatch run = std::move(pending_.front());
        pending_.pop_front();
        return std::optional<arrow::RecordBatch>(std::move(run));
      }
      if (next_ >= batches_.size() || (limit_ && produced_ >= *limit_)) return std::optional<arrow::RecordBatch>();
      const arrow::RecordBatch& batch = batches_[next_++];
      if (filters_.empty()) {
        std::int64_t n = batch.num_rows();
        // With a limit of 10, 8 rows produced and a batch of 5, only the first 2 rows are
        // returned.
        if (limit_) n = std::min<std::int64_t>(n, static_cast<std::int64_t>(*limit_ - produced_));
        produced_ += static_cast<std::uint64_t>(n);
        if (n == 0) continue;
        return std::optional<arrow::RecordBatch>(batch.slice(0, n));
      }
      // Matching rows leave as slices of contiguous runs.
      std::int64_t run_start = -1;
      // If rows 1, 2, 4 and 5 of a six-row batch match, row 3 closes the slice of rows 1 and 2,
      // and the slice of 4 and 5 is closed after the loop.
      for (std::int64_t r = 0; r < batch.num_rows(); ++r) {
        if (limit_ && produced_ >= *limit_) break;
        bool keep = true;
        for (const Expr& f : filters_) {
          if (!filter_matches_row(f, batch, r)) {
            keep = false;
            break;
          }
        }
        if (keep) {
          if (run_start < 0) run_start = r;
          ++produced_;
        } else if (run_start >= 0) {
          pending_.push_back(batch.slice(run_start, r - run_start));
          run_start = -1;
        }
        // The row that reaches the limit closes its run at once, itself included. Resetting
        // run_start keeps the push after the loop from queueing that run again.
        if (keep && limit_ && produced_ >= *limit_) {
          pending_.push_back(batch.slice(run_start, r + 1 - run_start));
          run_start = -1;
          break;
        }
      }
      // A run still open ends with its batch, as a slice cannot span two. If nothing matched, the
      // outer loop moves on to the next batch.
      if (run_start >= 0) pending_.push_back(batch.slice(run_start, batch.num_rows() - run_start));
    }
  }

 private:
  arrow::SchemaPtr schema_;
  std::vector<arrow::RecordBatch> batches_;
  std::vector<Expr> filters_;
  std::optional<std::uint64_t> limit_;
  std::size_t next_ = 0;
  std::uint64_t produced_ = 0;
  std::deque<arrow::RecordBatch> pending_;  // a filter may leave one run per row
};

}  // namespace provider_detail

std::vector<FilterSupport> TableProvider::supports_filters(std::span<const Expr> filters) const {
  return std::vector<FilterSupport>(filters.size(), FilterSupport::unsupported);
}

bool is_simple_column_filter(const Expr& filter, const arrow::Schema& schema) {
  using namespace provider_detail;
  const Expr* col = filter_column(filter);
  if (!col || !schema.find(col->parts[0].value)) return false;
  switch (filter.kind) {
    case ExprKind::binary: {
      static const std::vector<std::string> ops = {"=", "<>", "<", "<=", ">", ">="};
      return std::find(ops.begin(), ops.end(), filter.op) != ops.end() && is_literal(filter.args[1]);
    }
    // Argument 0 is the column, so the list starts at 1. NOT IN is refused because
    // filter_matches_row does not look at `negated` for lists and would keep the opposite rows.
    case ExprKind::in_list:
      for (std::size_t i = 1; i < filter.args.size(); ++i) {
        if (!is_literal(filter.args[i])) return false;
      }
      return !filter.negated;
    // Exactly two arguments, the column and a string pattern. The negated and case-insensitive
    // forms are refused because the evaluator handles neither.
    case ExprKind::like:
      return !filter.case_insensitive && !filter.negated && filter.args.size() == 2 &&
             filter.args[1].kind == ExprKind::literal && filter.args[1].literal_kind == LiteralKind::string;
    // Both IS NULL and IS NOT NULL pass, since the evaluator reads `negated` for this kind.
    case ExprKind::is_check:
      return filter.op == "NULL";
    default:
      return false;
  }
}

// Reads argument 1 of comparisons and LIKE without checking that it exists, so the filter must
// have passed is_simple_column_filter. A column missing from the batch matches no row.
bool filter_matches_row(const Expr& filter, const arrow::RecordBatch& batch, std::int64_t row) {
  using namespace provider_detail;
  const Expr* col = filter_column(filter);
  if (!col) return false;
  const auto index = batch.schema()->field_index(col->parts[0].value);
  if (!index) return false;
  const arrow::Field& field = batch.schema()->fields[*index];
  const SqlValue v = cell_value(field, batch.column(*index), row);
  const bool is_null = v.kind == SqlValue::Kind::null;
  switch (filter.kind) {
    case ExprKind::is_check:
      return filter.negated ? !is_null : is_null;
    case ExprKind::binary: {
      const SqlValue lit = literal_value(filter.args[1]);
      if (is_null || lit.kind == SqlValue::Kind::null) return false;
      const int c = compare_sql_values(v, lit);
      const std::string& op = filter.op;
      // The last branch stands for `>=` and would also catch any unknown operator, so a new one
      // must be added here as well as to the list in is_simple_column_filter.
      return op == "=" ? c == 0 : op == "<>" ? c != 0 : op == "<" ? c < 0 : op == "<=" ? c <= 0 : op == ">" ? c > 0 : c >= 0;
    }
    case ExprKind::in_list: {
      if (is_null) return false;
      for (std::size_t i = 1; i < filter.args.size(); ++i) {
        const SqlValue lit = literal_value(filter.args[i]);
        // A NULL in the list is skipped: for `c IN (1, NULL)` a cell of 2 is unknown in SQL, which
        // counts as false here.
        if (lit.kind != SqlValue::Kind::null && compare_sql_values(v, lit) == 0) return true;
      }
      return false;
    }
    case ExprKind::like:
      if (is_null || v.kind != SqlValue::Kind::text) return false;
      return sql_like_match(v.bytes, filter.args[1].text);
    default:
      return false;
  }
}

MemoryTable::MemoryTable(arrow::SchemaPtr schema, std::vector<arrow::RecordBatch> batches)
    : schema_(std::move(schema)), batches_(std::move(batches)) {}

// The checked way to build a table, as the constructor compares nothing. The first batch that
// differs is named by its index, and an empty list of batches passes.
Result<std::shared_ptr<MemoryTable>> MemoryTable::make(arrow::SchemaPtr schema, std::vector<arrow::RecordBatch> batches) {
  for (std::size_t i = 0; i < batches.size(); ++i) {
    if (!batches[i].schema()->equals_ignoring_metadata(*schema)) {
      return fail(ErrorKind::invalid_request, "memory table batch " + std::to_string(i) + " does not match the table schema");
    }
  }
  return std::make_shared<MemoryTable>(std::move(schema), std::move(batches));
}

std::int64_t MemoryTable::num_rows() const {
  std::int64_t n = 0;
  for (const auto& b : batches_) n += b.num_rows();
  return n;
}

std::vector<FilterSupport> MemoryTable::supports_filters(std::span<const Expr> filters) const {
  std::vector<FilterSupport> out;
  for (const Expr& f : filters) {
    if (!is_simple_column_filter(f, *schema_)) {
      out.push_back(FilterSupport::unsupported);
      continue;
    }
    // Our comparison equals SQLite's only when the literal's class matches
    // the column's; otherwise SQLite's type affinity could keep rows we would
    // drop, so the filter stays with SQLite.
    bool ours = true;
    const arrow::Field& field = *schema_->find(f.args[0].parts[0].value);
    // One literal of another class hands the whole filter back: on an integer column `IN (1, '2')`
    // is unsupported. IS [NOT] NULL has no literals, so it skips this loop and stays exact.
    for (std::size_t i = 1; i < f.args.size(); ++i) {
      if (f.kind != ExprKind::like && !provider_detail::literal_matches_column(provider_detail::literal_value(f.args[i]), field)) {
        ours = false;
      }
    }
    // The pattern is known to be a string, so here the column decides. SQLite would match a number
    // by its text form, whereas filter_matches_row rejects cells that are not text.
    if (f.kind == ExprKind::like && (!arrow::is_string(field.type.id) || arrow::is_arrow_json(field))) ours = false;
    out.push_back(ours ? FilterSupport::exact : FilterSupport::unsupported);
  }
  return out;
}

// Passes on only the filters and the limit. The projection is not used, so batches keep all their
// columns.
Result<std::unique_ptr<arrow::RecordBatchReader>> MemoryTable::scan(const ScanRequest& request) const {
  return std::unique_ptr<arrow::RecordBatchReader>(
      std::make_unique<provider_detail::MemoryReader>(schema_, batches_, request.filters, request.limit));
}

}  // namespace corvane::sql
