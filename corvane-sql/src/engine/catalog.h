// The SQL catalog of a session: schemas, tables (providers) and views. A
// CatalogState is an immutable snapshot; the session swaps in a new one on
// every change, so statements that are running keep the snapshot they
// planned with. Thread-safe by immutability.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "corvane-sql/src/engine/provider.h"
#include "corvane-sql/src/parser/ast.h"
#include "corvane-sql/src/parser/parser.h"

namespace corvane::sql {

// The schema that bare table names resolve to.
inline constexpr std::string_view kDefaultSchema = "public";
inline constexpr std::string_view kInformationSchema = "information_schema";

// One view of the catalog. A view recorded from a text its creator trusts
// keeps only the text until a statement reads the view: most sessions never
// read most of their views, and a parsed query is a large tree. The text is
// then parsed once; the catalog snapshots that copied the view share that
// parse. Copies are cheap; thread safe.
class CatalogView {
 public:
  // A view whose query is parsed; `sql` is its text as created.
  CatalogView(Query query, std::string sql);
  // A view of the query text `query_sql`, parsed when first read. A parse
  // error fails each read under the context `context`.
  static CatalogView deferred(std::string query_sql, std::string context);

  // The view's query. The pointer lives as long as this view or a copy of it.
  Result<const Query*> query() const;
  // The view's text as created.
  const std::string& sql() const { return sql_; }

 private:
  struct Parse;
  CatalogView(std::shared_ptr<Parse> parse, std::string sql);

  std::shared_ptr<Parse> parse_;
  std::string sql_;
};

struct CatalogState {
  // The session's own names: the catalog name that information_schema
  // reports and three-part names may start with, and the gate's texts.
  std::string catalog_name = "main";
  StatementGateMessages gate_messages;
  std::set<std::string> schemas;  // always holds "public"
  // (schema, table) -> provider / view
  std::map<std::pair<std::string, std::string>, TableProviderPtr> tables;
  std::map<std::pair<std::string, std::string>, CatalogView> views;
};

using CatalogStatePtr = std::shared_ptr<const CatalogState>;

}  // namespace corvane::sql
