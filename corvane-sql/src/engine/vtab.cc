#include "corvane-sql/src/engine/vtab.h"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <unordered_map>
#include <cmath>
#include <sstream>

#include "corvane-sql/src/engine/callback_guard.h"
#include "corvane-sql/src/engine/probe_memo.h"
#include "corvane-sql/src/engine/value.h"
#include "corvane-sql/src/parser/expr.h"

namespace corvane::sql {
namespace vtab_detail {

// Filter operators encoded in the index string.
enum class Op : int { eq = 0, ne, lt, le, gt, ge, like, is_null, is_not_null, in };

const char* op_text(Op op) {
  switch (op) {
    case Op::eq: return "=";
    case Op::ne: return "<>";
    case Op::lt: return "<";
    case Op::le: return "<=";
    case Op::gt: return ">";
    case Op::ge: return ">=";
    case Op::like: return "LIKE";
    case Op::is_null: return "IS NULL";
    case Op::is_not_null: return "IS NOT NULL";
    case Op::in: return "IN";
  }
  return "?";
}

// One pushed filter: column, operator, argv slot (-1 for none).
struct PlanFilter {
  int column;
  Op op;
  int argv;
  int omitted;  // 1 when SQLite dropped its own check
};

struct IndexPlan {
  std::string module;
  std::vector<PlanFilter> filters;
  std::uint64_t columns_mask = ~0ull;  // bit i: column i used; bit 63: columns >= 63
  int limit_argv = -1;
  int offset_argv = -1;
};

// "<module>#f<col>:<op>:<argv>;...|m<mask>|l<argv>|o<argv>"
std::string encode_plan(const IndexPlan& p) {
  std::string out = p.module + "#";
  for (const PlanFilter& f : p.filters) {
    out += fmt::format("f{}:{}:{}:{};", f.column, static_cast<int>(f.op), f.argv, f.omitted);
  }
  out += fmt::format("|m{}|l{}|o{}", p.columns_mask, p.limit_argv, p.offset_argv);
  return out;
}

IndexPlan decode_plan(std::string_view s) {
  IndexPlan p;
  if (const std::size_t hash = s.find('#'); hash != std::string_view::npos) {
    p.module = std::string(s.substr(0, hash));
    s.remove_prefix(hash + 1);
  }
  std::size_t bar = s.find('|');
  std::string_view filters = s.substr(0, bar);
  while (!filters.empty()) {
    const std::size_t semi = filters.find(';');
    std::string_view item = filters.substr(1, semi - 1);
    int col = 0, op = 0, argv = 0, omitted = 0;
    std::sscanf(std::string(item).c_str(), "%d:%d:%d:%d", &col, &op, &argv, &omitted);
    p.filters.push_back({col, static_cast<Op>(op), argv, omitted});
    filters.remove_prefix(semi + 1);
  }
  if (bar != std::string_view::npos) {
    unsigned long long mask = 0;
    int l = -1, o = -1;
    std::sscanf(std::string(s.substr(bar)).c_str(), "|m%llu|l%d|o%d", &mask, &l, &o);
    p.columns_mask = mask;
    p.limit_argv = l;
    p.offset_argv = o;
  }
  return p;
}

Expr column_ref(const arrow::Schema& schema, int column) {
  const std::string& name = schema.fields[static_cast<std::size_t>(column)].name;
  // Quoted only where an unquoted name would read differently.
  bool plain = !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0]));
  for (char c : name) {
    plain &= (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  }
  return make_column({Ident{name, plain ? char(0) : '"'}});
}

// Stands for a value SQLite binds only at scan time: a NULL literal, which
// every provider can classify; EXPLAIN shows it as "?".
Expr placeholder() { return make_null_literal(); }

Expr build_filter(const arrow::Schema& schema, Op op, int column, std::vector<Expr> values) {
  Expr e;
  switch (op) {
    case Op::is_null:
    case Op::is_not_null:
      e.kind = ExprKind::is_check;
      e.op = "NULL";
      e.negated = op == Op::is_not_null;
      e.args.push_back(column_ref(schema, column));
      return e;
    case Op::like:
      e.kind = ExprKind::like;
      e.args.push_back(column_ref(schema, column));
      e.args.push_back(std::move(values.at(0)));
      return e;
    case Op::in:
      e.kind = ExprKind::in_list;
      e.args.push_back(column_ref(schema, column));
      for (Expr& v : values) e.args.push_back(std::move(v));
      return e;
    default:
      return make_binary(column_ref(schema, column), op_text(op), std::move(values.at(0)));
  }
}

// A literal for an SQLite value; nullopt for values we cannot express (blobs).
std::optional<Expr> literal_of(sqlite3_value* v) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_NULL: return make_null_literal();
    case SQLITE_INTEGER: return make_number_literal(std::to_string(sqlite3_value_int64(v)));
    case SQLITE_FLOAT: {
      const double d = sqlite3_value_double(v);
      if (!std::isfinite(d)) return std::nullopt;
      return make_number_literal(fmt::format("{}", d));
    }
    case SQLITE_TEXT:
      return make_string_literal(std::string(reinterpret_cast<const char*>(sqlite3_value_text(v)),
                                             static_cast<std::size_t>(sqlite3_value_bytes(v))));
    default:
      return std::nullopt;
  }
}

struct Table {
  sqlite3_vtab base{};
  std::shared_ptr<VtabBinding> binding;
  // The index strings this table was filtered with and their plans: the
  // connection runs the same few statements again and again. Only the
  // connection's one thread at a time uses it.
  std::unordered_map<std::string, IndexPlan> plans;
};

// Most plans a table keeps.
constexpr std::size_t kMostPlansKept = 64;

struct Cursor {
  sqlite3_vtab_cursor base{};
  Table* table = nullptr;
  std::unique_ptr<arrow::RecordBatchReader> reader;
  std::optional<arrow::RecordBatch> batch;
  std::int64_t row = 0;
  std::int64_t rowid = 0;
  bool eof = true;
  // Row ids handed out in this scan, by content hash: how many equal rows
  // came before (see x_rowid).
  std::unordered_map<std::uint64_t, std::uint64_t> content_ids;
  // The id last handed out and the row it was for, so asking twice for one
  // row gives one id.
  std::int64_t content_id_row = -1;
  sqlite3_int64 content_id = 0;
  // Per column of `batch`: whether its text cells go to SQLite as they are
  // (text that is not JSON), worked out once per batch rather than per cell.
  std::vector<std::uint8_t> plain_text;
  // Per column of `batch`: its cells as text when plain_text says so.
  std::vector<std::optional<arrow::AnyBinaryArray>> text_cells;
  // Equality probes of one plan (the inner table of a nested-loop join):
  // after kProbesBeforeMemo of them the table is kept in `memo` and later
  // probes read their rows from it (`memo_rows`, from `memo_next` on).
  std::string probe_plan;
  int probes = 0;
  // The index string last decoded and its plan: a join's inner table is
  // filtered once per outer row with the same index string.
  std::string decoded_idx;
  IndexPlan decoded;
  bool memo_refused = false;
  std::optional<ProbeMemo> memo;
  bool from_memo = false;
  std::vector<ProbeMemo::Position> memo_rows;
  std::size_t memo_next = 0;
  std::uint32_t memo_batch = UINT32_MAX;
  // Per column of the table: the value an exact equality the provider
  // applies (and SQLite no longer checks) gives every row of this scan, for
  // columns the scan then does not read; null elsewhere. Owned.
  std::vector<sqlite3_value*> constants;

  Cursor() = default;
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  ~Cursor() { clear_constants(); }
  void clear_constants() {
    for (sqlite3_value*& v : constants) {
      if (v) sqlite3_value_free(v);
      v = nullptr;
    }
  }
};

// Whether an equality with a value of SQLite type `type` on a column like
// `field` fixes the cell SQLite would read from that column: plain text
// against text, integers against integers.
bool equality_fixes_cell(const arrow::Field& field, int type) {
  switch (field.type.id) {
    case arrow::TypeId::utf8:
    case arrow::TypeId::large_utf8:
      return type == SQLITE_TEXT && !arrow::is_arrow_json(field);
    case arrow::TypeId::int8:
    case arrow::TypeId::int16:
    case arrow::TypeId::int32:
    case arrow::TypeId::int64:
      return type == SQLITE_INTEGER;
    default:
      return false;
  }
}

// Probes of one plan a cursor answers by scans before it keeps the table:
// a join with few outer rows never pays for reading the whole inner table.
constexpr int kProbesBeforeMemo = 32;
// The most a cursor keeps (the session's memory limit applies as well).
constexpr std::uint64_t kMemoByteLimit = 512ull << 20;

void note_batch_columns(Cursor* c) {
  const arrow::RecordBatch& b = *c->batch;
  c->plain_text.assign(b.num_columns(), 0);
  c->text_cells.clear();
  c->text_cells.resize(b.num_columns());
  for (std::size_t i = 0; i < b.num_columns(); ++i) {
    const auto id = b.column(i).type_id();
    c->plain_text[i] = (id == arrow::TypeId::utf8 || id == arrow::TypeId::large_utf8) &&
                       !arrow::is_arrow_json(b.schema()->fields[i]);
    if (c->plain_text[i]) c->text_cells[i].emplace(b.column(i).data_ptr());
  }
}

int set_error(Table* t, const Error& e) {
  t->binding->context->record_error(e);
  sqlite3_free(t->base.zErrMsg);
  t->base.zErrMsg = sqlite3_mprintf("%s", e.to_string().c_str());
  return SQLITE_ERROR;
}

thread_local bool declaring_vtab = false;

int x_connect(sqlite3* db, void* aux, int, const char* const*, sqlite3_vtab** out, char** err) {
  auto* holder = static_cast<std::shared_ptr<VtabBinding>*>(aux);
  const arrow::Schema& schema = *(*holder)->provider->schema();
  std::string ddl = "CREATE TABLE x(";
  for (std::size_t i = 0; i < schema.fields.size(); ++i) {
    if (i) ddl += ", ";
    append_quoted_ident(ddl, schema.fields[i].name);
    ddl += ' ';
    ddl += declared_type_for(schema.fields[i]);
  }
  if (schema.fields.empty()) ddl += "\"_empty_\" TEXT HIDDEN";
  ddl += ")";
  declaring_vtab = true;
  const int rc = sqlite3_declare_vtab(db, ddl.c_str());
  declaring_vtab = false;
  if (rc != SQLITE_OK) {
    *err = sqlite3_mprintf("cannot declare table %s: %s", (*holder)->display_name.c_str(), sqlite3_errmsg(db));
    return rc;
  }
  auto* t = new Table();
  t->binding = *holder;
  *out = &t->base;
  return SQLITE_OK;
}

int x_disconnect(sqlite3_vtab* vtab) {
  delete reinterpret_cast<Table*>(vtab);
  return SQLITE_OK;
}

int x_best_index(sqlite3_vtab* vtab, sqlite3_index_info* info) {
  auto* t = reinterpret_cast<Table*>(vtab);
  const arrow::Schema& schema = *t->binding->provider->schema();
  IndexPlan plan;
  plan.module = t->binding->module;
  plan.columns_mask = info->colUsed;

  // Candidate filters with the constraint indexes they come from.
  struct Candidate {
    int constraint;
    Op op;
    bool in_all;
    bool value_known;
  };
  std::vector<Candidate> candidates;
  std::vector<Expr> exprs;
  int limit_constraint = -1, offset_constraint = -1;
  bool all_usable_handled = true;
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& c = info->aConstraint[i];
    if (c.op == SQLITE_INDEX_CONSTRAINT_LIMIT) {
      if (c.usable) limit_constraint = i;
      continue;
    }
    if (c.op == SQLITE_INDEX_CONSTRAINT_OFFSET) {
      if (c.usable) offset_constraint = i;
      continue;
    }
    if (!c.usable) continue;
    std::optional<Op> op;
    switch (c.op) {
      case SQLITE_INDEX_CONSTRAINT_EQ: op = Op::eq; break;
      case SQLITE_INDEX_CONSTRAINT_NE: op = Op::ne; break;
      case SQLITE_INDEX_CONSTRAINT_LT: op = Op::lt; break;
      case SQLITE_INDEX_CONSTRAINT_LE: op = Op::le; break;
      case SQLITE_INDEX_CONSTRAINT_GT: op = Op::gt; break;
      case SQLITE_INDEX_CONSTRAINT_GE: op = Op::ge; break;
      case SQLITE_INDEX_CONSTRAINT_LIKE: op = Op::like; break;
      case SQLITE_INDEX_CONSTRAINT_ISNULL: op = Op::is_null; break;
      case SQLITE_INDEX_CONSTRAINT_ISNOTNULL: op = Op::is_not_null; break;
      default: break;
    }
    if (!op || c.iColumn < 0 || c.iColumn >= static_cast<int>(schema.fields.size())) {
      all_usable_handled = false;
      continue;
    }
    bool in_all = false;
    if (*op == Op::eq && sqlite3_vtab_in(info, i, -1)) in_all = true;
    sqlite3_value* rhs = nullptr;
    std::optional<Expr> value;
    if (*op != Op::is_null && *op != Op::is_not_null && !in_all && sqlite3_vtab_rhs_value(info, i, &rhs) == SQLITE_OK && rhs) {
      value = literal_of(rhs);
    }
    const bool known = value.has_value() || *op == Op::is_null || *op == Op::is_not_null;
    std::vector<Expr> values;
    if (*op != Op::is_null && *op != Op::is_not_null) values.push_back(value ? *value : placeholder());
    if (*op == Op::like && !(value && value->kind == ExprKind::literal && value->literal_kind == LiteralKind::string)) {
      // The provider needs the pattern to judge a LIKE; SQLite keeps checking it.
      values[0] = make_string_literal("%");
    }
    exprs.push_back(build_filter(schema, in_all ? Op::in : *op, c.iColumn, std::move(values)));
    candidates.push_back({i, in_all ? Op::in : *op, in_all, known});
  }
  const std::vector<FilterSupport> support = t->binding->provider->supports_filters(exprs);
  int argv = 0;
  double cost = 1e6;
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    const FilterSupport s = k < support.size() ? support[k] : FilterSupport::unsupported;
    if (s == FilterSupport::unsupported) {
      all_usable_handled = false;
      continue;
    }
    const Candidate& cand = candidates[k];
    auto& usage = info->aConstraintUsage[cand.constraint];
    usage.argvIndex = ++argv;
    // Only a filter judged on its actual value may replace SQLite's own check.
    const bool exact = s == FilterSupport::exact && cand.value_known && cand.op != Op::in;
    usage.omit = exact ? 1 : 0;
    if (!exact) all_usable_handled = false;
    if (cand.in_all) sqlite3_vtab_in(info, cand.constraint, 1);
    plan.filters.push_back({info->aConstraint[cand.constraint].iColumn, cand.op, argv, exact ? 1 : 0});
    cost /= (cand.op == Op::eq || cand.op == Op::in) ? 10.0 : 2.0;
  }
  // LIMIT/OFFSET reach the provider only when no row it returns can still be
  // dropped by a check SQLite keeps, and no ORDER BY is to pick the rows the
  // limit keeps (SQLite offers the limit with an ORDER BY of plain columns
  // too; providers return rows in their own order).
  if (all_usable_handled && limit_constraint >= 0 && info->nOrderBy == 0) {
    info->aConstraintUsage[limit_constraint].argvIndex = ++argv;
    plan.limit_argv = argv;
    if (offset_constraint >= 0) {
      info->aConstraintUsage[offset_constraint].argvIndex = ++argv;
      plan.offset_argv = argv;
    }
  }
  info->estimatedCost = cost;
  info->estimatedRows = static_cast<sqlite3_int64>(cost);
  info->idxStr = sqlite3_mprintf("%s", encode_plan(plan).c_str());
  info->needToFreeIdxStr = 1;
  return SQLITE_OK;
}

int x_open(sqlite3_vtab* vtab, sqlite3_vtab_cursor** out) {
  auto* c = new Cursor();
  c->table = reinterpret_cast<Table*>(vtab);
  *out = &c->base;
  return SQLITE_OK;
}

int x_close(sqlite3_vtab_cursor* cur) {
  delete reinterpret_cast<Cursor*>(cur);
  return SQLITE_OK;
}

int advance_in_memo(Cursor* c) {
  if (c->memo_next >= c->memo_rows.size()) {
    c->eof = true;
    c->batch.reset();
    c->memo_batch = UINT32_MAX;
    return SQLITE_OK;
  }
  const ProbeMemo::Position at = c->memo_rows[c->memo_next++];
  if (at.first != c->memo_batch || !c->batch) {
    c->batch = c->memo->batch(at.first);
    c->memo_batch = at.first;
    note_batch_columns(c);
  }
  c->row = at.second;
  ++c->rowid;
  return SQLITE_OK;
}

// Moves to the next row, pulling batches as needed.
int advance(Cursor* c) {
  if (c->from_memo) return advance_in_memo(c);
  ++c->row;
  while (!c->batch || c->row >= c->batch->num_rows()) {
    if (c->table->binding->context->cancelled.load()) return SQLITE_INTERRUPT;
    auto next = c->reader->next();
    if (!next) return set_error(c->table, next.error());
    if (!*next) {
      c->eof = true;
      c->batch.reset();
      return SQLITE_OK;
    }
    c->batch = std::move(**next);
    c->row = 0;
    note_batch_columns(c);
  }
  ++c->rowid;
  return SQLITE_OK;
}

int x_filter(sqlite3_vtab_cursor* cur, int, const char* idx_str, int argc, sqlite3_value** argv) {
  auto* c = reinterpret_cast<Cursor*>(cur);
  Table* t = c->table;
  const arrow::Schema& schema = *t->binding->provider->schema();
  if (std::string_view(idx_str ? idx_str : "") != c->decoded_idx || c->decoded_idx.empty()) {
    c->decoded_idx = idx_str ? idx_str : "";
    auto kept = t->plans.find(c->decoded_idx);
    if (kept == t->plans.end()) {
      if (t->plans.size() >= kMostPlansKept) t->plans.clear();
      kept = t->plans.emplace(c->decoded_idx, decode_plan(c->decoded_idx)).first;
    }
    c->decoded = kept->second;
  }
  const IndexPlan& plan = c->decoded;
  ScanRequest request;
  for (const PlanFilter& f : plan.filters) {
    std::vector<Expr> values;
    if (f.op == Op::in) {
      sqlite3_value* v = nullptr;
      int first = sqlite3_vtab_in_first(argv[f.argv - 1], &v);
      if (first != SQLITE_OK && first != SQLITE_DONE) {
        // SQLite chose to iterate the IN list itself: one value per scan.
        auto lit = literal_of(argv[f.argv - 1]);
        if (!lit) return set_error(t, Error(ErrorKind::unsupported, "binary values cannot be pushed into a table scan"));
        values.push_back(std::move(*lit));
      }
      for (int rc = first; rc == SQLITE_OK && v; rc = sqlite3_vtab_in_next(argv[f.argv - 1], &v)) {
        auto lit = literal_of(v);
        if (!lit) return set_error(t, Error(ErrorKind::unsupported, "binary values cannot be pushed into a table scan"));
        values.push_back(std::move(*lit));
      }
    } else if (f.op != Op::is_null && f.op != Op::is_not_null) {
      auto lit = literal_of(argv[f.argv - 1]);
      if (!lit) return set_error(t, Error(ErrorKind::unsupported, "binary values cannot be pushed into a table scan"));
      values.push_back(std::move(*lit));
    }
    request.filters.push_back(build_filter(schema, f.op, f.column, std::move(values)));
  }
  // The values are known now: filters the provider turns down for them stay
  // with SQLite (which still checks every filter it did not drop).
  const std::vector<FilterSupport> support = t->binding->provider->supports_filters(request.filters);
  std::vector<Expr> kept;
  for (std::size_t i = 0; i < request.filters.size(); ++i) {
    const bool accepted = i < support.size() && support[i] != FilterSupport::unsupported;
    if (accepted) {
      kept.push_back(std::move(request.filters[i]));
    } else if (plan.filters[i].omitted) {
      return set_error(t, Error(ErrorKind::internal, "table provider turned down a filter it had accepted"));
    }
  }
  request.filters = std::move(kept);
  if (plan.limit_argv > 0 && plan.limit_argv <= argc) {
    const sqlite3_int64 limit = sqlite3_value_int64(argv[plan.limit_argv - 1]);
    sqlite3_int64 offset = 0;
    if (plan.offset_argv > 0 && plan.offset_argv <= argc) offset = sqlite3_value_int64(argv[plan.offset_argv - 1]);
    if (limit >= 0) request.limit = static_cast<std::uint64_t>(limit) + static_cast<std::uint64_t>(std::max<sqlite3_int64>(offset, 0));
  }
  if (plan.columns_mask != ~0ull && !(plan.columns_mask & (1ull << 63))) {
    std::vector<std::size_t> projection;
    for (std::size_t i = 0; i < schema.fields.size() && i < 63; ++i) {
      if (plan.columns_mask & (1ull << i)) projection.push_back(i);
    }
    request.projection = std::move(projection);
  }
  request.expression_filters = t->binding->expression_filters;
  c->clear_constants();
  c->from_memo = false;
  c->content_ids.clear();
  c->content_id_row = -1;
  c->rowid = 0;
  // A probe by equality on one column, its value of a type whose equality
  // is plain: the inner side of a join, worth keeping after a few probes.
  if (plan.filters.size() == 1 && plan.filters[0].op == Op::eq && plan.limit_argv < 0 && request.filters.size() == 1 &&
      request.expression_filters.empty() && plan.filters[0].argv > 0 && plan.filters[0].argv <= argc) {
    const PlanFilter& f = plan.filters[0];
    sqlite3_value* value = argv[f.argv - 1];
    const arrow::Field& field = schema.fields[static_cast<std::size_t>(f.column)];
    if (ProbeMemo::answers(field, sqlite3_value_type(value))) {
      const std::string_view idx = idx_str ? idx_str : "";
      if (c->probe_plan != idx) {
        c->probe_plan = std::string(idx);
        c->probes = 0;
        c->memo_refused = false;
        c->memo.reset();
      }
      if (!c->memo && !c->memo_refused && ++c->probes > kProbesBeforeMemo) {
        ScanRequest whole = request;
        whole.filters.clear();
        auto all = t->binding->provider->scan(whole);
        if (!all) return set_error(t, all.error());
        // At most a quarter of the session's memory limit, so that keeping
        // the table leaves the statement the room it had without it.
        const auto& pool = t->binding->context->pool;
        const std::uint64_t most = pool->limit() ? std::min(kMemoByteLimit, *pool->limit() / 4) : kMemoByteLimit;
        auto kept = ProbeMemo::build(**all, field, static_cast<std::size_t>(f.column), pool, most,
                                     t->binding->context->cancelled);
        if (!kept) return set_error(t, kept.error());
        if (*kept) c->memo.emplace(std::move(**kept));
        else c->memo_refused = true;
      }
      if (c->memo) {
        ProbeKey key;
        if (sqlite3_value_type(value) == SQLITE_TEXT) {
          key.is_text = true;
          key.text = std::string_view(reinterpret_cast<const char*>(sqlite3_value_text(value)),
                                      static_cast<std::size_t>(sqlite3_value_bytes(value)));
        } else {
          key.integer = sqlite3_value_int64(value);
        }
        c->memo->find(key, &c->memo_rows);
        c->memo_next = 0;
        c->memo_batch = UINT32_MAX;
        c->batch.reset();
        c->reader.reset();
        c->from_memo = true;
        c->eof = false;
        return advance(c);
      }
    }
  }
  // A column read only to be compared by an equality the provider applies
  // exactly and SQLite no longer checks holds that value in every row: it is
  // answered from the value and not read.
  if (request.projection) {
    for (const PlanFilter& f : plan.filters) {
      if (!f.omitted || f.op != Op::eq || f.argv <= 0 || f.argv > argc) continue;
      const auto column = static_cast<std::size_t>(f.column);
      sqlite3_value* value = argv[f.argv - 1];
      if (column >= schema.fields.size() || !equality_fixes_cell(schema.fields[column], sqlite3_value_type(value))) continue;
      if (c->constants.size() < schema.fields.size()) c->constants.resize(schema.fields.size(), nullptr);
      if (c->constants[column]) continue;
      c->constants[column] = sqlite3_value_dup(value);
      if (!c->constants[column]) return SQLITE_NOMEM;
      std::erase(*request.projection, column);
    }
  }
  auto reader = t->binding->provider->scan(request);
  if (!reader) return set_error(t, reader.error());
  c->reader = std::move(*reader);
  c->batch.reset();
  c->row = -1;
  c->rowid = 0;
  c->content_ids.clear();
  c->content_id_row = -1;
  c->eof = false;
  return advance(c);
}

int x_next(sqlite3_vtab_cursor* cur) { return advance(reinterpret_cast<Cursor*>(cur)); }

int x_eof(sqlite3_vtab_cursor* cur) { return reinterpret_cast<Cursor*>(cur)->eof ? 1 : 0; }

// Slot `r` of a fixed-width array whose values are of type T.
template <class T>
T fixed_value_at(const arrow::Array& a, std::int64_t r) {
  const arrow::ArrayData& d = a.data();
  return d.buffers[1]->template data_as<T>()[d.offset + r];
}

int x_column(sqlite3_vtab_cursor* cur, sqlite3_context* ctx, int i) {
  auto* c = reinterpret_cast<Cursor*>(cur);
  if (i >= 0 && static_cast<std::size_t>(i) < c->constants.size() && c->constants[static_cast<std::size_t>(i)]) {
    sqlite3_result_value(ctx, c->constants[static_cast<std::size_t>(i)]);
    return SQLITE_OK;
  }
  const arrow::RecordBatch& b = *c->batch;
  if (i < 0 || static_cast<std::size_t>(i) >= b.num_columns()) {
    sqlite3_result_null(ctx);
    return SQLITE_OK;
  }
  const arrow::Array& a = b.column(static_cast<std::size_t>(i));
  const std::int64_t r = c->row;
  if (a.is_null(r)) {
    sqlite3_result_null(ctx);
    return SQLITE_OK;
  }
  // Fast paths for the common types; everything else through cell_value.
  // Fixed-width values are read from the array's value buffer in place: a
  // typed wrapper per cell would take and drop a reference to its data.
  switch (a.type_id()) {
    case arrow::TypeId::int64:
      sqlite3_result_int64(ctx, fixed_value_at<std::int64_t>(a, r));
      return SQLITE_OK;
    case arrow::TypeId::int32:
      sqlite3_result_int64(ctx, fixed_value_at<std::int32_t>(a, r));
      return SQLITE_OK;
    case arrow::TypeId::float64:
      sqlite3_result_double(ctx, fixed_value_at<double>(a, r));
      return SQLITE_OK;
    case arrow::TypeId::utf8:
    case arrow::TypeId::large_utf8:
      if (c->plain_text[static_cast<std::size_t>(i)]) {
        const std::string_view v = c->text_cells[static_cast<std::size_t>(i)]->view(r);
        sqlite3_result_text64(ctx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        return SQLITE_OK;
      }
      break;
    default:
      break;
  }
  const SqlValue v = cell_value(b.schema()->fields[static_cast<std::size_t>(i)], a, r);
  switch (v.kind) {
    case SqlValue::Kind::null: sqlite3_result_null(ctx); break;
    case SqlValue::Kind::integer: sqlite3_result_int64(ctx, v.integer); break;
    case SqlValue::Kind::real: sqlite3_result_double(ctx, v.real); break;
    case SqlValue::Kind::text: sqlite3_result_text64(ctx, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT, SQLITE_UTF8); break;
    case SqlValue::Kind::blob: sqlite3_result_blob64(ctx, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT); break;
  }
  return SQLITE_OK;
}

std::uint64_t mix_hash(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h * 0xff51afd7ed558ccdull;
}

std::uint64_t hash_bytes(std::uint64_t h, std::string_view bytes) {
  std::uint64_t f = 0xcbf29ce484222325ull;
  for (unsigned char ch : bytes) f = (f ^ ch) * 0x100000001b3ull;
  return mix_hash(mix_hash(h, bytes.size()), f);
}

// The hash of the current row over the columns the scan returned.
std::uint64_t row_content_hash(const Cursor& c) {
  const arrow::RecordBatch& b = *c.batch;
  std::uint64_t h = 0x2545f4914f6cdd1dull;
  for (std::size_t i = 0; i < b.num_columns(); ++i) {
    // A column answered from its equality hashes as the cell it stands for.
    sqlite3_value* fixed = i < c.constants.size() ? c.constants[i] : nullptr;
    const SqlValue v =
        !fixed ? cell_value(b.schema()->fields[i], b.column(i), c.row)
        : sqlite3_value_type(fixed) == SQLITE_INTEGER
            ? SqlValue::from_int(sqlite3_value_int64(fixed))
            : SqlValue::from_text(std::string(reinterpret_cast<const char*>(sqlite3_value_text(fixed)),
                                              static_cast<std::size_t>(sqlite3_value_bytes(fixed))));
    h = mix_hash(h, static_cast<std::uint64_t>(v.kind));
    switch (v.kind) {
      case SqlValue::Kind::null: break;
      case SqlValue::Kind::integer: h = mix_hash(h, static_cast<std::uint64_t>(v.integer)); break;
      case SqlValue::Kind::real: h = mix_hash(h, std::bit_cast<std::uint64_t>(v.real)); break;
      case SqlValue::Kind::text:
      case SqlValue::Kind::blob: h = hash_bytes(h, v.bytes); break;
    }
  }
  return h;
}

// SQLite answers an OR of pushed-down terms by scanning once per term and
// dropping rows whose id it has already seen, so an id must name the same
// row in every scan of the statement. Positions restart with each scan;
// instead the id is the row's content (the columns the statement reads)
// and its place among equal rows of this scan. Equal rows match the same
// terms, so their places line up across scans. Computed only when asked.
int x_rowid(sqlite3_vtab_cursor* cur, sqlite3_int64* out) {
  auto* c = reinterpret_cast<Cursor*>(cur);
  if (!c->batch) {
    *out = c->rowid;
    return SQLITE_OK;
  }
  if (c->content_id_row != c->rowid) {
    const std::uint64_t content = row_content_hash(*c);
    const std::uint64_t occurrence = c->content_ids[content]++;
    c->content_id = static_cast<sqlite3_int64>(occurrence == 0 ? content : mix_hash(content, occurrence));
    c->content_id_row = c->rowid;
  }
  *out = c->content_id;
  return SQLITE_OK;
}

// An exception from a provider or an allocation, caught at the module
// boundary, becomes the table's error. Call only inside a catch block.
int table_exception(Table* t) noexcept {
  try {
    return set_error(t, Error(ErrorKind::internal, fmt::format("table {} failed: {}", t->binding->display_name,
                                                               in_flight_exception_message())));
  } catch (...) {
    return SQLITE_NOMEM;
  }
}

Table* table_of(sqlite3_vtab_cursor* cur) { return reinterpret_cast<Cursor*>(cur)->table; }

// SQLite calls the module from C frames: every entry that can throw is
// wrapped so nothing unwinds through SQLite.
sqlite3_module make_module() {
  sqlite3_module m{};
  m.iVersion = 0;
  m.xCreate = nullptr;  // eponymous-only
  m.xConnect = [](sqlite3* db, void* aux, int argc, const char* const* argv, sqlite3_vtab** out,
                  char** err) noexcept -> int {
    try {
      return x_connect(db, aux, argc, argv, out, err);
    } catch (...) {
      *err = sqlite3_mprintf("cannot declare table: %s", in_flight_exception_message());
      return SQLITE_ERROR;
    }
  };
  m.xBestIndex = [](sqlite3_vtab* vtab, sqlite3_index_info* info) noexcept -> int {
    try {
      return x_best_index(vtab, info);
    } catch (...) {
      return table_exception(reinterpret_cast<Table*>(vtab));
    }
  };
  m.xDisconnect = x_disconnect;
  m.xDestroy = x_disconnect;
  m.xOpen = [](sqlite3_vtab* vtab, sqlite3_vtab_cursor** out) noexcept -> int {
    try {
      return x_open(vtab, out);
    } catch (...) {
      return table_exception(reinterpret_cast<Table*>(vtab));
    }
  };
  m.xClose = x_close;
  m.xFilter = [](sqlite3_vtab_cursor* cur, int idx, const char* idx_str, int argc, sqlite3_value** argv) noexcept
      -> int {
    try {
      return x_filter(cur, idx, idx_str, argc, argv);
    } catch (...) {
      return table_exception(table_of(cur));
    }
  };
  m.xNext = [](sqlite3_vtab_cursor* cur) noexcept -> int {
    try {
      return x_next(cur);
    } catch (...) {
      return table_exception(table_of(cur));
    }
  };
  m.xEof = x_eof;
  m.xColumn = [](sqlite3_vtab_cursor* cur, sqlite3_context* ctx, int i) noexcept -> int {
    try {
      return x_column(cur, ctx, i);
    } catch (...) {
      report_function_exception(ctx);
      return SQLITE_ERROR;
    }
  };
  m.xRowid = x_rowid;
  return m;
}

const sqlite3_module kModule = make_module();

void destroy_binding(void* p) { delete static_cast<std::shared_ptr<VtabBinding>*>(p); }

}  // namespace vtab_detail

Status register_provider_module(sqlite3* db, std::shared_ptr<VtabBinding> binding) {
  auto* holder = new std::shared_ptr<VtabBinding>(binding);
  const int rc = sqlite3_create_module_v2(db, binding->module.c_str(), &vtab_detail::kModule, holder,
                                          vtab_detail::destroy_binding);
  if (rc != SQLITE_OK) return fail(fmt::format("register table {}: {}", binding->display_name, sqlite3_errmsg(db)));
  return {};
}

bool declaring_virtual_table() { return vtab_detail::declaring_vtab; }

std::string index_plan_module(std::string_view idx_str) { return vtab_detail::decode_plan(idx_str).module; }

ScanRequest explain_scan_request(const arrow::Schema& schema, std::string_view idx_str) {
  using namespace vtab_detail;
  const IndexPlan plan = decode_plan(idx_str);
  ScanRequest request;
  for (const PlanFilter& f : plan.filters) {
    std::vector<Expr> values;
    if (f.op != Op::is_null && f.op != Op::is_not_null) values.push_back(placeholder());
    request.filters.push_back(build_filter(schema, f.op, f.column, std::move(values)));
  }
  if (plan.columns_mask != ~0ull && !(plan.columns_mask & (1ull << 63))) {
    std::vector<std::size_t> projection;
    for (std::size_t i = 0; i < schema.fields.size() && i < 63; ++i) {
      if (plan.columns_mask & (1ull << i)) projection.push_back(i);
    }
    request.projection = std::move(projection);
  }
  return request;
}

std::string describe_index_plan(const arrow::Schema& schema, std::string_view idx_str) {
  using namespace vtab_detail;
  const IndexPlan plan = decode_plan(idx_str);
  std::vector<std::string> filters;
  for (const PlanFilter& f : plan.filters) {
    std::vector<Expr> values;
    if (f.op != Op::is_null && f.op != Op::is_not_null) values.push_back(placeholder());
    std::string text = render_expr(build_filter(schema, f.op, f.column, std::move(values)));
    if (f.op != Op::is_null && f.op != Op::is_not_null) {
      const std::size_t at = text.rfind(f.op == Op::in ? "(NULL)" : "NULL");
      if (at != std::string::npos) text.replace(at, f.op == Op::in ? 6 : 4, f.op == Op::in ? "(?)" : "?");
    }
    filters.push_back(std::move(text));
  }
  std::string out = "filters=[" + fmt::format("{}", fmt::join(filters, ", ")) + "]";
  if (plan.columns_mask != ~0ull && !(plan.columns_mask & (1ull << 63))) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < schema.fields.size() && i < 63; ++i) {
      if (plan.columns_mask & (1ull << i)) names.push_back(schema.fields[i].name);
    }
    out += ", projection=[" + fmt::format("{}", fmt::join(names, ", ")) + "]";
  }
  if (plan.limit_argv > 0) out += ", limit=?";
  return out;
}

}  // namespace corvane::sql
