/*
 * Refuses a query that joins trajectory tables of one multi-file dataset without equating their
 * `_file_` columns. The Checker walks the query with its CTEs, subqueries and views; for each join
 * it gathers the datasets read on either side and lets judge compare them. query() checks the
 * joins inside a query, while collect_query also reports the tables that query reads to the join
 * around it. The first violation ends the walk as an error.
 */
#include "corvane-sql/src/engine/join_check.h"

#include <set>
#include <vector>

#include "corvane-sql/src/engine/translate.h"
#include "corvane-sql/src/parser/expr.h"

namespace corvane::sql {
namespace join_check_detail {

// Past this depth the walk returns success. That ends it for definitions that lead back to
// themselves, such as a recursive CTE, whose name resolves to its own query again and again.
constexpr int kMaxDepth = 32;

// What one side of a join reads: the datasets that could be named, and whether some trajectory
// table could not be tied to a known one.
struct SideRefs {
  std::set<std::string> datasets;
  bool unresolved = false;
};

// Parentheses are peeled off and only the last name part counts, so `_file_`, `a._file_` and
// `(a._file_)` all match.
bool is_file_column(const Expr& e) {
  const Expr* x = &e;
  while (x->kind == ExprKind::nested) x = &x->args[0];
  return x->kind == ExprKind::column && !x->parts.empty() && normalize_ident(x->parts.back()) == "_file_";
}

// Whether the AND chain of `e` holds `_file_ = _file_`.
bool has_file_equality(const Expr& e) {
  // `a.id = b.id AND (a._file_ = b._file_)` passes through the right operand. The same equality
  // under OR does not count, as it would not hold for every joined row.
  const Expr* x = &e;
  while (x->kind == ExprKind::nested) x = &x->args[0];
  if (x->kind != ExprKind::binary) return false;
  if (x->op == "AND") return has_file_equality(x->args[0]) || has_file_equality(x->args[1]);
  return x->op == "=" && is_file_column(x->args[0]) && is_file_column(x->args[1]);
}

class Checker {
 public:
  Checker(const CatalogState& catalog, const MultiFileJoinRegistry& registry) : catalog_(catalog), registry_(registry) {}

  // `ctes` is taken by value, so names added here reach this query's body and its subqueries but
  // not its siblings.
  Status query(const Query& q, std::map<std::string, const Query*> ctes, int depth) {
    if (depth > kMaxDepth) return {};
    if (q.with) {
      for (const Cte& c : q.with->ctes) {
        // Each CTE is checked before its own name is added, so it sees the outer names and the
        // CTEs listed ahead of it.
        CORVANE_TRY(query(*c.query, ctes, depth + 1));
        ctes[normalize_ident(c.alias.name)] = c.query.get();
      }
    }
    CORVANE_TRY(set_expr(q.body, ctes, depth));
    for (const OrderByItem& o : q.order_by) CORVANE_TRY(expr(o.expr, ctes, depth));
    return {};
  }

 private:
  const CatalogState& catalog_;
  const MultiFileJoinRegistry& registry_;

  Status set_expr(const SetExpr& s, const std::map<std::string, const Query*>& ctes, int depth) {
    switch (s.kind) {
      case SetExpr::Kind::select: return select(*s.select, ctes, depth);
      case SetExpr::Kind::query: return query(*s.query, ctes, depth + 1);
      case SetExpr::Kind::set_operation:
        CORVANE_TRY(set_expr(*s.left, ctes, depth));
        return set_expr(*s.right, ctes, depth);
      case SetExpr::Kind::values:
        for (const auto& row : s.values) for (const Expr& e : row) CORVANE_TRY(expr(e, ctes, depth));
        return {};
    }
    return {};
  }

  // The visitor's return value is a bool and cannot carry a Status, so subqueries are gathered
  // first and checked in the loop after it.
  Status expr(const Expr& e, const std::map<std::string, const Query*>& ctes, int depth) {
    Status status;
    std::vector<const Query*> nested;
    visit_expr(e, [&](const Expr& node) {
      if (node.query) nested.push_back(node.query.get());
      return true;
    });
    for (const Query* q : nested) CORVANE_TRY(query(*q, ctes, depth + 1));
    return status;
  }

  Status select(const Select& s, const std::map<std::string, const Query*>& ctes, int depth) {
    // Comma-separated FROM items join under the WHERE clause.
    SideRefs left;
    // Each item is judged against all items before it: in `FROM a, b, c`, b is compared with a,
    // then c with a and b together.
    for (std::size_t i = 0; i < s.from.size(); ++i) {
      SideRefs item;
      CORVANE_TRY(twj(s.from[i], ctes, depth, item));
      if (i > 0) {
        const bool passes = s.where && has_file_equality(*s.where);
        CORVANE_TRY(judge(left, item, passes));
      }
      merge(left, item);
    }
    for (const SelectItem& item : s.projection) CORVANE_TRY(expr(item.expr, ctes, depth));
    if (s.where) CORVANE_TRY(expr(*s.where, ctes, depth));
    if (s.having) CORVANE_TRY(expr(*s.having, ctes, depth));
    return {};
  }

  static void merge(SideRefs& into, const SideRefs& from) {
    into.datasets.insert(from.datasets.begin(), from.datasets.end());
    into.unresolved |= from.unresolved;
  }

  // The rule applies when both sides are unresolved, or when they share a dataset with at least
  // two sources. With `runs` and `steps` both in dataset d, 3 sources demand the `_file_` equality
  // and 1 source does not. A resolved side against an unresolved one shares no name, so it is let
  // through.
  Status judge(const SideRefs& left, const SideRefs& right, bool passes) {
    bool applies = left.unresolved && right.unresolved;
    for (const std::string& d : left.datasets) {
      if (!right.datasets.count(d)) continue;
      auto it = registry_.dataset_sources.find(d);
      if (it != registry_.dataset_sources.end() && it->second >= 2) applies = true;
    }
    if (applies && !passes) {
      return fail(ErrorKind::invalid_request, "multi-file trajectory joins must include left._file_ = right._file_");
    }
    return {};
  }

  Status twj(const TableWithJoins& t, const std::map<std::string, const Query*>& ctes, int depth, SideRefs& out) {
    SideRefs left;
    CORVANE_TRY(factor(t.relation, ctes, depth, left));
    for (const Join& j : t.joins) {
      SideRefs right;
      CORVANE_TRY(factor(j.relation, ctes, depth, right));
      bool passes = j.on && has_file_equality(*j.on);
      // USING (_file_) states the same equality as an ON clause. A NATURAL join is accepted as
      // well, since it compares the columns both sides have in common.
      for (const Ident& id : j.using_columns) passes |= normalize_ident(id) == "_file_";
      passes |= j.natural;
      CORVANE_TRY(judge(left, right, passes));
      if (j.on) CORVANE_TRY(expr(*j.on, ctes, depth));
      // Merged only after judging, so in `a JOIN b JOIN c` the last table is compared with
      // everything joined before it, never with itself.
      merge(left, right);
    }
    merge(out, left);
    return {};
  }

  Status factor(const TableFactor& f, const std::map<std::string, const Query*>& ctes, int depth, SideRefs& out) {
    if (depth > kMaxDepth) return {};
    switch (f.kind) {
      case TableFactor::Kind::derived: return collect_query(*f.subquery, ctes, depth + 1, out);
      case TableFactor::Kind::nested_join: return twj(*f.nested, ctes, depth + 1, out);
      case TableFactor::Kind::function: return {};
      case TableFactor::Kind::table: break;
    }
    std::vector<std::string> parts;
    for (const Ident& id : f.name.parts) parts.push_back(normalize_ident(id));
    // Only an unqualified name can mean a CTE, and it is looked up first, so a CTE hides a view or
    // table of the same name.
    if (parts.size() == 1) {
      if (auto it = ctes.find(parts[0]); it != ctes.end()) return collect_query(*it->second, ctes, depth + 1, out);
    }
    // The schema is the part before the last: `x.d.runs` gives "d", while plain `runs` gives the
    // default schema.
    const std::string schema = parts.size() >= 2 ? parts[parts.size() - 2] : std::string(kDefaultSchema);
    const auto key = std::make_pair(schema, parts.back());
    if (auto it = catalog_.views.find(key); it != catalog_.views.end()) {
      CORVANE_ASSIGN_OR_RETURN(const Query* view, it->second.query());
      // A view's body is resolved with no CTEs, because names from the statement that uses the
      // view are not in its scope.
      return collect_query(*view, {}, depth + 1, out);
    }
    const std::string& table = parts.back();
    if (table != "runs" && table != "steps" && table != "tool_calls") return {};
    // With default dataset d, `steps` counts as d; `e.steps` counts as e if the registry knows e.
    // Anything else is marked unresolved.
    if (parts.size() == 1 || schema == kDefaultSchema) {
      if (registry_.default_dataset) out.datasets.insert(*registry_.default_dataset);
      else out.unresolved = true;
    } else if (registry_.dataset_sources.count(schema)) {
      out.datasets.insert(schema);
    } else {
      out.unresolved = true;
    }
    return {};
  }

  // Checks a nested query's own joins and adds the tables it reads to `out`.
  Status collect_query(const Query& q, std::map<std::string, const Query*> ctes, int depth, SideRefs& out) {
    // query() works on its own copy of `ctes`, so this query's names have to be added again below
    // before its tables are resolved.
    CORVANE_TRY(query(q, ctes, depth));
    if (q.with) {
      for (const Cte& c : q.with->ctes) ctes[normalize_ident(c.alias.name)] = c.query.get();
    }
    // Walks both branches of set operations such as UNION. The visiting order does not matter,
    // because `out` only accumulates.
    std::vector<const SetExpr*> stack = {&q.body};
    while (!stack.empty()) {
      const SetExpr* s = stack.back();
      stack.pop_back();
      if (s->kind == SetExpr::Kind::select) {
        for (const TableWithJoins& t : s->select->from) {
          // factor is used here instead of twj because query() above has judged these joins
          // already; this pass only gathers their tables.
          CORVANE_TRY(factor(t.relation, ctes, depth + 1, out));
          for (const Join& j : t.joins) CORVANE_TRY(factor(j.relation, ctes, depth + 1, out));
        }
      } else if (s->kind == SetExpr::Kind::set_operation) {
        stack.push_back(s->left.get());
        stack.push_back(s->right.get());
      } else if (s->kind == SetExpr::Kind::query) {
        CORVANE_TRY(collect_query(*s->query, ctes, depth + 1, out));
      }
    }
    return {};
  }
};

}  // namespace join_check_detail

Status check_multi_file_joins(const Statement& statement, const CatalogState& catalog,
                              const MultiFileJoinRegistry& registry) {
  // EXPLAIN wrappers are peeled off, so an explained query is held to the same rule as the query
  // itself. Statements that are not queries pass unchecked.
  const Statement* st = &statement;
  while (st->kind == Statement::Kind::explain && st->inner) st = st->inner.get();
  if (st->kind != Statement::Kind::query || !st->query) return {};
  join_check_detail::Checker checker(catalog, registry);
  return checker.query(*st->query, {}, 0);
}

}  // namespace corvane::sql
