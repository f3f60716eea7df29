// Syntax tree of the SQL dialect we accept: queries (SELECT, VALUES, WITH,
// set operations), DESCRIBE, EXPLAIN, the catalog DDL (CREATE SCHEMA,
// CREATE VIEW) and, as opaque `other` statements, every write or session
// statement, so that gates can refuse them by kind instead of by parse error.
//
// Nodes are plain values: copy, compare and move them freely. Children that
// would make a type recursive sit in `Box<T>`, a copyable owning pointer.
// Nothing here is thread-affine; a tree is safe to share read-only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::sql {

// A copyable, nullable owning pointer (deep copy).
template <class T>
class Box {
 public:
  Box() = default;
  Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design
  Box(const Box& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  explicit operator bool() const { return ptr_ != nullptr; }
  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }
  T* get() { return ptr_.get(); }
  const T* get() const { return ptr_.get(); }
  void reset() { ptr_.reset(); }

 private:
  std::unique_ptr<T> ptr_;
};

// An identifier as written. `quote` is 0 for a plain identifier, else the
// opening quote character ('"' or '`').
struct Ident {
  std::string value;
  char quote = 0;
  bool operator==(const Ident&) const = default;
};

// A dotted name: `t`, `ds.t`, `catalog.ds.t`.
struct ObjectName {
  std::vector<Ident> parts;
  bool operator==(const ObjectName&) const = default;
};

// A type name of CAST / `::`, normalised to upper-case words, e.g. "BIGINT",
// "DOUBLE PRECISION", "VARCHAR" with args {"10"}, "TIMESTAMP WITH TIME ZONE".
struct DataType {
  std::string name;
  std::vector<std::string> args;
  int array_dims = 0;  // trailing [] count
};

struct Query;
struct Expr;

struct OrderByItem;
struct WindowSpec;

enum class ExprKind : std::uint8_t {
  column,         // parts: a, t.a, ds.t.a
  wildcard,       // * or t.* (parts hold the qualifier) — select items and count(*)
  literal,        // literal_kind + text
  typed_string,   // DATE '...', TIMESTAMP '...': data_type + text
  interval,       // INTERVAL '1' DAY: text + interval_unit (may be empty)
  unary,          // op + args[0]: "-", "+", "NOT"
  binary,         // op + args[0], args[1]: "=", "<>", "AND", "||", "IS DISTINCT FROM", ...
  is_check,       // args[0] IS [NOT] NULL/TRUE/FALSE/UNKNOWN: op holds "NULL"/"TRUE"/..., negated
  between,        // args[0] [NOT] BETWEEN args[1] AND args[2]
  in_list,        // args[0] [NOT] IN (args[1..])
  in_subquery,    // args[0] [NOT] IN (query)
  like,           // args[0] [NOT] LIKE/ILIKE args[1] [ESCAPE args[2]]; case_insensitive for ILIKE
  case_when,      // CASE [operand] WHEN .. THEN .. [ELSE ..] END: see Expr::case_*
  cast,           // CAST(args[0] AS data_type); cast_style tells the spelling
  function,       // name(args) [WITHIN/ORDER BY] [FILTER] [OVER]
  extract,        // EXTRACT(op FROM args[0])
  subquery,       // (query) as a scalar
  exists,         // [NOT] EXISTS (query)
  nested,         // (args[0])
  tuple,          // (args...) with two or more members
  array,          // [args...] or ARRAY[args...]
  subscript,      // args[0][args[1]]
};

enum class LiteralKind : std::uint8_t { null, boolean, number, string };
enum class CastStyle : std::uint8_t { cast, try_cast, double_colon };

struct ExprExtras;

// The common parts inline, the parts only a few kinds use (see ExprExtras)
// out of line: a node is small to move, copy and destroy.
struct Expr {
  ExprKind kind = ExprKind::literal;
  LiteralKind literal_kind = LiteralKind::null;
  bool negated = false;
  bool case_insensitive = false;
  bool distinct = false;               // function
  CastStyle cast_style = CastStyle::cast;
  // column / wildcard qualifier parts
  std::vector<Ident> parts;
  // literal, typed_string, interval
  std::string text;  // number text as written; string value unescaped; "true"/"false"
  // unary, binary, is_check operator; extract field
  std::string op;
  std::vector<Expr> args;
  // cast, typed_string
  DataType data_type;
  // function
  ObjectName name;
  // subquery, in_subquery, exists
  Box<Query> query;
  // Null until a part of ExprExtras is set.
  Box<ExprExtras> extra;

  // The out-of-line parts (all empty when absent). The reference lives as
  // long as this node and its `extra`.
  const ExprExtras& extras() const;
  // The out-of-line parts, created empty when absent.
  ExprExtras& edit_extras();
};

struct OrderByItem {
  Expr expr;
  std::optional<bool> asc;          // none = not written
  std::optional<bool> nulls_first;  // none = not written
};

// The parts of an expression only INTERVAL, CASE and function calls have.
struct ExprExtras {
  // interval
  std::string interval_unit;
  // case_when: operand (optional), pairs of (condition, result), else (optional)
  Box<Expr> case_operand;
  std::vector<Expr> case_conditions;
  std::vector<Expr> case_results;
  Box<Expr> case_else;
  // function
  std::vector<OrderByItem> order_by;  // aggregate ORDER BY
  Box<Expr> filter;                   // FILTER (WHERE ...)
  Box<WindowSpec> over;               // OVER (...) or OVER name
};

struct WindowFrameBound {
  enum class Kind : std::uint8_t { unbounded_preceding, preceding, current_row, following, unbounded_following };
  Kind kind = Kind::current_row;
  Box<Expr> offset;  // preceding / following
};

struct WindowFrame {
  std::string units;  // "ROWS", "RANGE", "GROUPS"
  WindowFrameBound start;
  std::optional<WindowFrameBound> end;
};

struct WindowSpec {
  std::optional<Ident> name;  // OVER w, or base window inside (w ...)
  bool reference_only = false;  // OVER w (no parentheses)
  std::vector<Expr> partition_by;
  std::vector<OrderByItem> order_by;
  std::optional<WindowFrame> frame;
};

inline const ExprExtras& Expr::extras() const {
  static const ExprExtras kNone;
  return extra ? *extra : kNone;
}

inline ExprExtras& Expr::edit_extras() {
  if (!extra) extra = ExprExtras{};
  return *extra;
}

struct TableAlias {
  Ident name;
  std::vector<Ident> columns;
};

struct TableWithJoins;

struct TableFactor {
  enum class Kind : std::uint8_t { table, derived, nested_join, function };
  Kind kind = Kind::table;
  ObjectName name;               // table, function
  std::vector<Expr> args;        // function (table-valued)
  Box<Query> subquery;           // derived
  bool lateral = false;          // derived
  Box<TableWithJoins> nested;    // nested_join
  std::optional<TableAlias> alias;
};

struct Join {
  enum class Kind : std::uint8_t { inner, left, right, full, cross, left_semi, left_anti };
  Kind kind = Kind::inner;
  bool natural = false;
  bool explicit_inner = false;  // "INNER JOIN" rather than "JOIN"
  TableFactor relation;
  Box<Expr> on;
  std::vector<Ident> using_columns;
};

struct TableWithJoins {
  TableFactor relation;
  std::vector<Join> joins;
};

struct SelectItem {
  Expr expr;  // wildcard kind for * and t.*
  std::optional<Ident> alias;
};

struct NamedWindow {
  Ident name;
  WindowSpec spec;
};

struct Select {
  bool distinct = false;
  std::vector<SelectItem> projection;
  std::vector<TableWithJoins> from;
  Box<Expr> where;
  std::vector<Expr> group_by;
  Box<Expr> having;
  std::vector<NamedWindow> windows;
  Box<Expr> qualify;
};

struct SetExpr {
  enum class Kind : std::uint8_t { select, values, query, set_operation };
  Kind kind = Kind::select;
  Box<Select> select;
  std::vector<std::vector<Expr>> values;  // rows
  Box<Query> query;                        // parenthesised query
  std::string op;                          // "UNION", "INTERSECT", "EXCEPT"
  std::string quantifier;                  // "", "ALL", "DISTINCT"
  Box<SetExpr> left;
  Box<SetExpr> right;
};

struct Cte {
  TableAlias alias;  // name and optional column list
  Box<Query> query;
  std::optional<bool> materialized;
};

struct With {
  bool recursive = false;
  std::vector<Cte> ctes;
};

struct Query {
  std::optional<With> with;
  SetExpr body;
  std::vector<OrderByItem> order_by;
  Box<Expr> limit;
  Box<Expr> offset;
};

struct Statement {
  enum class Kind : std::uint8_t { query, explain, describe, create_schema, create_view, other };
  Kind kind = Kind::query;
  Box<Query> query;               // query, create_view
  // explain
  bool analyze = false;
  bool verbose = false;
  std::optional<std::string> format;
  Box<Statement> inner;
  // describe (table), create_schema (schema), create_view (view)
  ObjectName name;
  bool if_not_exists = false;
  bool or_replace = false;
  std::vector<Ident> view_columns;
  // other: the leading keyword(s) in upper case, e.g. "INSERT", "CREATE TABLE"
  std::string keyword;
};

}  // namespace corvane::sql
