// The parsed form of a `--match` expression: text terms scoped to one kind of
// step text, JSON predicates over the JSON columns of steps and runs, and the
// AND / OR / NOT nodes that combine them; the questions a caller asks of a
// tree to decide how to run it; and its canonical display text.
//
// Plain values; every function is pure and thread safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-base/src/json/value.h"
#include "corvane-tessaly/src/formats/match_text.h"

namespace corvane::tessaly {

// The text a term searches; a term written without a field searches content.
using FindTextField = MatchTextField;
inline constexpr std::size_t kFindTextFieldCount = 11;

// The canonical name ("content", ..., "assistant" for the alias "agent",
// "model" for "model_name").
inline std::string_view find_text_field_name(FindTextField field) { return match_text_field_name(field); }

// The field written after "#": the canonical names plus "agent" and
// "model_name", compared byte for byte. Fails with the unknown-field message
// ("unknown find text field '#{}'; expected #content, ...").
Result<FindTextField> find_text_field_from_name(std::string_view name);

enum class JsonFindOp : std::uint8_t { eq, ne, gt, ge, lt, le };
// "=", "!=", ">", ">=", "<", "<=".
std::string_view json_find_op_text(JsonFindOp op);

struct MatchNode;

// TextTerm (match_text.h): `text` may be empty (an empty quoted term).
struct JsonPredicate {
  std::string path;                   // as written; callers check the "$"
  std::optional<std::string> column;  // "json.<column>" forms only
  JsonFindOp op = JsonFindOp::eq;
  json::Value value;
  bool operator==(const JsonPredicate&) const = default;
};
struct MatchAnd {
  std::vector<MatchNode> children;  // at least two, written order
  bool operator==(const MatchAnd&) const;
};
struct MatchOr {
  std::vector<MatchNode> children;  // at least two, written order
  bool operator==(const MatchOr&) const;
};
struct MatchNot {
  std::unique_ptr<MatchNode> child;  // never null
  MatchNot() = default;
  explicit MatchNot(MatchNode node);
  MatchNot(const MatchNot& other);
  MatchNot& operator=(const MatchNot& other);
  MatchNot(MatchNot&&) noexcept = default;
  MatchNot& operator=(MatchNot&&) noexcept = default;
  bool operator==(const MatchNot& other) const;
};

struct MatchNode {
  std::variant<TextTerm, JsonPredicate, MatchAnd, MatchOr, MatchNot> node;
  bool operator==(const MatchNode&) const = default;
};

// Builders, handy for callers and tests.
MatchNode match_text(FindTextField field, std::string text);
MatchNode match_and(std::vector<MatchNode> children);
MatchNode match_or(std::vector<MatchNode> children);
MatchNode match_not(MatchNode child);

bool match_tree_has_text_term(const MatchNode& tree);
bool match_tree_has_json_predicate(const MatchNode& tree);
// True when a JSON predicate names the column "metrics".
bool match_tree_uses_metrics_json(const MatchNode& tree);

// The canonical display text: #field("text") for terms, #json[.col]("path")
// op value for predicates, children joined with " AND " / " OR " (no
// parentheses added), NOT (child). Used in diagnostics; not parsed again.
std::string render_match_text(const MatchNode& tree);

// The text terms of the tree in tree order (JSON predicates skipped).
std::vector<TextTerm> collect_text_terms(const MatchNode& tree);
// The tree's text terms sorted by text_term_order with duplicates removed.
std::vector<TextTerm> collect_match_text_terms(const MatchNode& tree);

}  // namespace corvane::tessaly
