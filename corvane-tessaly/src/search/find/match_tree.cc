/*
 * Implements the match tree's value semantics, its name and operator tables, and the questions
 * asked of a tree. Three recursive helpers do the walking: any_node answers yes/no questions,
 * render_into writes the display text, and collect_into gathers text terms. The public functions
 * are thin wrappers that supply a test or an output. And/Or nodes hold their children by value and
 * Not owns its child through a pointer, so copying a tree copies all of it.
 */
#include "corvane-tessaly/src/search/find/match_tree.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "corvane-base/src/json/write.h"

namespace corvane::tessaly {
namespace match_tree_detail {


// Only leaves reach `visit`, which must therefore accept both TextTerm and JsonPredicate. The walk
// stops at the first leaf that answers true, and a NOT above a leaf does not change the answer.
template <class Visit>
bool any_node(const MatchNode& tree, const Visit& visit) {
  return std::visit(
      [&](const auto& n) -> bool {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, MatchAnd> || std::is_same_v<T, MatchOr>) {
          return std::any_of(n.children.begin(), n.children.end(),
                             [&](const MatchNode& c) { return any_node(c, visit); });
        } else if constexpr (std::is_same_v<T, MatchNot>) {
          return any_node(*n.child, visit);
        } else {
          return visit(n);
        }
      },
      tree.node);
}

void render_into(const MatchNode& tree, std::string& out) {
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, TextTerm>) {
          out += '#';
          out += find_text_field_name(n.field);
          out += '(';
          json::append_quoted(out, n.text);
          out += ')';
        } else if constexpr (std::is_same_v<T, JsonPredicate>) {
          out += n.column ? "#json." + *n.column : std::string("#json");
          out += '(';
          json::append_quoted(out, n.path);
          out += ") ";
          out += json_find_op_text(n.op);
          out += ' ';
          out += json::to_string(n.value);
        } else if constexpr (std::is_same_v<T, MatchAnd> || std::is_same_v<T, MatchOr>) {
          const std::string_view glue = std::is_same_v<T, MatchAnd> ? " AND " : " OR ";
          // Without parentheses different trees can print alike: And(a, Or(b, c)) and Or(And(a,
          // b), c) both give "a AND b OR c". The text is thus no key for a tree; compare trees
          // with ==.
          for (std::size_t i = 0; i < n.children.size(); ++i) {
            if (i > 0) out += glue;
            render_into(n.children[i], out);
          }
        } else {
          out += "NOT (";
          render_into(*n.child, out);
          out += ')';
        }
      },
      tree.node);
}

// Appends depth first, left to right. Terms under NOT are included because SQL rendering needs a
// compiled condition for them too.
void collect_into(const MatchNode& tree, std::vector<TextTerm>& out) {
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, TextTerm>) {
          out.push_back(n);
        } else if constexpr (std::is_same_v<T, MatchAnd> || std::is_same_v<T, MatchOr>) {
          for (const MatchNode& c : n.children) collect_into(c, out);
        } else if constexpr (std::is_same_v<T, MatchNot>) {
          collect_into(*n.child, out);
        }
      },
      tree.node);
}

}  // namespace match_tree_detail

Result<FindTextField> find_text_field_from_name(std::string_view name) {
  // Relies on the enum values running from 0 to kFindTextFieldCount - 1 without gaps; a field
  // added without raising the count would not be found by name.
  for (std::size_t i = 0; i < kFindTextFieldCount; ++i) {
    const auto field = static_cast<FindTextField>(i);
    if (find_text_field_name(field) == name) return field;
  }
  // Aliases come after the canonical names. They map onto existing fields, so #agent and
  // #assistant produce equal terms.
  if (name == "agent") return FindTextField::assistant;
  if (name == "model_name") return FindTextField::model;
  return fail(fmt::format(
      "unknown find text field '#{}'; expected #content, #message, #user, #assistant, #system, #reasoning, "
      "#observation, #prompt, #model, #env, or #all",
      name));
}

std::string_view json_find_op_text(JsonFindOp op) {
  // Indexed by the enum value, so the order must follow JsonFindOp. The range operators are also
  // written into SQL by json_predicate_sql, so their spelling is more than display text.
  static constexpr std::array<std::string_view, 6> kOps = {"=", "!=", ">", ">=", "<", "<="};
  return kOps[static_cast<std::size_t>(op)];
}

// Defined here rather than in the header, because comparing the vectors needs the complete
// MatchNode.
bool MatchAnd::operator==(const MatchAnd& other) const { return children == other.children; }
bool MatchOr::operator==(const MatchOr& other) const { return children == other.children; }
MatchNot::MatchNot(MatchNode node) : child(std::make_unique<MatchNode>(std::move(node))) {}
// Deep copy. A default-constructed or moved-from MatchNot has no child, and copying keeps it that
// way.
MatchNot::MatchNot(const MatchNot& other)
    : child(other.child ? std::make_unique<MatchNode>(*other.child) : nullptr) {}
MatchNot& MatchNot::operator=(const MatchNot& other) {
  // The new child is fully built before the old one is released, so assigning from a node inside
  // this node's own subtree works.
  if (this != &other) child = other.child ? std::make_unique<MatchNode>(*other.child) : nullptr;
  return *this;
}
bool MatchNot::operator==(const MatchNot& other) const {
  // Two childless nodes are equal, and a childless one differs from any node with a child; only
  // then may both pointers be dereferenced.
  if (!child || !other.child) return !child && !other.child;
  return *child == *other.child;
}

MatchNode match_text(FindTextField field, std::string text) { return MatchNode{TextTerm{std::move(text), field}}; }
// The number of children is not checked here or in match_or. An empty list would render to SQL as
// TRUE for And and FALSE for Or.
MatchNode match_and(std::vector<MatchNode> children) { return MatchNode{MatchAnd{std::move(children)}}; }
MatchNode match_or(std::vector<MatchNode> children) { return MatchNode{MatchOr{std::move(children)}}; }
MatchNode match_not(MatchNode child) { return MatchNode{MatchNot(std::move(child))}; }

bool match_tree_has_text_term(const MatchNode& tree) {
  return match_tree_detail::any_node(tree, [](const auto& n) { return std::is_same_v<std::decay_t<decltype(n)>, TextTerm>; });
}

bool match_tree_has_json_predicate(const MatchNode& tree) {
  return match_tree_detail::any_node(
      tree, [](const auto& n) { return std::is_same_v<std::decay_t<decltype(n)>, JsonPredicate>; });
}

// A predicate without a column does not count, even though a steps-scope search would include
// metrics for it.
bool match_tree_uses_metrics_json(const MatchNode& tree) {
  return match_tree_detail::any_node(tree, [](const auto& n) {
    if constexpr (std::is_same_v<std::decay_t<decltype(n)>, JsonPredicate>) {
      return n.column && *n.column == "metrics";
    } else {
      return false;
    }
  });
}

std::string render_match_text(const MatchNode& tree) {
  std::string out;
  match_tree_detail::render_into(tree, out);
  return out;
}

std::vector<TextTerm> collect_text_terms(const MatchNode& tree) {
  std::vector<TextTerm> out;
  match_tree_detail::collect_into(tree, out);
  return out;
}

std::vector<TextTerm> collect_match_text_terms(const MatchNode& tree) {
  std::vector<TextTerm> terms = collect_text_terms(tree);
  // std::unique removes only neighbouring duplicates, so the sort must come first: terms b, a, b
  // become a, b, b and then a, b. It is the same ordering that TermConditions uses for its keys.
  std::stable_sort(terms.begin(), terms.end(), text_term_order);
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  return terms;
}

}  // namespace corvane::tessaly
