/*
 * Turns a syntax tree back into SQL text by recursive descent, each method returning the text of
 * its node built from the text of its children. The entry points for statements, queries,
 * expressions and FROM items call one another, so a subquery inside an expression comes back
 * through query(). For queries, expressions and FROM items the hook is asked first, and the
 * matching _default method runs when it gives no text. Expressions get parentheses from a numeric
 * binding strength, so a rewritten tree still groups as it was built. The only state is the hook
 * pointer.
 */
#include "corvane-sql/src/parser/render.h"

#include <fmt/format.h>

#include "corvane-sql/src/parser/expr.h"

namespace corvane::sql {
namespace render_detail {

// Says whether a name can stand without quotes: a letter or underscore, then letters, digits or
// underscores. An empty name fails and so is rendered as "". The casts to unsigned char matter
// because std::isalpha and std::isalnum are undefined for negative char values, which bytes of
// UTF-8 text may have.
bool is_plain_ident(std::string_view s) {
  if (s.empty()) return false;
  const auto first = static_cast<unsigned char>(s[0]);
  if (!(std::isalpha(first) || first == '_')) return false;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || u == '_')) return false;
  }
  return true;
}

template <class T, class F>
std::string join_map(const std::vector<T>& items, std::string_view sep, F&& f) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += f(items[i]);
  }
  return out;
}

// Binding strength of an expression's top operator, for adding the
// parentheses that a rewritten tree needs when rendered.
int precedence(const Expr& e) {
  // Higher numbers bind tighter, and only their order and equality matter. For example, + has 30
  // and * has 40, so a sum under a product is wrapped: (a + b) * c.
  switch (e.kind) {
    case ExprKind::binary:
      if (e.op == "OR") return 5;
      if (e.op == "AND") return 10;
      if (e.op == "+" || e.op == "-" || e.op == "||") return 30;
      if (e.op == "*" || e.op == "/" || e.op == "%") return 40;
      if (e.op == "->" || e.op == "->>") return 45;
      // Binary operators spelled with a leading IS share the level of is_check, below the
      // comparisons that fall through to 20.
      if (e.op.starts_with("IS")) return 17;
      return 20;
    case ExprKind::unary:
      // NOT sits between AND and the comparisons, so NOT a = b needs no parentheses while NOT (a
      // AND b) does. The sign operators bind tighter than any binary one.
      return e.op == "NOT" ? 15 : 50;
    case ExprKind::is_check:
      return 17;
    case ExprKind::between:
    case ExprKind::in_list:
    case ExprKind::in_subquery:
    case ExprKind::like:
      return 20;
    default:
      // Columns, literals, calls, casts, CASE and nodes that bring their own brackets count as
      // atoms and are never wrapped, so a nested node does not get a second pair.
      return 100;
  }
}

// Appends `value` between `quote` characters, each embedded quote doubled.
void append_quoted(std::string& out, std::string_view value, char quote) {
  out += quote;
  for (std::size_t at = 0;;) {
    const std::size_t next = value.find(quote, at);
    // No quote is left, so the tail is copied. When the value ends in a quote, at equals its size
    // here, which substr accepts and answers with an empty view.
    if (next == std::string_view::npos) {
      out.append(value.substr(at));
      break;
    }
    // Copies up to and including the quote, then adds a second one. For it's the first pass writes
    // it' and another ', the next pass writes s, and the result is 'it''s'.
    out.append(value.substr(at, next + 1 - at));
    out += quote;
    at = next + 1;
  }
  out += quote;
}

}  // namespace render_detail

std::string quote_string_literal(std::string_view value) {
  std::string out;
  render_detail::append_quoted(out, value, '\'');
  return out;
}

void append_quoted_ident(std::string& out, std::string_view name) { render_detail::append_quoted(out, name, '"'); }

std::string render_ident(const Ident& ident) {
  // A name that was quoted in the source stays quoted even if it looks plain, since quoting can
  // change how its case is treated. Whatever the original quote character was, the output uses
  // double quotes.
  if (ident.quote == 0 && render_detail::is_plain_ident(ident.value)) return ident.value;
  std::string out;
  append_quoted_ident(out, ident.value);
  return out;
}

std::string render_expr(const Expr& expr) { return Renderer().expr(expr); }
std::string render_statement(const Statement& st) { return Renderer().statement(st); }
std::string render_query(const Query& q) { return Renderer().query(q); }

std::string Renderer::object_name(const ObjectName& n) const {
  // Each part is quoted on its own, so a dot inside a name stays distinct from the separator: the
  // parts my.db and t give "my.db".t.
  return render_detail::join_map(n.parts, ".", render_ident);
}

std::string Renderer::data_type(const DataType& t) const {
  std::string out = t.name;
  if (!t.args.empty()) out += "(" + render_detail::join_map(t.args, ", ", [](const std::string& s) { return s; }) + ")";
  // One pair of brackets per dimension, so INT with array_dims 2 becomes INT[][].
  for (int i = 0; i < t.array_dims; ++i) out += "[]";
  return out;
}

std::string Renderer::table_alias(const TableAlias& a) const {
  std::string out = render_ident(a.name);
  if (!a.columns.empty()) out += " (" + render_detail::join_map(a.columns, ", ", render_ident) + ")";
  return out;
}

// The child that a kind needs must be set, as it is dereferenced unchecked: query for query and
// create_view, inner for explain. EXPLAIN recurses, so nested EXPLAINs render too.
std::string Renderer::statement(const Statement& st) const {
  switch (st.kind) {
    case Statement::Kind::query:
      return query(*st.query);
    case Statement::Kind::explain: {
      std::string out = "EXPLAIN ";
      if (st.analyze) out += "ANALYZE ";
      if (st.verbose) out += "VERBOSE ";
      if (st.format) out += "FORMAT " + *st.format + " ";
      return out + statement(*st.inner);
    }
    case Statement::Kind::describe:
      return "DESCRIBE " + object_name(st.name);
    case Statement::Kind::create_schema:
      return std::string("CREATE SCHEMA ") + (st.if_not_exists ? "IF NOT EXISTS " : "") + object_name(st.name);
    case Statement::Kind::create_view: {
      std::string out = st.or_replace ? "CREATE OR REPLACE VIEW " : "CREATE VIEW ";
      if (st.if_not_exists) out += "IF NOT EXISTS ";
      out += object_name(st.name);
      if (!st.view_columns.empty()) out += " (" + render_detail::join_map(st.view_columns, ", ", render_ident) + ")";
      return out + " AS " + query(*st.query);
    }
    case Statement::Kind::other:
      // Only the keyword is available, since the parser skips the remaining tokens of such a
      // statement. The result is a label and not the full statement.
      return st.keyword;
  }
  return {};
}

// Every nested query passes through here as well, so the hook sees subqueries and CTE bodies. A
// hook that wants the normal text of the same node must call query_default, because calling query
// again would ask the hook again without end.
std::string Renderer::query(const Query& q) const {
  if (hooks_ && hooks_->query) {
    if (auto text = hooks_->query(q, *this)) return *text;
  }
  return query_default(q);
}

std::string Renderer::query_default(const Query& q) const {
  std::string out;
  if (q.with) {
    out += q.with->recursive ? "WITH RECURSIVE " : "WITH ";
    out += render_detail::join_map(q.with->ctes, ", ", [&](const Cte& c) {
      std::string s = table_alias(c.alias) + " AS ";
      // Three states: unset writes nothing, true writes MATERIALIZED and false writes NOT
      // MATERIALIZED.
      if (c.materialized) s += *c.materialized ? "MATERIALIZED " : "NOT MATERIALIZED ";
      return s + "(" + query(*c.query) + ")";
    });
    out += " ";
  }
  out += set_expr(q.body);
  if (!q.order_by.empty()) out += " ORDER BY " + order_by(q.order_by);
  if (q.limit) out += " LIMIT " + expr(*q.limit);
  if (q.offset) out += " OFFSET " + expr(*q.offset);
  return out;
}

std::string Renderer::set_expr(const SetExpr& s) const {
  switch (s.kind) {
    case SetExpr::Kind::select:
      return select(*s.select);
    case SetExpr::Kind::values:
      return "VALUES " + render_detail::join_map(s.values, ", ", [&](const std::vector<Expr>& row) {
               return "(" + render_detail::join_map(row, ", ", [&](const Expr& e) { return expr(e); }) + ")";
             });
    case SetExpr::Kind::query:
      return "(" + query(*s.query) + ")";
    case SetExpr::Kind::set_operation: {
      // Operands get no parentheses here. Grouping such as a UNION (b EXCEPT c) appears only when
      // the operand is a Kind::query node, so code that builds set operations must wrap operands
      // that way to keep their order.
      std::string out = set_expr(*s.left) + " " + s.op;
      if (!s.quantifier.empty()) out += " " + s.quantifier;
      return out + " " + set_expr(*s.right);
    }
  }
  return {};
}

// Clauses are written in the fixed order SQL grammar expects, and each absent clause is left out
// together with its keyword.
std::string Renderer::select(const Select& s) const {
  std::string out = s.distinct ? "SELECT DISTINCT " : "SELECT ";
  out += render_detail::join_map(s.projection, ", ", [&](const SelectItem& item) {
    std::string text = expr(item.expr);
    if (item.alias) text += " AS " + render_ident(*item.alias);
    return text;
  });
  if (!s.from.empty()) {
    out += " FROM " + render_detail::join_map(s.from, ", ", [&](const TableWithJoins& t) { return table_with_joins(t); });
  }
  if (s.where) out += " WHERE " + expr(*s.where);
  if (!s.group_by.empty()) {
    out += " GROUP BY " + render_detail::join_map(s.group_by, ", ", [&](const Expr& e) { return expr(e); });
  }
  if (s.having) out += " HAVING " + expr(*s.having);
  if (!s.windows.empty()) {
    out += " WINDOW " + render_detail::join_map(s.windows, ", ", [&](const NamedWindow& w) {
             // window_spec supplies the parentheses of the definition, so none are added here.
             return render_ident(w.name) + " AS " + window_spec(w.spec);
           });
  }
  if (s.qualify) out += " QUALIFY " + expr(*s.qualify);
  return out;
}

std::string Renderer::table_with_joins(const TableWithJoins& t) const {
  std::string out = table_factor(t.relation);
  // Joins are written left to right and so read back as left-associative. A join on the right side
  // that must be evaluated first has to be a nested_join factor, which brings its parentheses.
  for (const Join& j : t.joins) {
    out += " ";
    if (j.natural) out += "NATURAL ";
    switch (j.kind) {
      // A bare JOIN and INNER JOIN mean the same, and the flag only keeps the spelling.
      case Join::Kind::inner: out += j.explicit_inner ? "INNER JOIN " : "JOIN "; break;
      case Join::Kind::left: out += "LEFT JOIN "; break;
      case Join::Kind::right: out += "RIGHT JOIN "; break;
      case Join::Kind::full: out += "FULL JOIN "; break;
      case Join::Kind::cross: out += "CROSS JOIN "; break;
      case Join::Kind::left_semi: out += "LEFT SEMI JOIN "; break;
      case Join::Kind::left_anti: out += "LEFT ANTI JOIN "; break;
    }
    out += table_factor(j.relation);
    if (j.on) out += " ON " + expr(*j.on);
    if (!j.using_columns.empty()) out += " USING (" + render_detail::join_map(j.using_columns, ", ", render_ident) + ")";
  }
  return out;
}

// Same order as query(): a hook must use table_factor_default for the item it was given, or it
// would be called again for it.
std::string Renderer::table_factor(const TableFactor& f) const {
  if (hooks_ && hooks_->table_factor) {
    if (auto text = hooks_->table_factor(f, *this)) return *text;
  }
  return table_factor_default(f);
}

std::string Renderer::table_factor_default(const TableFactor& f) const {
  std::string out;
  switch (f.kind) {
    case TableFactor::Kind::table:
      out = object_name(f.name);
      break;
    case TableFactor::Kind::function:
      out = object_name(f.name) + "(" + render_detail::join_map(f.args, ", ", [&](const Expr& e) { return expr(e); }) + ")";
      break;
    case TableFactor::Kind::derived:
      out = std::string(f.lateral ? "LATERAL " : "") + "(" + query(*f.subquery) + ")";
      break;
    case TableFactor::Kind::nested_join:
      out = "(" + table_with_joins(*f.nested) + ")";
      break;
  }
  // Added after the switch so that all kinds of FROM item share it. A hook that returns text
  // bypasses this line.
  if (f.alias) out += " AS " + table_alias(*f.alias);
  return out;
}

// Shared by queries, aggregate arguments and window definitions. An unset direction or null
// placement stays unwritten, leaving the default to the engine that reads the text.
std::string Renderer::order_by(const std::vector<OrderByItem>& items) const {
  return render_detail::join_map(items, ", ", [&](const OrderByItem& item) {
    std::string s = expr(item.expr);
    if (item.asc) s += *item.asc ? " ASC" : " DESC";
    if (item.nulls_first) s += *item.nulls_first ? " NULLS FIRST" : " NULLS LAST";
    return s;
  });
}

std::string Renderer::window_spec(const WindowSpec& w) const {
  // OVER w refers to the window itself, while OVER (w ...) starts a new definition based on it,
  // hence no parentheses. The name must be set in this case.
  if (w.reference_only) return render_ident(*w.name);
  // Collecting the present parts and joining them with spaces avoids stray blanks. With no parts
  // the result is (), a valid empty window.
  std::vector<std::string> parts;
  if (w.name) parts.push_back(render_ident(*w.name));
  if (!w.partition_by.empty()) {
    parts.push_back("PARTITION BY " + render_detail::join_map(w.partition_by, ", ", [&](const Expr& e) { return expr(e); }));
  }
  if (!w.order_by.empty()) parts.push_back("ORDER BY " + order_by(w.order_by));
  if (w.frame) {
    auto bound = [&](const WindowFrameBound& b) -> std::string {
      switch (b.kind) {
        case WindowFrameBound::Kind::unbounded_preceding: return "UNBOUNDED PRECEDING";
        case WindowFrameBound::Kind::unbounded_following: return "UNBOUNDED FOLLOWING";
        case WindowFrameBound::Kind::current_row: return "CURRENT ROW";
        case WindowFrameBound::Kind::preceding: return expr(*b.offset) + " PRECEDING";
        case WindowFrameBound::Kind::following: return expr(*b.offset) + " FOLLOWING";
      }
      return {};
    };
    std::string f = w.frame->units + " ";
    // With an end the frame reads ROWS BETWEEN 1 PRECEDING AND CURRENT ROW; without one only the
    // start is written, as in ROWS 1 PRECEDING.
    if (w.frame->end) f += "BETWEEN " + bound(w.frame->start) + " AND " + bound(*w.frame->end);
    else f += bound(w.frame->start);
    parts.push_back(std::move(f));
  }
  return "(" + render_detail::join_map(parts, " ", [](const std::string& s) { return s; }) + ")";
}

std::string Renderer::expr(const Expr& e) const {
  if (hooks_ && hooks_->expr) {
    if (auto text = hooks_->expr(e, *this)) return *text;
  }
  return expr_default(e);
}

std::string Renderer::expr_default(const Expr& e) const {
  // The start index lets in_list skip its first argument, the tested value.
  auto list = [&](const std::vector<Expr>& items, std::size_t from = 0) {
    std::string out;
    for (std::size_t i = from; i < items.size(); ++i) {
      if (i > from) out += ", ";
      out += expr(items[i]);
    }
    return out;
  };
  // Renders a child, in parentheses when it binds less tightly than `min`.
  auto child = [&](const Expr& c, int min) {
    // The text may come from a hook, but the test below looks at the original node. A hook's
    // replacement must therefore bind at least as tightly as the node it replaces, or bring its
    // own parentheses.
    std::string text = expr(c);
    if (render_detail::precedence(c) < min) {
      text.insert(0, 1, '(');
      text += ')';
    }
    return text;
  };
  const int self = render_detail::precedence(e);
  switch (e.kind) {
    case ExprKind::column:
      return render_detail::join_map(e.parts, ".", render_ident);
    case ExprKind::wildcard:
      return e.parts.empty() ? "*" : render_detail::join_map(e.parts, ".", render_ident) + ".*";
    case ExprKind::literal:
      switch (e.literal_kind) {
        case LiteralKind::null: return "NULL";
        // Compares with lower-case true, the spelling make_bool_literal stores; any other text
        // renders as FALSE.
        case LiteralKind::boolean: return e.text == "true" ? "TRUE" : "FALSE";
        case LiteralKind::number: return e.text;
        case LiteralKind::string: return quote_string_literal(e.text);
      }
      return {};
    case ExprKind::typed_string:
      return e.data_type.name + " " + quote_string_literal(e.text);
    case ExprKind::interval:
      return "INTERVAL " + quote_string_literal(e.text) + (e.extras().interval_unit.empty() ? "" : " " + e.extras().interval_unit);
    case ExprKind::unary:
      if (e.op == "NOT") return "NOT " + child(e.args[0], self);
      {
        // "- -1" must not become the comment "--1".
        std::string operand = child(e.args[0], self);
        return operand.starts_with('-') || operand.starts_with('+') ? e.op + " " + operand : e.op + operand;
      }
    case ExprKind::binary: {
      // Left-associative: an equally strong right operand keeps its parentheses.
      const bool assoc = e.op == "AND" || e.op == "OR";
      std::string out = child(e.args[0], self);
      out += ' ';
      out += e.op;
      out += ' ';
      // Asking for self + 1 wraps an equal operator on the right: a - (b - c) has 30 < 31 and
      // keeps its parentheses, while (a - b) - c has 30 on the left and needs none. AND and OR
      // skip this because regrouping them does not change the result.
      out += child(e.args[1], assoc ? self : self + 1);
      return out;
    }
    case ExprKind::is_check:
      return child(e.args[0], self + 1) + (e.negated ? " IS NOT " : " IS ") + e.op;
    case ExprKind::between:
      // The raised minimum also wraps an AND inside a bound, which would otherwise be read as the
      // separator between the two bounds.
      return child(e.args[0], self + 1) + (e.negated ? " NOT BETWEEN " : " BETWEEN ") + child(e.args[1], self + 1) +
             " AND " + child(e.args[2], self + 1);
    case ExprKind::in_list: {
      std::string out = child(e.args[0], self + 1);
      out += e.negated ? " NOT IN (" : " IN (";
      // For the arguments x, 1, 2 this writes 1, 2 after x IN (.
      out += list(e.args, 1);
      out += ')';
      return out;
    }
    case ExprKind::in_subquery:
      return child(e.args[0], self + 1) + (e.negated ? " NOT IN (" : " IN (") + query(*e.query) + ")";
    case ExprKind::like: {
      std::string out = child(e.args[0], self + 1) + (e.negated ? " NOT " : " ") +
                        (e.case_insensitive ? "ILIKE " : "LIKE ") + child(e.args[1], self + 1);
      // The third argument is the optional escape character.
      if (e.args.size() > 2) out += " ESCAPE " + child(e.args[2], self + 1);
      return out;
    }
    case ExprKind::case_when: {
      std::string out = "CASE";
      const ExprExtras& x = e.extras();
      if (x.case_operand) out += " " + expr(*x.case_operand);
      // Conditions and results are parallel lists, so there must be a result for each condition.
      for (std::size_t i = 0; i < x.case_conditions.size(); ++i) {
        out += " WHEN " + expr(x.case_conditions[i]) + " THEN " + expr(x.case_results[i]);
      }
      if (x.case_else) out += " ELSE " + expr(*x.case_else);
      return out + " END";
    }
    case ExprKind::cast:
      switch (e.cast_style) {
        case CastStyle::cast: return "CAST(" + expr(e.args[0]) + " AS " + data_type(e.data_type) + ")";
        case CastStyle::try_cast: return "TRY_CAST(" + expr(e.args[0]) + " AS " + data_type(e.data_type) + ")";
        // The :: cast binds tighter than any operator, so only atoms go bare: a negated column
        // becomes (-a)::INT, because -a::INT would cast first and negate afterwards.
        case CastStyle::double_colon: return child(e.args[0], 100) + "::" + data_type(e.data_type);
      }
      return {};
    case ExprKind::function: {
      std::string out = object_name(e.name) + "(";
      if (e.distinct) out += "DISTINCT ";
      out += list(e.args);
      // DISTINCT and ORDER BY belong inside the argument parentheses, FILTER and OVER after them.
      if (!e.extras().order_by.empty()) out += " ORDER BY " + order_by(e.extras().order_by);
      out += ")";
      if (e.extras().filter) out += " FILTER (WHERE " + expr(*e.extras().filter) + ")";
      if (e.extras().over) out += " OVER " + window_spec(*e.extras().over);
      return out;
    }
    case ExprKind::extract:
      return "EXTRACT(" + e.op + " FROM " + expr(e.args[0]) + ")";
    case ExprKind::subquery:
      return "(" + query(*e.query) + ")";
    case ExprKind::exists:
      return "EXISTS (" + query(*e.query) + ")";
    case ExprKind::nested: {
      // Uses expr and not child, since the parentheses are always written and binding strength has
      // no say.
      std::string out = expr(e.args[0]);
      out.insert(0, 1, '(');
      out += ')';
      return out;
    }
    case ExprKind::tuple:
      return "(" + list(e.args) + ")";
    case ExprKind::array:
      return "[" + list(e.args) + "]";
    case ExprKind::subscript:
      return child(e.args[0], 100) + "[" + expr(e.args[1]) + "]";
  }
  return {};
}

}  // namespace corvane::sql
