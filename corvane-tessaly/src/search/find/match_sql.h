// The SQL forms of a match tree: the condition of a JSON predicate on one
// JSON column, the condition that names one step found by full-text search,
// the balanced joining of conditions, and the rendering of a whole tree with
// each text term replaced by its compiled condition.
//
// Pure functions; thread safe.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/search/find/match_tree.h"

namespace corvane::tessaly {

// 'text' with every single quote doubled.
std::string sql_text_literal(std::string_view text);

// The condition of `predicate` on the JSON column `column` (written as is):
// json_extract(column, 'path') = / <> 'compact JSON', or for ranges
// CAST(json_extract(column, 'path') AS DOUBLE) op number ("JSON range
// comparisons require a numeric value" for other values).
Result<std::string> json_predicate_sql(std::string_view column, const JsonPredicate& predicate,
                                       std::string_view value_json);

struct FtsHit {
  std::string document_id;
  std::int64_t step_id = 0;
};
// One "(_file_ = 'p' AND document_id = 'd' AND step_id = n<suffix>)" per hit,
// in hit order.
std::vector<std::string> fts_hit_condition(std::string_view source_path, std::span<const FtsHit> hits,
                                           std::string_view suffix);

// The step-source condition of a field ("source = 'user'" for user, 'agent'
// for assistant, 'system' for system), empty for the others.
std::string_view find_text_field_source_condition(FindTextField field);
// The step source of that condition ("user", "agent", "system"), or empty.
std::string_view find_text_field_step_source(FindTextField field);
// The `steps` columns a field searches, in search order.
std::span<const std::string_view> find_text_field_columns(FindTextField field);

enum class SqlJoin : std::uint8_t { and_, or_ };
// TRUE / FALSE for none, the item for one, else the halves joined
// recursively and parenthesised: (a AND (b AND c)), ((a AND b) AND (c AND d)).
std::string join_sql_conditions(std::span<const std::string> conditions, SqlJoin join);

// Ordering of text terms as map keys (text_term_order).
struct TextTermLess {
  bool operator()(const TextTerm& a, const TextTerm& b) const { return text_term_order(a, b); }
};
using TermConditions = std::map<TextTerm, std::string, TextTermLess>;

// The JSON columns a predicate may reach: steps (metrics, extra) when the
// tree searches steps, runs (agent_extra, final_metrics, extra, meta,
// unknown_fields) otherwise.
std::span<const std::string_view> find_json_columns(bool steps_scope);

// The tree as one SQL predicate: terms from `terms` ("internal error: missing
// compiled FTS predicate" when absent), And/Or joined by join_sql_conditions,
// NOT (…), JSON predicates over the named column or every column of the scope
// joined with OR and parenthesised ("JSON find path must start with '$'",
// "JSON column '{}' is not available for this find scope"). `steps_scope`:
// the tree has a text term or a metrics predicate.
Result<std::string> render_match_sql(const MatchNode& tree, const TermConditions& terms, bool steps_scope);

}  // namespace corvane::tessaly
