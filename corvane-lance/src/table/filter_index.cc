// Conjuncts of a scan filter that scalar indexes can answer.
#include <algorithm>
#include <charconv>

#include "corvane-base/src/text.h"
#include "corvane-lance/src/table/filter.h"
#include "corvane-sql/src/parser/expr.h"

namespace corvane::lance {

namespace {

// Refers to the caller's schema, so it must not outlive it. The divisor stays 1 if the predicate
// names no timestamp column found in the schema.
struct FilterIndexContext {
  const arrow::Schema& schema;
  // Typed timestamp literals are read in the unit of the first timestamp
  // column the predicate names, as the evaluator reads them.
  std::int64_t unit_divisor = 1;
};

// Resolves by the last name part, so a qualifier is ignored. Null covers three cases alike: not a
// column, not in the schema, or a type that scalar indexes do not support.
const arrow::Field* filter_index_column(const sql::Expr& e, const arrow::Schema& schema) {
  if (e.kind != sql::ExprKind::column || e.parts.empty()) return nullptr;
  const auto* f = schema.find(e.parts.back().value);
  return f && scalar_index_supports(f->type) ? f : nullptr;
}

bool filter_index_is_text(const arrow::Field& f) {
  return f.type.id == arrow::TypeId::utf8 || f.type.id == arrow::TypeId::large_utf8;
}

// Reads whole integers only, through parentheses and minus signs. "2.5" is refused because parsing
// stops at the point, and 9223372036854775808 because it overflows, which refuses its negation as
// well.
std::optional<std::int64_t> filter_index_integer(const sql::Expr& e) {
  if (e.kind == sql::ExprKind::nested) return filter_index_integer(e.args[0]);
  if (e.kind == sql::ExprKind::unary && e.op == "-") {
    auto v = filter_index_integer(e.args[0]);
    if (!v || *v == INT64_MIN) return std::nullopt;
    return -*v;
  }
  if (e.kind != sql::ExprKind::literal || e.literal_kind != sql::LiteralKind::number) return std::nullopt;
  std::int64_t v = 0;
  auto r = std::from_chars(e.text.data(), e.text.data() + e.text.size(), v);
  if (r.ec != std::errc() || r.ptr != e.text.data() + e.text.size()) return std::nullopt;
  return v;
}

// The key `literal` compares equal to in a column like `field`, when the
// evaluator compares the two exactly; nullopt otherwise.
// Plain text is read as an instant only in binary comparisons, as the
// evaluator reads it (`comparison`).
std::optional<ScalarKey> filter_index_key(const sql::Expr& literal, const arrow::Field& field, const FilterIndexContext& ctx,
                                          bool comparison = false) {
  using sql::ExprKind;
  if (literal.kind == ExprKind::nested) return filter_index_key(literal.args[0], field, ctx, comparison);
  if (filter_index_is_text(field)) {
    if (literal.kind == ExprKind::literal && literal.literal_kind == sql::LiteralKind::string) return ScalarKey{literal.text};
    return std::nullopt;
  }
  if (field.type.id == arrow::TypeId::boolean) {
    // Boolean keys are the integers 0 and 1, the same form the bare boolean column query uses.
    if (literal.kind == ExprKind::literal && literal.literal_kind == sql::LiteralKind::boolean)
      return ScalarKey{std::int64_t{literal.text == "true" || literal.text == "TRUE"}};
    return std::nullopt;
  }
  if (field.type.id == arrow::TypeId::timestamp) {
    if (literal.kind == ExprKind::literal && literal.literal_kind == sql::LiteralKind::string) {
      if (!comparison) return std::nullopt;
      auto ns = parse_timestamp_text_ns(literal.text);
      if (!ns) return std::nullopt;
      // Plain text takes the unit of the column it is compared with: for microseconds the divisor
      // is 1000000000 / 1000000 = 1000.
      return ScalarKey{*ns / (1000000000LL / arrow::time_unit_per_second(field.type.unit))};
    }
    // A cast counts as typed only directly around a string literal; the text is then taken from
    // the cast's argument.
    bool typed = literal.kind == ExprKind::typed_string ||
                 (literal.kind == ExprKind::cast && literal.args[0].kind == ExprKind::literal &&
                  literal.args[0].literal_kind == sql::LiteralKind::string);
    if (typed) {
      std::string type = ascii_lower(literal.data_type.name);
      if (type.rfind("timestamp", 0) != 0 && type != "date") return std::nullopt;
      auto ns = parse_timestamp_text_ns(literal.kind == ExprKind::typed_string ? literal.text : literal.args[0].text);
      if (!ns) return std::nullopt;
      // Typed literals use the shared divisor even if this column has another unit. If the first
      // timestamp column is in milliseconds, 1500000000 ns gives 1500 here against a microsecond
      // column too.
      return ScalarKey{*ns / ctx.unit_divisor};
    }
  }
  // Also reached by a bare integer on a timestamp column, which is taken as a count in the
  // column's own unit.
  if (auto v = filter_index_integer(literal)) return ScalarKey{*v};
  return std::nullopt;
}

// Mirrors the operator when the column is on the right: `5 < x` becomes x > 5. Equality and the
// operators not listed are returned as they are.
std::string filter_index_flip(const std::string& op) {
  if (op == "<") return ">";
  if (op == "<=") return ">=";
  if (op == ">") return "<";
  if (op == ">=") return "<=";
  return op;
}

// Appends one query for each conjunct it can express and passes over the rest, descending only
// through AND and parentheses. Since skipped conjuncts only loosen the result, the queries
// together can admit rows that the filter rejects, and a caller must allow for that.
void filter_index_collect(const sql::Expr& e, const FilterIndexContext& ctx, std::vector<ColumnQuery>* out) {
  using sql::ExprKind;
  switch (e.kind) {
    case ExprKind::nested: filter_index_collect(e.args[0], ctx, out); return;
    case ExprKind::column: {
      const auto* f = filter_index_column(e, ctx.schema);
      if (f && f->type.id == arrow::TypeId::boolean)
        out->push_back({f->name, ScalarQuery{.kind = ScalarQuery::Kind::values, .values = {ScalarKey{std::int64_t{1}}}}});
      return;
    }
    case ExprKind::binary: {
      std::string op = ascii_lower(e.op);
      if (op == "and") {
        filter_index_collect(e.args[0], ctx, out);
        filter_index_collect(e.args[1], ctx, out);
        return;
      }
      // The left side is tried first. If both sides are columns, the other one yields no key and
      // nothing is appended.
      const arrow::Field* f = filter_index_column(e.args[0], ctx.schema);
      const sql::Expr* other = &e.args[1];
      if (!f) {
        f = filter_index_column(e.args[1], ctx.schema);
        other = &e.args[0];
        op = filter_index_flip(op);
      }
      if (!f) return;
      auto key = filter_index_key(*other, *f, ctx, true);
      if (!key) return;
      ScalarQuery q;
      if (op == "=" || op == "==") {
        q.values = {*key};
      } else if (op == "<" || op == "<=") {
        q.kind = ScalarQuery::Kind::range;
        q.upper = *key;
        q.upper_inclusive = op == "<=";
      } else if (op == ">" || op == ">=") {
        q.kind = ScalarQuery::Kind::range;
        q.lower = *key;
        q.lower_inclusive = op == ">=";
      } else {
        // OR and <> end here: neither operand of an OR has to hold by itself, so it must not
        // become a query of its own.
        return;
      }
      out->push_back({f->name, std::move(q)});
      return;
    }
    case ExprKind::between: {
      const auto* f = filter_index_column(e.args[0], ctx.schema);
      // NOT BETWEEN covers two separate ranges, which one lower and one upper bound cannot
      // express.
      if (!f || e.negated) return;
      auto lo = filter_index_key(e.args[1], *f, ctx), hi = filter_index_key(e.args[2], *f, ctx);
      if (!lo || !hi) return;
      ScalarQuery q;
      q.kind = ScalarQuery::Kind::range;
      // The inclusive flags are not set here, so this relies on ScalarQuery's defaults, while
      // BETWEEN itself includes both ends.
      q.lower = *lo;
      q.upper = *hi;
      out->push_back({f->name, std::move(q)});
      return;
    }
    case ExprKind::in_list: {
      const auto* f = filter_index_column(e.args[0], ctx.schema);
      if (!f || e.negated) return;
      ScalarQuery q;
      for (std::size_t i = 1; i < e.args.size(); ++i) {
        const auto& item = e.args[i];
        // Dropping a null is right only because NOT IN has already returned. A list of nulls alone
        // still appends a query, with no values in it.
        if (item.kind == ExprKind::literal && item.literal_kind == sql::LiteralKind::null) continue;  // never equal
        auto key = filter_index_key(item, *f, ctx);
        // One item without a key gives up the whole list: a query for the remaining items would
        // lose rows that match this one.
        if (!key) return;
        q.values.push_back(std::move(*key));
      }
      // unique() removes only neighbouring duplicates, so the sort has to come first: {3, 1, 3}
      // becomes {1, 3, 3}, then {1, 3}.
      std::sort(q.values.begin(), q.values.end());
      q.values.erase(std::unique(q.values.begin(), q.values.end()), q.values.end());
      out->push_back({f->name, std::move(q)});
      return;
    }
    case ExprKind::is_check: {
      const auto* f = filter_index_column(e.args[0], ctx.schema);
      // Only IS NULL and IS NOT NULL become queries; IS TRUE, IS FALSE and IS UNKNOWN add none.
      if (!f || ascii_lower(e.op) != "null") return;
      out->push_back({f->name, ScalarQuery{.kind = e.negated ? ScalarQuery::Kind::is_not_null : ScalarQuery::Kind::is_null}});
      return;
    }
    default: return;
  }
}

bool filter_index_plain_integer(const arrow::Field& f) {
  switch (f.type.id) {
    case arrow::TypeId::int8:
    case arrow::TypeId::int16:
    case arrow::TypeId::int32:
    case arrow::TypeId::int64:
      return true;
    default:
      return false;
  }
}

// Whether `literal` is a plain literal of the kind `field` holds, which the
// index key and the evaluator read alike.
bool filter_index_exact_literal(const sql::Expr& literal, const arrow::Field& field) {
  // Parentheses and a unary minus node are refused here, although filter_index_key would still
  // derive a key from them.
  if (literal.kind != sql::ExprKind::literal) return false;
  if (filter_index_is_text(field)) return literal.literal_kind == sql::LiteralKind::string;
  return filter_index_plain_integer(field) && filter_index_integer(literal).has_value();
}

}  // namespace

// True only if the whole filter, outer parentheses aside, is one text or signed integer column on
// the left, tested by a listed operator or a plain IN list against literals. Anything else gives
// false, including `5 = x`, whose column is on the right.
bool Filter::index_query_is_exact(const arrow::Schema& schema) const {
  const sql::Expr* e = &expression();
  while (e->kind == sql::ExprKind::nested && !e->args.empty()) e = &e->args[0];
  if (e->args.empty()) return false;
  const arrow::Field* f = filter_index_column(e->args[0], schema);
  if (!f || (!filter_index_is_text(*f) && !filter_index_plain_integer(*f))) return false;
  if (e->kind == sql::ExprKind::binary) {
    static const std::vector<std::string> kOps = {"=", "<", "<=", ">", ">="};
    if (e->args.size() != 2 || std::find(kOps.begin(), kOps.end(), e->op) == kOps.end()) return false;
    if (!filter_index_exact_literal(e->args[1], *f)) return false;
  } else if (e->kind == sql::ExprKind::in_list) {
    if (e->negated || e->args.size() < 2) return false;
    for (std::size_t i = 1; i < e->args.size(); ++i) {
      if (!filter_index_exact_literal(e->args[i], *f)) return false;
    }
  } else {
    return false;
  }
  // Confirms that collecting yields precisely one query, so the shape accepted above and the query
  // built from it agree.
  return index_queries(schema).size() == 1;
}

// The order of columns_ matters: the first timestamp column found in the schema fixes the divisor
// for typed literals, and later ones are ignored. An empty result means no conjunct could be
// expressed, not that no row matches.
std::vector<ColumnQuery> Filter::index_queries(const arrow::Schema& schema) const {
  FilterIndexContext ctx{schema};
  for (const auto& name : columns_) {
    if (const auto* f = schema.find(name); f && f->type.id == arrow::TypeId::timestamp) {
      ctx.unit_divisor = 1000000000LL / arrow::time_unit_per_second(f->type.unit);
      break;
    }
  }
  std::vector<ColumnQuery> out;
  filter_index_collect(expression(), ctx, &out);
  return out;
}

}  // namespace corvane::lance
