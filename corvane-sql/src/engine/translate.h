// Translation of our syntax tree into SQLite SQL over a catalog snapshot.
// Schema-qualified tables become eponymous virtual tables under mangled
// module names (no ATTACH), views are inlined as sub-queries, and dialect
// forms SQLite lacks are rewritten (ILIKE, `::`, ordered array_agg,
// approx_percentile_cont, JSON functions, NULLS ordering). Pure; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-sql/src/engine/catalog.h"
#include "corvane-sql/src/parser/ast.h"

namespace corvane::sql {

// One provider a translated statement reads, under its module name.
struct UsedTable {
  std::string module;        // SQLite module / eponymous table name
  std::string display_name;  // "schema.table"
  TableProviderPtr provider;
  // See ScanRequest::expression_filters.
  std::vector<Expr> expression_filters;
};

struct Translation {
  std::string sql;
  std::vector<UsedTable> tables;
  // Per output column: whether the column is boolean (SQLite has no boolean
  // type; values 0/1 print as false/true).
  std::vector<bool> boolean_columns;
  // Set when the statement is exactly `SELECT count(*) [, count(*) ...]
  // FROM <table>` over one provider (no view, filter, grouping, DISTINCT,
  // ordering or limit): every output column is then the number of rows the
  // provider's unfiltered scan returns, which can be had by counting batch
  // rows instead of stepping SQLite through each row.
  bool counts_all_rows = false;
};

// Translates a query. Unknown tables fail with "table '{}' not found" (no
// kind); unsupported forms with kind unsupported.
Result<Translation> translate_query(const Query& query, const CatalogState& catalog);
// The same translation without copying `query`: the defaults the dialect
// leaves implicit are written into it instead (each ORDER BY item's NULLS
// order, the top-level output names as quoted lower-case aliases). For a
// caller that no longer needs the query as it was written.
Result<Translation> translate_query_in_place(Query& query, const CatalogState& catalog);

// Lower-cases an unquoted identifier (names are case-insensitive unless quoted).
std::string normalize_ident(const Ident& ident);

}  // namespace corvane::sql
