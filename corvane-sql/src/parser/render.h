// Rendering syntax trees back to SQL text in the generic dialect, with hooks
// that let a caller (the SQLite translation) replace the text of chosen
// nodes. Rendering is pure and never fails; a Renderer is cheap to create and
// must not outlive its hooks.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "corvane-sql/src/parser/ast.h"

namespace corvane::sql {

class Renderer;

struct RenderHooks {
  // Replaces the text of an expression (children included) when it returns text.
  std::function<std::optional<std::string>(const Expr&, const Renderer&)> expr;
  // Replaces the text of a FROM item (its alias included) when it returns text.
  std::function<std::optional<std::string>(const TableFactor&, const Renderer&)> table_factor;
  // Replaces the text of a whole query (WITH, body, ORDER BY, LIMIT) when it returns text.
  std::function<std::optional<std::string>(const Query&, const Renderer&)> query;
};

class Renderer {
 public:
  explicit Renderer(const RenderHooks* hooks = nullptr) : hooks_(hooks) {}

  std::string statement(const Statement& st) const;
  std::string query(const Query& q) const;
  std::string set_expr(const SetExpr& s) const;
  std::string select(const Select& s) const;
  std::string expr(const Expr& e) const;
  std::string table_factor(const TableFactor& f) const;
  std::string table_with_joins(const TableWithJoins& t) const;
  std::string order_by(const std::vector<OrderByItem>& items) const;
  std::string window_spec(const WindowSpec& w) const;
  std::string data_type(const DataType& t) const;
  std::string object_name(const ObjectName& n) const;
  std::string table_alias(const TableAlias& a) const;

  // The default rendering of a node, bypassing the hooks for that node only
  // (children still go through the hooks).
  std::string expr_default(const Expr& e) const;
  std::string table_factor_default(const TableFactor& f) const;
  std::string query_default(const Query& q) const;

 private:
  const RenderHooks* hooks_;
};

// Default renderings.
std::string render_statement(const Statement& st);
std::string render_query(const Query& q);

}  // namespace corvane::sql
