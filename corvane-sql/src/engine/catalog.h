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

struct CatalogView {
  Query query;
  std::string sql;  // the view's text as created, for information_schema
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
