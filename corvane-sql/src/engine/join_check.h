// The multi-file join rule: a join whose sides read the per-file tables
// (`runs`, `steps`, `tool_calls`) of one Dataset that spans two or more
// Source files must match rows of the same file. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "corvane-base/src/error.h"
#include "corvane-sql/src/engine/catalog.h"
#include "corvane-sql/src/parser/ast.h"

namespace corvane::sql {

// What the rule needs from the catalog snapshot of the session.
struct MultiFileJoinRegistry {
  std::map<std::string, std::size_t> dataset_sources;  // mounted Dataset -> number of Sources
  std::optional<std::string> default_dataset;
};

// Checks every join of `statement` (views and CTEs expanded, depth first).
// A join is checked when both sides read tables whose Dataset cannot be
// resolved, or when both read one Dataset with at least two Sources; it
// passes when its ON condition (read as an AND chain), its USING list, or —
// for comma-separated FROM items — the WHERE clause holds an equality of two
// `_file_` columns. Otherwise it fails with
// "multi-file trajectory joins must include left._file_ = right._file_"
// (kind invalid_request).
Status check_multi_file_joins(const Statement& statement, const CatalogState& catalog,
                              const MultiFileJoinRegistry& registry);

}  // namespace corvane::sql
