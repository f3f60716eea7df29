/*
 * Turns a parsed query into SQL text that SQLite can run, together with the table providers that
 * text reads. A Translator first writes the dialect's NULLS defaults into the tree, then infers
 * which output columns are boolean, names the outputs and gathers WHERE conditions that a provider
 * may use. Only then does it render the tree, with hooks that put module names in place of tables,
 * inline views and rewrite functions, casts and operators. Hooks cannot return errors, so they
 * record the first one in shared state and emit filler text, which is discarded when the error is
 * returned after rendering.
 */
#include "corvane-sql/src/engine/translate.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "corvane-arrow/src/builder/builder.h"
#include "corvane-base/src/text.h"
#include "corvane-sql/src/engine/value.h"
#include "corvane-sql/src/parser/expr.h"
#include "corvane-sql/src/parser/render.h"

namespace corvane::sql {

// Names are compared and looked up in this form. An unquoted Orders becomes orders, while a quoted
// "Orders" keeps its case and so only matches a catalog name spelled the same way.
std::string normalize_ident(const Ident& ident) { return ident.quote ? ident.value : ascii_lower(ident.value); }

namespace translate_detail {

// Bounds both type inference and rendering of views inside views. Views that lead back to each
// other would otherwise recurse without end; here they fail with an error once 16 levels are open.
constexpr int kMaxViewDepth = 16;

// What inference knows of one output column. SQLite has no boolean type and yields 0 or 1, so
// is_bool is the only trace that a column should be read back as true or false.
struct ColumnInfo {
  std::string name;
  bool is_bool = false;
};

// One relation visible in a FROM clause: the name its columns may be qualified with and the
// columns in their order. The qualifier is empty for a subquery without an alias, whose columns
// then match only unqualified references.
struct ScopeItem {
  std::string qualifier;
  std::vector<ColumnInfo> columns;
};

// Expects the type name in upper case, as the other type tables in cast_text do.
bool is_bool_type_name(const std::string& n) { return n == "BOOLEAN" || n == "BOOL"; }

// Applies `f` to every query nested anywhere in `q` (q itself first).
void for_each_query(Query& q, const std::function<void(Query&)>& f);

// visit_expr hands out const nodes although the tree came in as a mutable Expr&. The cast restores
// that, because callbacks such as the null ordering pass change the queries they are given.
void for_each_query_in_expr(Expr& e, const std::function<void(Query&)>& f) {
  visit_expr(e, [&](const Expr& node) {
    if (node.query) for_each_query(const_cast<Query&>(*node.query), f);
    return true;
  });
}

void for_each_query_in_factor(TableFactor& t, const std::function<void(Query&)>& f);

void for_each_query_in_twj(TableWithJoins& t, const std::function<void(Query&)>& f) {
  for_each_query_in_factor(t.relation, f);
  for (Join& j : t.joins) {
    for_each_query_in_factor(j.relation, f);
    if (j.on) for_each_query_in_expr(*j.on, f);
  }
}

// Covers derived tables, parenthesised joins and the arguments of table functions, each of which
// can hold further queries.
void for_each_query_in_factor(TableFactor& t, const std::function<void(Query&)>& f) {
  if (t.subquery) for_each_query(*t.subquery, f);
  if (t.nested) for_each_query_in_twj(*t.nested, f);
  for (Expr& a : t.args) for_each_query_in_expr(a, f);
}

// A parenthesised query is a Query of its own and goes back through for_each_query, so `f` sees
// it. The two sides of a set operation are bare bodies, so `f` is not called for them and
// callbacks must walk such sides themselves.
void for_each_query_in_set(SetExpr& s, const std::function<void(Query&)>& f) {
  switch (s.kind) {
    case SetExpr::Kind::select: {
      Select& sel = *s.select;
      for (SelectItem& item : sel.projection) for_each_query_in_expr(item.expr, f);
      for (TableWithJoins& t : sel.from) for_each_query_in_twj(t, f);
      if (sel.where) for_each_query_in_expr(*sel.where, f);
      for (Expr& g : sel.group_by) for_each_query_in_expr(g, f);
      if (sel.having) for_each_query_in_expr(*sel.having, f);
      break;
    }
    case SetExpr::Kind::values:
      for (auto& row : s.values) for (Expr& e : row) for_each_query_in_expr(e, f);
      break;
    case SetExpr::Kind::query:
      for_each_query(*s.query, f);
      break;
    case SetExpr::Kind::set_operation:
      for_each_query_in_set(*s.left, f);
      for_each_query_in_set(*s.right, f);
      break;
  }
}

// Calls `f` before descending, so a change that `f` makes to `q` is already in place when its
// nested queries are visited.
void for_each_query(Query& q, const std::function<void(Query&)>& f) {
  f(q);
  if (q.with) {
    for (Cte& c : q.with->ctes) for_each_query(*c.query, f);
  }
  for_each_query_in_set(q.body, f);
  for (OrderByItem& o : q.order_by) for_each_query_in_expr(o.expr, f);
}

// Every ORDER BY list of the tree, for the NULLS default of the dialect.
void set_default_null_order(std::vector<OrderByItem>& items) {
  // An item without an explicit NULLS clause gets nulls last when ascending and nulls first when
  // descending: `ORDER BY x` becomes false, `ORDER BY x DESC` true. SQLite's own default is the
  // reverse, since it sorts NULL below every other value. Items that already say NULLS FIRST or
  // LAST are left alone, so a second pass changes nothing.
  for (OrderByItem& item : items) {
    if (!item.nulls_first) item.nulls_first = item.asc.has_value() && !*item.asc;
  }
}

// Reaches the ORDER BY of each query, and those inside function calls, OVER clauses and named
// windows of its selects. Views are not part of this tree, so table_hook runs the same pass on
// each view body it inlines.
void normalize_null_ordering(Query& root) {
  auto fix_expr = [](Expr& e) {
    rewrite_expr(e, [](Expr& node) {
      // Only expressions with additional clauses carry `extra`; the pointer is null for the rest
      // and must be tested before use.
      if (!node.extra) return;
      set_default_null_order(node.extra->order_by);
      if (node.extra->over) set_default_null_order(node.extra->over->order_by);
    });
  };
  for_each_query(root, [&](Query& q) {
    set_default_null_order(q.order_by);
    // Walks the sides of a set operation but not a parenthesised query, which for_each_query
    // visits separately.
    std::function<void(SetExpr&)> per_set = [&](SetExpr& s) {
      if (s.kind == SetExpr::Kind::select) {
        Select& sel = *s.select;
        for (SelectItem& item : sel.projection) fix_expr(item.expr);
        if (sel.having) fix_expr(*sel.having);
        for (NamedWindow& w : sel.windows) set_default_null_order(w.spec.order_by);
      } else if (s.kind == SetExpr::Kind::set_operation) {
        per_set(*s.left);
        per_set(*s.right);
      }
    };
    per_set(q.body);
  });
}

// Holds the state of a single translation: the tables used, the open scopes and the first error
// all accumulate while it runs. Use a new object for each query, as translate_query_in_place does,
// because run() moves its results out of the members.
class Translator {
 public:
  explicit Translator(const CatalogState& catalog) : catalog_(catalog) {
    // The hooks capture `this`, so a copied or moved Translator would still call into the old
    // object. It has to stay where it was constructed.
    hooks_.expr = [this](const Expr& e, const Renderer& r) { return expr_hook(e, r); };
    hooks_.table_factor = [this](const TableFactor& f, const Renderer& r) { return table_hook(f, r); };
    hooks_.query = [this](const Query& q, const Renderer& r) { return query_hook(q, r); };
  }

  // Translates `q`, first making the dialect's defaults explicit in it.
  Result<Translation> run(Query& q) {
    // The order matters from here on. Inference reports unresolved tables before any text is
    // produced, and both the column names and the collected filters must be taken from the tree
    // before rendering replaces functions and tables with their SQLite forms.
    normalize_null_ordering(q);
    CORVANE_ASSIGN_OR_RETURN(std::vector<ColumnInfo> columns, infer_query(q, {}));
    name_top_level_columns(q);
    Renderer renderer(&hooks_);
    Translation out;
    collect_expression_filters(q);
    out.sql = renderer.query(q);
    // Text rendered after an error contains filler words such as "unresolved", so it must not
    // leave this function.
    if (error_) return fail(*error_);
    // Each provider has one module, shared by all its scans in the statement. A condition taken
    // from one scan would wrongly drop rows from another, so filters are passed on only when the
    // provider is used exactly once. In `SELECT * FROM t WHERE a = 1 UNION ALL SELECT * FROM t`
    // the count is 2 and the provider gets no filter.
    for (UsedTable& t : used_) {
      auto it = expression_filters_.find(t.provider.get());
      if (it != expression_filters_.end() && table_uses_[t.provider.get()] == 1) t.expression_filters = std::move(it->second);
    }
    // Has to come before used_ is moved out on the next line, because the check looks at the
    // tables rendering recorded.
    out.counts_all_rows = counts_all_rows(q);
    out.tables = std::move(used_);
    // One flag for each inferred output column, matched to the result by position and not by name.
    for (const ColumnInfo& c : columns) out.boolean_columns.push_back(c.is_bool);
    return out;
  }

 private:
  // A reference, and Resolved::view points into it as well, so the catalog state must outlive the
  // translation.
  const CatalogState& catalog_;
  RenderHooks hooks_;
  std::optional<Error> error_;
  std::vector<UsedTable> used_;
  // The module name given to each provider, keyed by its address. Reading the same provider twice,
  // as in a self-join, finds the entry again and yields one module under two aliases.
  std::map<const TableProvider*, std::string> modules_;
  // The WITH names of each query now being rendered, outermost first. table_hook leaves such names
  // as they are, since they refer to text in the same statement and not to the catalog.
  std::vector<std::set<std::string>> cte_scopes_;
  // How many views are open at the moment. Inference and rendering both raise and lower it, so
  // each must bring it back even when the view's body fails.
  int view_depth_ = 0;
  std::vector<std::shared_ptr<TableProvider>> generated_;  // information_schema tables

  // See Translation::counts_all_rows. Call after rendering `q`.
  bool counts_all_rows(const Query& q) {
    // Accepts only a plain `SELECT count(*) FROM t`, possibly with count(*) repeated. Clauses that
    // could change the rows counted or drop the single result row rule it out: LIMIT 0, for
    // instance, would return no row at all.
    if (q.with || !q.order_by.empty() || q.limit || q.offset) return false;
    if (q.body.kind != SetExpr::Kind::select || !q.body.select) return false;
    const Select& s = *q.body.select;
    if (s.distinct || s.where || !s.group_by.empty() || s.having || !s.windows.empty() || s.qualify) return false;
    if (s.from.size() != 1 || !s.from[0].joins.empty() || s.projection.empty()) return false;
    const TableFactor& f = s.from[0].relation;
    if (f.kind != TableFactor::Kind::table || used_.size() != 1) return false;
    // Resolving again tells a table from a view. A view also leaves one entry in used_ when it
    // reads one table, but its resolved provider is null, so the result is false. An
    // information_schema table gets a fresh provider at each lookup, so it fails the comparison
    // too.
    auto resolved = resolve(f.name);
    if (!resolved || !resolved->provider || resolved->provider != used_[0].provider) return false;
    for (const SelectItem& item : s.projection) {
      // The argument must be an unqualified `*`: count(x) skips NULLs, and DISTINCT, FILTER or
      // OVER would give something other than the table's row count.
      const Expr& e = item.expr;
      if (e.kind != ExprKind::function || lower_name(e) != "count" || e.distinct || !e.extras().order_by.empty() ||
          e.extras().filter || e.extras().over || e.args.size() != 1 || e.args[0].kind != ExprKind::wildcard || !e.args[0].parts.empty())
        return false;
    }
    return true;
  }

  // Keeps the first error only. Rendering continues after a failure, and later errors may merely
  // follow from the filler text's cause.
  void set_error(Error e) {
    if (!error_) error_ = std::move(e);
  }

  // ------------------------------------------------------------ expression filters

  std::map<const TableProvider*, int> table_uses_;
  // Conditions found for each provider that asked for them. They are copies: the WHERE clause
  // stays in the rendered SQL, so SQLite still checks every row itself.
  std::map<const TableProvider*, std::vector<Expr>> expression_filters_;

  // Null for a CTE, a view, a derived table or a name that does not resolve. The lookup error is
  // dropped here because inference and rendering resolve the same names and report it.
  const TableProvider* provider_of(const TableFactor& f) {
    if (f.kind != TableFactor::Kind::table || f.name.parts.empty()) return nullptr;
    if (f.name.parts.size() == 1 && is_cte_anywhere(normalize_ident(f.name.parts[0]))) return nullptr;
    auto r = resolve(f.name);
    return r && r->provider ? r->provider.get() : nullptr;
  }

  bool is_cte_anywhere(const std::string& name) const { return cte_names_.count(name) > 0; }
  // Every WITH name in the statement, whatever its scope. It is filled completely before
  // provider_of is first asked, unlike cte_scopes_, which follows the rendering.
  std::set<std::string> cte_names_;

  // Counts one use of the provider behind `f`, or of each provider that a view behind it reads.
  // Derived tables are not entered, as for_each_query reaches their queries on its own.
  void count_factor(const TableFactor& f) {
    if (const TableProvider* p = provider_of(f)) ++table_uses_[p];
    if (f.kind == TableFactor::Kind::table && !f.name.parts.empty() &&
        !(f.name.parts.size() == 1 && is_cte_anywhere(normalize_ident(f.name.parts[0])))) {
      // A view's tables count as uses too: its scans share the module.
      auto r = resolve(f.name);
      // A view that does not parse fails its translation elsewhere.
      const Result<const Query*> view = r && r->view ? r->view->query() : Result<const Query*>(nullptr);
      // The depth limit ends the recursion for views that refer to each other. The view is copied
      // because for_each_query takes a mutable query while the parsed view is shared and must not
      // change.
      if (view && *view && view_count_depth_ < 16) {
        ++view_count_depth_;
        Query copy = **view;
        for_each_query(copy, [&](Query& q) { count_set(q.body); });
        --view_count_depth_;
      }
    }
    if (f.nested) {
      count_factor(f.nested->relation);
      for (const Join& j : f.nested->joins) count_factor(j.relation);
    }
  }
  int view_count_depth_ = 0;

  void count_set(const SetExpr& s) {
    if (s.kind == SetExpr::Kind::select) {
      for (const TableWithJoins& t : s.select->from) {
        count_factor(t.relation);
        for (const Join& j : t.joins) count_factor(j.relation);
      }
    } else if (s.kind == SetExpr::Kind::set_operation) {
      count_set(*s.left);
      count_set(*s.right);
    }
  }

  // The WHERE conjuncts of `sel` that read only its single table.
  void collect_select(const Select& sel) {
    // Uses are counted before the early returns below, so that joins and selects without a WHERE
    // also count against sharing a filter.
    for (const TableWithJoins& t : sel.from) {
      count_factor(t.relation);
      for (const Join& j : t.joins) count_factor(j.relation);
    }
    if (sel.from.size() != 1 || !sel.from[0].joins.empty() || !sel.where) return;
    const TableFactor& f = sel.from[0].relation;
    const TableProvider* p = provider_of(f);
    if (!p || !p->wants_expression_filters()) return;
    // An alias hides the table's own name: in `FROM orders AS o` only `o.id` belongs to the table,
    // and `orders.id` would have to mean an outer query's table.
    std::set<std::string> qualifiers = {normalize_ident(f.name.parts.back())};
    if (f.alias) qualifiers = {normalize_ident(f.alias->name)};
    std::vector<const Expr*> conjuncts;
    // Breaks the condition at its top-level ANDs, looking through parentheses that hold an AND. `a
    // = 1 AND (b = 2 AND c = 3)` gives three conjuncts, while `a = 1 OR b = 2` stays whole, since
    // neither half of an OR must hold by itself.
    std::function<void(const Expr&)> split = [&](const Expr& e) {
      if (e.kind == ExprKind::binary && e.op == "AND" && e.args.size() == 2) {
        split(e.args[0]);
        split(e.args[1]);
      } else if (e.kind == ExprKind::nested && e.args.size() == 1 && e.args[0].kind == ExprKind::binary &&
                 e.args[0].op == "AND") {
        split(e.args[0]);
      } else {
        conjuncts.push_back(&e);
      }
    };
    split(*sel.where);
    for (const Expr* c : conjuncts) {
      bool own = true;
      // A conjunct with a subquery, or with a column qualified by some other name, depends on more
      // than this table's row, so the provider could not evaluate it.
      visit_expr(*c, [&](const Expr& node) {
        if (node.query) own = false;
        if (node.kind == ExprKind::column && node.parts.size() >= 2 &&
            !qualifiers.count(normalize_ident(node.parts[node.parts.size() - 2]))) {
          own = false;
        }
        return own;
      });
      if (own) expression_filters_[p].push_back(*c);
    }
  }

  void collect_set(const SetExpr& s) {
    if (s.kind == SetExpr::Kind::select) collect_select(*s.select);
    if (s.kind == SetExpr::Kind::set_operation) {
      collect_set(*s.left);
      collect_set(*s.right);
    }
  }

  // Takes two passes because provider_of consults cte_names_. With a single pass, a query visited
  // early could mistake a CTE declared further down the tree for a catalog table of the same name.
  void collect_expression_filters(Query& root) {
    for_each_query(root, [&](Query& q) {
      if (q.with) {
        for (const Cte& c : q.with->ctes) cte_names_.insert(normalize_ident(c.alias.name));
      }
    });
    for_each_query(root, [&](Query& q) { collect_set(q.body); });
  }

  // ------------------------------------------------------------ name resolution

  struct Resolved {
    TableProviderPtr provider;
    const CatalogView* view = nullptr;
    std::string schema, name;
  };

  bool is_cte(const std::string& name) const {
    for (auto it = cte_scopes_.rbegin(); it != cte_scopes_.rend(); ++it) {
      if (it->count(name)) return true;
    }
    return false;
  }

  // Bare names go to the default schema, two parts are schema and table, and three must start with
  // this catalog's name. information_schema is checked before the registered tables, and tables
  // before views. CTE names are not considered here, so callers test for them first.
  Result<Resolved> resolve(const ObjectName& n) {
    std::vector<std::string> parts;
    for (const Ident& id : n.parts) parts.push_back(normalize_ident(id));
    Resolved r;
    if (parts.size() == 1) {
      r.schema = std::string(kDefaultSchema);
      r.name = parts[0];
    } else if (parts.size() == 2 || parts.size() == 3) {
      if (parts.size() == 3 && parts[0] != catalog_.catalog_name) {
        return fail(fmt::format("table '{}' not found", fmt::join(parts, ".")));
      }
      r.schema = parts[parts.size() - 2];
      r.name = parts.back();
    } else {
      return fail(fmt::format("table '{}' not found", fmt::join(parts, ".")));
    }
    if (r.schema == kInformationSchema) {
      CORVANE_ASSIGN_OR_RETURN(r.provider, information_schema_table(r.name));
      return r;
    }
    const auto key = std::make_pair(r.schema, r.name);
    if (auto it = catalog_.tables.find(key); it != catalog_.tables.end()) {
      r.provider = it->second;
      return r;
    }
    if (auto it = catalog_.views.find(key); it != catalog_.views.end()) {
      r.view = &it->second;
      return r;
    }
    return fail(fmt::format("table '{}.{}.{}' not found", catalog_.catalog_name, r.schema, r.name));
  }

  // Numbers modules by their position in used_, so the first table is cvt_0 and the second cvt_1.
  // `display` is the readable schema.table name and is kept from the first use only.
  std::string module_for(const TableProviderPtr& provider, const std::string& display) {
    auto it = modules_.find(provider.get());
    if (it != modules_.end()) return it->second;
    std::string module = fmt::format("cvt_{}", used_.size());
    modules_[provider.get()] = module;
    used_.push_back({module, display, provider});
    return module;
  }

  Result<TableProviderPtr> information_schema_table(const std::string& name) {
    using namespace arrow;
    if (name == "tables") {
      StringBuilder cat, sch, tab, typ;
      auto add = [&](const std::string& s, const std::string& t, const char* type) {
        cat.append(catalog_.catalog_name);
        sch.append(s);
        tab.append(t);
        typ.append(type);
      };
      // Builds the listing from the catalog state of this translation, then adds the two
      // information_schema tables themselves, which have no catalog entry.
      for (const auto& [key, _] : catalog_.tables) add(key.first, key.second, "BASE TABLE");
      for (const auto& [key, _] : catalog_.views) add(key.first, key.second, "VIEW");
      add(std::string(kInformationSchema), "tables", "VIEW");
      add(std::string(kInformationSchema), "columns", "VIEW");
      auto schema = make_schema({field("table_catalog", utf8(), false), field("table_schema", utf8(), false),
                                 field("table_name", utf8(), false), field("table_type", utf8(), false)});
      std::vector<Array> cols;
      // The builders must be listed in the order of the schema's fields, since arrays and fields
      // are paired by position.
      for (StringBuilder* b : {&cat, &sch, &tab, &typ}) {
        CORVANE_ASSIGN_OR_RETURN(Array a, b->finish());
        cols.push_back(std::move(a));
      }
      CORVANE_ASSIGN_OR_RETURN(RecordBatch batch, RecordBatch::make(schema, std::move(cols)));
      auto table = std::make_shared<MemoryTable>(schema, std::vector<RecordBatch>{batch});
      // Keeps the table alive as long as the translator. The maps use a provider's address as the
      // key, and a freed table's address could be given to another one, which would then be taken
      // for the first.
      generated_.push_back(table);
      return TableProviderPtr(table);
    }
    if (name == "columns") {
      StringBuilder cat, sch, tab, col, nullable, type;
      Int64Builder pos;
      // Only registered tables are described. A view has no stored schema, and its columns would
      // have to be inferred from its query.
      for (const auto& [key, provider] : catalog_.tables) {
        std::int64_t i = 0;
        for (const Field& f : provider->schema()->fields) {
          cat.append(catalog_.catalog_name);
          sch.append(key.first);
          tab.append(key.second);
          col.append(f.name);
          pos.append(i++);
          nullable.append(f.nullable ? "YES" : "NO");
          type.append(f.type.to_string());
        }
      }
      auto schema = make_schema({field("table_catalog", utf8(), false), field("table_schema", utf8(), false),
                                 field("table_name", utf8(), false), field("column_name", utf8(), false),
                                 field("ordinal_position", int64(), false), field("is_nullable", utf8(), false),
                                 field("data_type", utf8(), false)});
      std::vector<Array> cols;
      for (ArrayBuilder* b : std::initializer_list<ArrayBuilder*>{&cat, &sch, &tab, &col, &pos, &nullable, &type}) {
        CORVANE_ASSIGN_OR_RETURN(Array a, b->finish());
        cols.push_back(std::move(a));
      }
      CORVANE_ASSIGN_OR_RETURN(RecordBatch batch, RecordBatch::make(schema, std::move(cols)));
      auto table = std::make_shared<MemoryTable>(schema, std::vector<RecordBatch>{batch});
      generated_.push_back(table);
      return TableProviderPtr(table);
    }
    return fail(fmt::format("table '{}.{}.{}' not found", catalog_.catalog_name, kInformationSchema, name));
  }

  // ------------------------------------------------------------ type inference

  Result<std::vector<ColumnInfo>> infer_query(const Query& q, std::map<std::string, std::vector<ColumnInfo>> ctes) {
    // `ctes` is a private copy, so names added here are seen by later CTEs and the body of this
    // query but do not leak to the caller.
    if (q.with) {
      for (const Cte& c : q.with->ctes) {
        // A recursive CTE reads itself: give it its declared columns first.
        std::vector<ColumnInfo> declared;
        for (const Ident& id : c.alias.columns) declared.push_back({normalize_ident(id), false});
        // Without this entry a recursive CTE's reference to itself would be looked up in the
        // catalog and fail. Its columns count as not boolean until the inferred ones replace them
        // below.
        ctes[normalize_ident(c.alias.name)] = declared;
        auto cols = infer_query(*c.query, ctes);
        if (!cols) return cols;
        if (!c.alias.columns.empty()) {
          // A column list renames by position. If it is shorter than the query's output, the
          // remaining columns keep their inferred names.
          for (std::size_t i = 0; i < cols->size() && i < c.alias.columns.size(); ++i) {
            (*cols)[i].name = normalize_ident(c.alias.columns[i]);
          }
        }
        ctes[normalize_ident(c.alias.name)] = std::move(*cols);
      }
    }
    return infer_set(q.body, ctes);
  }

  Result<std::vector<ColumnInfo>> infer_set(const SetExpr& s, const std::map<std::string, std::vector<ColumnInfo>>& ctes) {
    switch (s.kind) {
      case SetExpr::Kind::select:
        return infer_select(*s.select, ctes);
      case SetExpr::Kind::values: {
        std::vector<ColumnInfo> out;
        // VALUES columns are called column1, column2 and so on, and the first row alone decides
        // which are boolean.
        if (!s.values.empty()) {
          for (std::size_t i = 0; i < s.values[0].size(); ++i) {
            out.push_back({fmt::format("column{}", i + 1), expr_is_bool(s.values[0][i], {})});
          }
        }
        return out;
      }
      case SetExpr::Kind::query:
        return infer_query(*s.query, ctes);
      case SetExpr::Kind::set_operation:
        // The left side gives the result its names and boolean flags, as SQL takes output names
        // from the first select.
        return infer_set(*s.left, ctes);
    }
    return std::vector<ColumnInfo>{};
  }

  // Adds the columns of `f` to `scope`.
  Status factor_columns(const TableFactor& f, const std::map<std::string, std::vector<ColumnInfo>>& ctes,
                        std::vector<ScopeItem>& scope) {
    std::vector<ColumnInfo> cols;
    std::string qualifier;
    switch (f.kind) {
      case TableFactor::Kind::table: {
        qualifier = normalize_ident(f.name.parts.back());
        // Only a bare name can mean a CTE, and it then hides a catalog table of the same name;
        // `public.t` goes straight to the catalog.
        if (f.name.parts.size() == 1 && ctes.count(qualifier)) {
          cols = ctes.at(qualifier);
          break;
        }
        CORVANE_ASSIGN_OR_RETURN(Resolved r, resolve(f.name));
        if (r.provider) {
          cols.reserve(r.provider->schema()->fields.size());
          for (const arrow::Field& field : r.provider->schema()->fields) {
            cols.push_back({field.name, field.type.id == arrow::TypeId::boolean});
          }
        } else {
          if (view_depth_ >= kMaxViewDepth) return fail("views nest too deeply");
          CORVANE_ASSIGN_OR_RETURN(const Query* view, r.view->query());
          ++view_depth_;
          // The view's query starts with no CTEs, because a view must not pick up names from the
          // statement that reads it. The depth is lowered before the error check so that a failure
          // leaves the counter balanced; expr_is_bool carries on after such failures.
          auto inner = infer_query(*view, {});
          --view_depth_;
          if (!inner) return std::unexpected(inner.error());
          cols = std::move(*inner);
        }
        break;
      }
      case TableFactor::Kind::derived: {
        CORVANE_ASSIGN_OR_RETURN(cols, infer_query(*f.subquery, ctes));
        break;
      }
      case TableFactor::Kind::nested_join: {
        std::vector<ScopeItem> inner;
        CORVANE_TRY(twj_columns(*f.nested, ctes, inner));
        // Without an alias the joined tables stay visible under their own names. With one, as in
        // `(a JOIN b ON ...) AS j`, the items just added are removed again and one item j takes
        // their place, holding a's columns followed by b's.
        for (ScopeItem& item : inner) scope.push_back(item);
        if (!f.alias) return {};
        for (ScopeItem& item : inner) cols.insert(cols.end(), item.columns.begin(), item.columns.end());
        scope.resize(scope.size() - inner.size());
        break;
      }
      case TableFactor::Kind::function:
        return fail(ErrorKind::unsupported, "table functions are not supported");
    }
    if (f.alias) {
      qualifier = normalize_ident(f.alias->name);
      for (std::size_t i = 0; i < cols.size() && i < f.alias->columns.size(); ++i) {
        cols[i].name = normalize_ident(f.alias->columns[i]);
      }
    }
    scope.push_back({std::move(qualifier), std::move(cols)});
    return {};
  }

  Status twj_columns(const TableWithJoins& t, const std::map<std::string, std::vector<ColumnInfo>>& ctes,
                     std::vector<ScopeItem>& scope) {
    CORVANE_TRY(factor_columns(t.relation, ctes, scope));
    for (const Join& j : t.joins) {
      if (j.kind == Join::Kind::left_semi || j.kind == Join::Kind::left_anti) {
        return fail(ErrorKind::unsupported, "LEFT SEMI and LEFT ANTI joins are not supported");
      }
      CORVANE_TRY(factor_columns(j.relation, ctes, scope));
    }
    return {};
  }

  // Produces one entry per output column in select order. Wildcards are expanded from the scope in
  // FROM order, so that flags of the columns after them keep their positions.
  Result<std::vector<ColumnInfo>> infer_select(const Select& s, const std::map<std::string, std::vector<ColumnInfo>>& ctes) {
    std::vector<ScopeItem> scope;
    for (const TableWithJoins& t : s.from) CORVANE_TRY(twj_columns(t, ctes, scope));
    std::vector<ColumnInfo> out;
    for (const SelectItem& item : s.projection) {
      if (item.expr.kind == ExprKind::wildcard) {
        const std::string q = item.expr.parts.empty() ? "" : normalize_ident(item.expr.parts.back());
        for (const ScopeItem& si : scope) {
          if (q.empty() || si.qualifier == q) out.insert(out.end(), si.columns.begin(), si.columns.end());
        }
        continue;
      }
      ColumnInfo c;
      c.is_bool = expr_is_bool(item.expr, scope);
      // Without an alias, a column gives its last name part and anything else its rendered text,
      // the same choices name_top_level_columns makes.
      if (item.alias) c.name = normalize_ident(*item.alias);
      else if (item.expr.kind == ExprKind::column) c.name = normalize_ident(item.expr.parts.back());
      else c.name = render_expr(item.expr);
      out.push_back(std::move(c));
    }
    return out;
  }

  // Judges by the form of the expression, without evaluating it. Anything not recognised counts as
  // not boolean, so its values come back as SQLite delivers them.
  bool expr_is_bool(const Expr& e, const std::vector<ScopeItem>& scope) {
    switch (e.kind) {
      case ExprKind::column: {
        const std::string name = normalize_ident(e.parts.back());
        const std::string q = e.parts.size() >= 2 ? normalize_ident(e.parts[e.parts.size() - 2]) : "";
        for (const ScopeItem& si : scope) {
          // The first column that matches in FROM order decides; a qualifier limits the search to
          // relations of that name.
          if (!q.empty() && si.qualifier != q) continue;
          for (const ColumnInfo& c : si.columns) {
            if (c.name == name) return c.is_bool;
          }
        }
        return false;
      }
      case ExprKind::literal:
        return e.literal_kind == LiteralKind::boolean;
      case ExprKind::binary:
        // Lists the operators that yield values. Other binary operators, such as comparisons, AND
        // and OR, count as boolean: `a + b` does not, `a < b` does.
        return !(e.op == "+" || e.op == "-" || e.op == "*" || e.op == "/" || e.op == "%" || e.op == "||" ||
                 e.op == "->" || e.op == "->>");
      case ExprKind::unary:
        return e.op == "NOT";
      case ExprKind::is_check:
      case ExprKind::between:
      case ExprKind::in_list:
      case ExprKind::in_subquery:
      case ExprKind::like:
      case ExprKind::exists:
        return true;
      case ExprKind::nested:
        return expr_is_bool(e.args[0], scope);
      case ExprKind::cast:
        return is_bool_type_name(e.data_type.name);
      case ExprKind::case_when:
        // One boolean branch is enough, so `CASE WHEN x THEN true ELSE NULL END` is boolean
        // although its ELSE is not.
        for (const Expr& r : e.extras().case_results) {
          if (expr_is_bool(r, scope)) return true;
        }
        return e.extras().case_else && expr_is_bool(*e.extras().case_else, scope);
      case ExprKind::function: {
        const std::string name = ascii_lower(e.name.parts.back().value);
        static const std::set<std::string> kBoolFunctions = {
            "regexp_like", "contains_tokens", "json_exists", "json_get_bool", "json_array_contains",
            "starts_with", "ends_with", "bool_and", "bool_or", "isnan", "st_intersects", "st_contains",
            "st_within", "st_touches", "st_crosses", "st_overlaps", "st_covers", "st_coveredby"};
        if (kBoolFunctions.count(name)) return true;
        // These return one of their argument's values, so they are boolean when the first argument
        // is: max(flag) is, max(price) is not.
        static const std::set<std::string> kFirstArg = {"min", "max", "coalesce", "nullif", "first_value",
                                                        "last_value", "lag", "lead", "nth_value", "ifnull"};
        return kFirstArg.count(name) && !e.args.empty() && expr_is_bool(e.args[0], scope);
      }
      case ExprKind::subquery: {
        // A failure here only means not boolean and is not reported from this point; rendering
        // visits the subquery too and records what cannot be resolved.
        auto cols = infer_query(*e.query, {});
        return cols && !cols->empty() && cols->front().is_bool;
      }
      default:
        return false;
    }
  }

  // Names every unnamed top-level output column after our rendering of its
  // expression, so that result names do not depend on the SQLite rewrite.
  void name_top_level_columns(Query& q) {
    // Goes down to the leftmost select, which names the result of a set operation. A body that is
    // VALUES or a parenthesised query is left as it is.
    SetExpr* s = &q.body;
    while (s->kind == SetExpr::Kind::set_operation) s = s->left.get();
    if (s->kind != SetExpr::Kind::select) return;
    for (SelectItem& item : s->select->projection) {
      if (item.expr.kind == ExprKind::wildcard) continue;
      if (item.alias) {
        // The name is normalized first and then marked as quoted, so that a later normalize_ident
        // keeps it unchanged.
        item.alias = Ident{normalize_ident(*item.alias), '"'};
      } else if (item.expr.kind == ExprKind::column) {
        item.alias = Ident{normalize_ident(item.expr.parts.back()), '"'};
      } else {
        // render_expr runs without the hooks. A column `bool_and(x)` is therefore named after
        // bool_and and not after the min() that replaces it.
        item.alias = Ident{render_expr(item.expr), '"'};
      }
    }
  }

  // ------------------------------------------------------------ rendering hooks

  std::optional<std::string> query_hook(const Query& q, const Renderer& r) {
    // The names are pushed before anything is rendered, so the CTE bodies themselves, including a
    // recursive one, see them. A query without WITH pushes an empty set to keep push and pop
    // paired.
    std::set<std::string> names;
    if (q.with) {
      for (const Cte& c : q.with->ctes) names.insert(normalize_ident(c.alias.name));
    }
    cte_scopes_.push_back(std::move(names));
    std::string text = r.query_default(q);
    if (q.offset && !q.limit) {
      // SQLite needs a LIMIT before OFFSET.
      Query copy = q;
      // In SQLite a negative LIMIT means no limit, so `OFFSET 5` becomes `LIMIT -1 OFFSET 5`. The
      // change goes into a copy because the hook receives a const query.
      copy.limit = make_number_literal("-1");
      text = r.query_default(copy);
    }
    cte_scopes_.pop_back();
    return text;
  }

  std::optional<std::string> table_hook(const TableFactor& f, const Renderer& r) {
    if (f.kind == TableFactor::Kind::function) {
      set_error(Error(ErrorKind::unsupported, "table functions are not supported"));
      return std::string("unsupported");
    }
    if (f.kind != TableFactor::Kind::table) return std::nullopt;
    if (f.name.parts.size() == 1 && is_cte(normalize_ident(f.name.parts[0]))) return std::nullopt;
    auto resolved = resolve(f.name);
    if (!resolved) {
      set_error(std::move(resolved.error()));
      return std::string("unresolved");
    }
    // The module name replaces the table name in the text, so the original name is added as an
    // alias when the query gives none. `FROM orders` becomes "cvt_0" AS "orders", and `orders.id`
    // still resolves.
    std::string alias = f.alias ? r.table_alias(*f.alias) : render_ident(Ident{resolved->name, '"'});
    if (resolved->provider) {
      const std::string module = module_for(resolved->provider, resolved->schema + "." + resolved->name);
      return fmt::format("\"{}\" AS {}", module, alias);
    }
    if (view_depth_ >= kMaxViewDepth) {
      set_error(Error("views nest too deeply"));
      return std::string("unresolved");
    }
    const Result<const Query*> parsed = resolved->view->query();
    if (!parsed) {
      set_error(parsed.error());
      return std::string("unresolved");
    }
    ++view_depth_;
    // The parsed view is shared, so the null ordering is written into a copy.
    Query view = **parsed;
    normalize_null_ordering(view);
    // The statement's CTE names are set aside while the view is rendered; otherwise a CTE called
    // orders would capture a view's reference to the real orders table. They are put back
    // afterwards for the rest of the statement.
    auto saved = std::move(cte_scopes_);
    cte_scopes_.clear();
    std::string inner = r.query(view);
    cte_scopes_ = std::move(saved);
    --view_depth_;
    return fmt::format("({}) AS {}", inner, alias);
  }

  // Empty for a name with several parts, which makes function_hook leave such calls to the default
  // rendering.
  static std::string lower_name(const Expr& e) {
    return e.name.parts.size() == 1 ? ascii_lower(e.name.parts[0].value) : std::string();
  }

  std::string args_text(const Expr& e, const Renderer& r, std::size_t from = 0) {
    std::string out;
    for (std::size_t i = from; i < e.args.size(); ++i) {
      if (i > from) out += ", ";
      out += r.expr(e.args[i]);
    }
    return out;
  }

  // FILTER has to come before OVER in SQLite's grammar. Each rewrite appends this text itself, or
  // the two clauses would be lost.
  std::string suffix_text(const Expr& e, const Renderer& r) {
    std::string out;
    if (e.extras().filter) out += " FILTER (WHERE " + r.expr(*e.extras().filter) + ")";
    if (e.extras().over) out += " OVER " + r.window_spec(*e.extras().over);
    return out;
  }

  // Packs the direction into bit 0 and nulls-first into bit 1: plain ascending is 0, DESC is 3,
  // `DESC NULLS LAST` is 1 and `ASC NULLS FIRST` is 2.
  static int order_flags(const OrderByItem& item) {
    const bool desc = item.asc.has_value() && !*item.asc;
    const bool nulls_first = item.nulls_first.value_or(desc);
    return (desc ? 1 : 0) | (nulls_first ? 2 : 0);
  }

  std::optional<std::string> function_hook(const Expr& e, const Renderer& r) {
    const std::string name = lower_name(e);
    if (name.empty()) return std::nullopt;
    const std::string_view word = name;  // compares by length first
    static const std::set<std::string> kGeometryFunctions = {
        "st_intersects", "st_contains", "st_within", "st_touches", "st_crosses",  "st_overlaps",
        "st_covers",     "st_coveredby", "st_distance", "st_area",  "st_length"};
    // Refuses a geometry function outside the list with a clear message, before SQLite meets an
    // unknown name. Listed ones are rendered under their own name.
    if (name.starts_with("st_") && !kGeometryFunctions.count(name)) {
      set_error(Error(ErrorKind::unsupported, fmt::format("geometry function {} is not supported", name)));
      return std::string("unsupported");
    }
    auto json_doc = [&](std::size_t i) { return "cv_json(" + r.expr(e.args[i]) + ")"; };
    auto need_args = [&](std::size_t n) {
      if (e.args.size() != n) {
        set_error(Error(ErrorKind::invalid_request, fmt::format("{} expects {} arguments", name, n)));
        return false;
      }
      return true;
    };
    if (word == "array_agg") {
      if (e.args.size() != 1) {
        set_error(Error(ErrorKind::invalid_request, "array_agg expects 1 argument"));
        return std::string("unsupported");
      }
      if (e.extras().order_by.empty()) {
        return fmt::format("cv_array_agg({}{}){}", e.distinct ? "DISTINCT " : "", r.expr(e.args[0]), suffix_text(e, r));
      }
      if (e.distinct) {
        set_error(Error(ErrorKind::unsupported, "array_agg with DISTINCT and ORDER BY is not supported"));
        return std::string("unsupported");
      }
      // Each sort key is passed as a pair of arguments, the expression and its flags: `array_agg(x
      // ORDER BY y DESC)` becomes cv_array_agg_ordered("x", "y", 3).
      std::string out = "cv_array_agg_ordered(" + r.expr(e.args[0]);
      for (const OrderByItem& item : e.extras().order_by) out += fmt::format(", {}, {}", r.expr(item.expr), order_flags(item));
      return out + ")" + suffix_text(e, r);
    }
    if (word == "approx_percentile_cont" || word == "percentile_cont") {
      std::string value, fraction;
      // Two call forms are accepted. With an ORDER BY, the ordered expression is the value and the
      // first argument the fraction; without one, the arguments are value and then fraction.
      if (!e.extras().order_by.empty() && e.args.size() >= 1) {
        value = r.expr(e.extras().order_by[0].expr);
        fraction = r.expr(e.args[0]);
      } else if (e.args.size() >= 2) {
        value = r.expr(e.args[0]);
        fraction = r.expr(e.args[1]);
      } else {
        set_error(Error(ErrorKind::invalid_request, name + " expects a value and a percentile"));
        return std::string("unsupported");
      }
      return fmt::format("cv_percentile_cont({}, {}){}", value, fraction, suffix_text(e, r));
    }
    if (word == "approx_median" || word == "median") {
      if (!need_args(1)) return std::string("unsupported");
      return fmt::format("cv_percentile_cont({}, 0.5){}", r.expr(e.args[0]), suffix_text(e, r));
    }
    // The functions that can handle an inner ORDER BY have returned by now. For the others the
    // rewrites below would drop the clause silently, so it is refused, string_agg included.
    if (!e.extras().order_by.empty()) {
      set_error(Error(ErrorKind::unsupported, fmt::format("ORDER BY inside {} is not supported", name)));
      return std::string("unsupported");
    }
    if (word == "string_agg") return fmt::format("group_concat({}{}){}", e.distinct ? "DISTINCT " : "", args_text(e, r), suffix_text(e, r));
    // Booleans are 0 and 1, so the minimum is true only if no value is false, and the maximum is
    // true if at least one is. For 1, 1, 0 bool_and gives 0 and bool_or gives 1; NULLs are skipped
    // by both.
    if (word == "bool_and") return fmt::format("min({}){}", args_text(e, r), suffix_text(e, r));
    if (word == "bool_or") return fmt::format("max({}){}", args_text(e, r), suffix_text(e, r));
    if (word == "json_extract" || word == "json_get") {
      if (!need_args(2)) return std::string("unsupported");
      return fmt::format("({} -> {})", json_doc(0), r.expr(e.args[1]));
    }
    if (word == "json_get_string" || word == "json_get_int" || word == "json_get_float" || word == "json_get_bool" ||
        word == "json_extract_with_type") {
      if (!need_args(2)) return std::string("unsupported");
      return fmt::format("cv_{}({} -> {})", name, json_doc(0), r.expr(e.args[1]));
    }
    if (word == "json_exists") {
      if (!need_args(2)) return std::string("unsupported");
      // SQLite's -> gives SQL NULL when the path is missing, which is what this tests.
      return fmt::format("(({} -> {}) IS NOT NULL)", json_doc(0), r.expr(e.args[1]));
    }
    if (word == "json_array_length") {
      if (e.args.size() == 1) return fmt::format("cv_json_array_length({})", json_doc(0));
      if (!need_args(2)) return std::string("unsupported");
      return fmt::format("cv_json_array_length({} -> {})", json_doc(0), r.expr(e.args[1]));
    }
    if (word == "json_array_contains") {
      if (!need_args(3)) return std::string("unsupported");
      return fmt::format("cv_json_array_contains({} -> {}, {})", json_doc(0), r.expr(e.args[1]), r.expr(e.args[2]));
    }
    // Functions that need only another name; arguments, DISTINCT and the trailing clauses carry
    // over. A function not found here is rendered by default under its own name.
    static const std::map<std::string, std::string> kRenamed = {
        {"char_length", "length"}, {"character_length", "length"}, {"strpos", "instr"},
        {"btrim", "trim"}, {"now", "cv_now"}, {"current_timestamp", "cv_now"},
        {"make_array", "cv_make_array"}, {"array_element", "cv_array_element"},
        {"cardinality", "cv_array_length"}, {"array_length", "cv_array_length"},
        {"extract", "date_part"}, {"to_timestamp", "cv_to_timestamp"}, {"concat", "cv_concat"},
        {"concat_ws", "cv_concat_ws"}, {"random", "cv_random"}, {"mod", "cv_mod"}};
    if (auto it = kRenamed.find(name); it != kRenamed.end()) {
      return fmt::format("{}({}{}){}", it->second, e.distinct ? "DISTINCT " : "", args_text(e, r), suffix_text(e, r));
    }
    return std::nullopt;
  }

  // Maps type names to SQLite's few storage classes. Dates and times are handled as text, and a
  // cast to JSON leaves the value as it is. An unknown type is an error, because SQLite would
  // accept nearly any type name and apply a conversion of its own choice.
  std::string cast_text(const Expr& e, const Renderer& r) {
    const std::string inner = r.expr(e.args[0]);
    const std::string& t = e.data_type.name;
    if (e.data_type.array_dims > 0) {
      set_error(Error(ErrorKind::unsupported, "casts to array types are not supported"));
      return "unsupported";
    }
    static const std::set<std::string> kInts = {"BIGINT", "INT", "INTEGER", "SMALLINT", "TINYINT", "INT2", "INT4",
                                                "INT8", "INT64", "INT32", "UNSIGNED BIGINT", "UNSIGNED INT",
                                                "UBIGINT", "UINT64"};
    static const std::set<std::string> kReals = {"DOUBLE", "DOUBLE PRECISION", "FLOAT", "FLOAT4", "FLOAT8", "REAL",
                                                 "DECIMAL", "NUMERIC", "FLOAT64", "FLOAT32"};
    static const std::set<std::string> kTexts = {"VARCHAR", "TEXT", "STRING", "CHAR", "CHARACTER",
                                                 "CHARACTER VARYING", "UTF8", "DATE", "TIMESTAMP",
                                                 "TIMESTAMP WITH TIME ZONE", "TIMESTAMP WITHOUT TIME ZONE",
                                                 "TIMESTAMPTZ", "TIME"};
    if (kInts.count(t)) return "CAST(" + inner + " AS INTEGER)";
    if (kReals.count(t)) return "CAST(" + inner + " AS REAL)";
    if (kTexts.count(t)) return "cv_to_text(" + inner + ")";
    if (is_bool_type_name(t)) return "cv_to_bool(" + inner + ")";
    if (t == "BYTEA" || t == "BLOB" || t == "BINARY" || t == "VARBINARY") return "CAST(" + inner + " AS BLOB)";
    if (t == "JSON") return inner;
    set_error(Error(ErrorKind::unsupported, fmt::format("cast to {} is not supported", t)));
    return "unsupported";
  }

  std::optional<std::string> expr_hook(const Expr& e, const Renderer& r) {
    switch (e.kind) {
      case ExprKind::column: {
        // Lower-case unquoted names; schema-qualified references keep the
        // table qualifier only.
        std::size_t from = e.parts.size() > 2 ? e.parts.size() - 2 : 0;
        std::string out;
        for (std::size_t i = from; i < e.parts.size(); ++i) {
          if (i > from) out += ".";
          append_quoted_ident(out, normalize_ident(e.parts[i]));
        }
        return out;
      }
      case ExprKind::wildcard: {
        if (e.parts.empty()) return std::nullopt;
        return render_ident(Ident{normalize_ident(e.parts.back()), '"'}) + ".*";
      }
      case ExprKind::like:
        if (e.case_insensitive) {
          // Lower-casing both sides makes the match ignore case whether or not LIKE itself does.
          std::string out = "lower(" + r.expr(e.args[0]) + ")" + (e.negated ? " NOT LIKE " : " LIKE ") + "lower(" +
                            r.expr(e.args[1]) + ")";
          if (e.args.size() > 2) out += " ESCAPE " + r.expr(e.args[2]);
          return "(" + out + ")";
        }
        return std::nullopt;
      case ExprKind::cast:
        return cast_text(e, r);
      case ExprKind::binary:
        // SQLite's IS and IS NOT compare any two values and treat NULL as equal to NULL, so the
        // result is 0 or 1 and not NULL.
        if (e.op == "IS DISTINCT FROM") return "(" + r.expr(e.args[0]) + " IS NOT " + r.expr(e.args[1]) + ")";
        if (e.op == "IS NOT DISTINCT FROM") return "(" + r.expr(e.args[0]) + " IS " + r.expr(e.args[1]) + ")";
        return std::nullopt;
      case ExprKind::is_check:
        // A truth value is unknown exactly when it is NULL.
        if (e.op == "UNKNOWN") return "(" + r.expr(e.args[0]) + (e.negated ? " IS NOT NULL)" : " IS NULL)");
        return std::nullopt;
      case ExprKind::typed_string:
        // Drops the type keyword and keeps the text as a plain string, in line with cast_text,
        // which treats dates and times as text.
        return quote_string_literal(e.text);
      case ExprKind::interval:
        set_error(Error(ErrorKind::unsupported, "INTERVAL values are not supported"));
        return std::string("unsupported");
      case ExprKind::array: {
        std::string out = "cv_make_array(";
        for (std::size_t i = 0; i < e.args.size(); ++i) out += (i ? ", " : "") + r.expr(e.args[i]);
        return out + ")";
      }
      case ExprKind::subscript:
        // The same function that array_element is renamed to, so both spellings index alike.
        return "cv_array_element(" + r.expr(e.args[0]) + ", " + r.expr(e.args[1]) + ")";
      case ExprKind::extract:
        // The field name travels as a lower-case string: `EXTRACT(YEAR FROM ts)` becomes
        // date_part('year', "ts").
        return "date_part(" + quote_string_literal(ascii_lower(e.op)) + ", " + r.expr(e.args[0]) + ")";
      case ExprKind::function:
        return function_hook(e, r);
      default:
        return std::nullopt;
    }
  }
};

}  // namespace translate_detail

// Works on a copy, so the caller's query stays as parsed.
Result<Translation> translate_query(const Query& query, const CatalogState& catalog) {
  Query copy = query;
  return translate_query_in_place(copy, catalog);
}

// Leaves `query` changed: NULLS defaults are filled in and top-level outputs carry aliases, also
// when translation fails at a later step. Use translate_query when the original tree is still
// needed.
Result<Translation> translate_query_in_place(Query& query, const CatalogState& catalog) {
  translate_detail::Translator t(catalog);
  return t.run(query);
}

}  // namespace corvane::sql
