/*
 * Walks expression trees and builds common nodes. Reading and rewriting share one child enumerator
 * and so reach the same children, and neither enters the query held by a subquery expression.
 */
#include "corvane-sql/src/parser/expr.h"

namespace corvane::sql {
namespace walk_detail {

// E is deduced as const or mutable Expr, which lets both walks use one template.
template <class E, class F>
void for_each_child(E& e, F&& f) {
  for (auto& a : e.args) f(a);
  if (!e.extra) return;
  auto& x = *e.extra;
  if (x.case_operand) f(*x.case_operand);
  for (auto& c : x.case_conditions) f(c);
  for (auto& r : x.case_results) f(r);
  if (x.case_else) f(*x.case_else);
  for (auto& o : x.order_by) f(o.expr);
  if (x.filter) f(*x.filter);
  if (x.over) {
    for (auto& p : x.over->partition_by) f(p);
    for (auto& o : x.over->order_by) f(o.expr);
  }
}

}  // namespace walk_detail

// Parents come before children. Returning false skips the node's children, while its siblings are
// still visited.
void visit_expr(const Expr& expr, const std::function<bool(const Expr&)>& visit) {
  if (!visit(expr)) return;
  walk_detail::for_each_child(expr, [&](const Expr& c) { visit_expr(c, visit); });
}

// Children come first, so the callback sees them already rewritten. Its own result is not walked
// again, so wrapping a node cannot loop.
void rewrite_expr(Expr& expr, const std::function<void(Expr&)>& rewrite) {
  walk_detail::for_each_child(expr, [&](Expr& c) { rewrite_expr(c, rewrite); });
  rewrite(expr);
}

std::vector<std::string> referenced_column_names(const Expr& expr) {
  std::vector<std::string> out;
  visit_expr(expr, [&](const Expr& e) {
    // Keeps the last part only, with duplicates: t.a + a gives a twice.
    if (e.kind == ExprKind::column && !e.parts.empty()) out.push_back(e.parts.back().value);
    return true;
  });
  return out;
}

Expr make_column(std::vector<Ident> parts) {
  Expr e;
  e.kind = ExprKind::column;
  e.parts = std::move(parts);
  return e;
}

Expr make_string_literal(std::string value) {
  Expr e;
  e.kind = ExprKind::literal;
  e.literal_kind = LiteralKind::string;
  e.text = std::move(value);
  return e;
}

Expr make_number_literal(std::string text) {
  Expr e;
  e.kind = ExprKind::literal;
  e.literal_kind = LiteralKind::number;
  e.text = std::move(text);
  return e;
}

Expr make_bool_literal(bool value) {
  Expr e;
  e.kind = ExprKind::literal;
  e.literal_kind = LiteralKind::boolean;
  e.text = value ? "true" : "false";
  return e;
}

Expr make_null_literal() {
  Expr e;
  e.kind = ExprKind::literal;
  e.literal_kind = LiteralKind::null;
  return e;
}

// Operand order is what the renderer relies on. It adds any needed parentheses, so callers need
// not wrap operands.
Expr make_binary(Expr left, std::string op, Expr right) {
  Expr e;
  e.kind = ExprKind::binary;
  e.op = std::move(op);
  e.args.reserve(2);
  e.args.push_back(std::move(left));
  e.args.push_back(std::move(right));
  return e;
}

Expr make_nested(Expr inner) {
  Expr e;
  e.kind = ExprKind::nested;
  e.args.push_back(std::move(inner));
  return e;
}

}  // namespace corvane::sql
