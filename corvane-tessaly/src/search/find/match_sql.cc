/*
 * Turns a parsed match tree into one SQL predicate string. render_match_sql walks the tree through
 * render_node: text terms are replaced by conditions the caller compiled beforehand, JSON
 * predicates become json_extract comparisons over the columns of the scope, and And/Or children go
 * to join_sql_conditions. The remaining functions supply pieces for such conditions: quoted
 * literals, per-hit step conditions, and the columns and step source that belong to a text field.
 * No state is kept between calls, and the first failing node ends the rendering.
 */
#include "corvane-tessaly/src/search/find/match_sql.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "corvane-base/src/json/write.h"

namespace corvane::tessaly {
namespace match_sql_detail {

// Shortest digits that read back to `value`, never in exponent form.
std::string plain_decimal(double value) {
  // Fixed form needs many characters at the extremes: the largest double has 309 integer digits,
  // and 5e-324 is written as "0." plus 324 decimals. Both fit in 512, so shrinking the buffer
  // would send such values to the fallback, which may use an exponent.
  std::array<char, 512> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buffer.data(), end);
}

// Recursive worker of render_match_sql. `terms` and `steps_scope` pass down unchanged, so every
// predicate in the tree is checked against the same column list.
Result<std::string> render_node(const MatchNode& tree, const TermConditions& terms, bool steps_scope) {
  return std::visit(
      [&](const auto& n) -> Result<std::string> {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, TextTerm>) {
          // The lookup orders keys by text_term_order, so `terms` needs an entry for each distinct
          // term, including those under NOT; collect_match_text_terms yields exactly that set.
          auto it = terms.find(n);
          if (it == terms.end()) return fail("internal error: missing compiled FTS predicate");
          return it->second;
        } else if constexpr (std::is_same_v<T, JsonPredicate>) {
          if (!n.path.starts_with("$")) return fail("JSON find path must start with '$'");
          const auto allowed = find_json_columns(steps_scope);
          // The views point into the tree or into the static column lists, and both outlive this
          // call.
          std::vector<std::string_view> columns;
          if (n.column) {
            if (std::find(allowed.begin(), allowed.end(), std::string_view(*n.column)) == allowed.end()) {
              return fail(fmt::format("JSON column '{}' is not available for this find scope", *n.column));
            }
            columns.push_back(*n.column);
          } else {
            columns.assign(allowed.begin(), allowed.end());
          }
          // Serialised once, since the same JSON text serves each column in the loop.
          const std::string value_json = json::to_string(n.value);
          // The parentheses keep the OR between columns together when a parent puts AND or NOT
          // around this piece. In the runs scope, a predicate without a column gives five
          // comparisons inside one pair.
          std::string out = "(";
          for (std::size_t i = 0; i < columns.size(); ++i) {
            CORVANE_ASSIGN_OR_RETURN(std::string one, json_predicate_sql(columns[i], n, value_json));
            if (i > 0) out += " OR ";
            out += one;
          }
          return out + ")";
        } else if constexpr (std::is_same_v<T, MatchNot>) {
          CORVANE_ASSIGN_OR_RETURN(std::string child, render_node(*n.child, terms, steps_scope));
          return "NOT (" + child + ")";
        } else {
          std::vector<std::string> parts;
          for (const MatchNode& c : n.children) {
            CORVANE_ASSIGN_OR_RETURN(std::string part, render_node(c, terms, steps_scope));
            parts.push_back(std::move(part));
          }
          return join_sql_conditions(parts, std::is_same_v<T, MatchAnd> ? SqlJoin::and_ : SqlJoin::or_);
        }
      },
      tree.node);
}

// Splits the list in halves so that nesting grows with the logarithm of the count: 1000 items nest
// about 10 deep, not 999. `items` must not be empty, because half of zero is zero and the
// recursion would not end; join_sql_conditions handles that case first.
void join_into(std::span<const std::string> items, std::string_view op, std::string& out) {
  if (items.size() == 1) {
    out += items.front();
    return;
  }
  // Rounds down, so the right half takes the extra item: three items split 1 and 2, giving (a AND
  // (b AND c)).
  const std::size_t half = items.size() / 2;
  out += '(';
  join_into(items.first(half), op, out);
  out += ' ';
  out += op;
  out += ' ';
  join_into(items.subspan(half), op, out);
  out += ')';
}

}  // namespace match_sql_detail

// For example, it's becomes 'it''s'. Other characters, backslashes included, pass through
// unchanged.
std::string sql_text_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

// `value_json` must be the serialised predicate.value; equality uses that text, while ranges read
// the number from the predicate itself.
Result<std::string> json_predicate_sql(std::string_view column, const JsonPredicate& predicate,
                                       std::string_view value_json) {
  const std::string extract = fmt::format("json_extract({}, {})", column, sql_text_literal(predicate.path));
  switch (predicate.op) {
    // Compares with JSON text, so the string ok is matched as '"ok"', with its JSON quotes inside
    // the SQL ones.
    case JsonFindOp::eq: return fmt::format("{} = {}", extract, sql_text_literal(value_json));
    case JsonFindOp::ne: return fmt::format("{} <> {}", extract, sql_text_literal(value_json));
    default: break;
  }
  const std::optional<double> number = predicate.value.is_number() ? predicate.value.get_f64() : std::nullopt;
  // Infinity and NaN are refused along with non-numbers, as plain_decimal could not write them as
  // digits.
  if (!number || !std::isfinite(*number)) return fail("JSON range comparisons require a numeric value");
  return fmt::format("CAST({} AS DOUBLE) {} {}", extract, json_find_op_text(predicate.op),
                     match_sql_detail::plain_decimal(*number));
}

// `suffix` goes in verbatim before the closing parenthesis, so it must bring its own leading " AND
// ". No hits give an empty list, which join_sql_conditions turns into FALSE under or_.
std::vector<std::string> fts_hit_condition(std::string_view source_path, std::span<const FtsHit> hits,
                                           std::string_view suffix) {
  const std::string file = sql_text_literal(source_path);
  std::vector<std::string> out;
  out.reserve(hits.size());
  for (const FtsHit& hit : hits) {
    out.push_back(fmt::format("(_file_ = {} AND document_id = {} AND step_id = {}{})", file,
                              sql_text_literal(hit.document_id), hit.step_id, suffix));
  }
  return out;
}

// The assistant field maps to the stored source 'agent'. Keep this in step with
// find_text_field_step_source, which gives the same values without the SQL.
std::string_view find_text_field_source_condition(FindTextField field) {
  switch (field) {
    case FindTextField::user: return "source = 'user'";
    case FindTextField::assistant: return "source = 'agent'";
    case FindTextField::system: return "source = 'system'";
    default: return {};
  }
}

std::string_view find_text_field_step_source(FindTextField field) {
  switch (field) {
    case FindTextField::user: return "user";
    case FindTextField::assistant: return "agent";
    case FindTextField::system: return "system";
    default: return {};
  }
}

// user, assistant and message share one column; only the source condition tells them apart. The
// arrays are static, so the returned spans stay valid after the call.
std::span<const std::string_view> find_text_field_columns(FindTextField field) {
  static constexpr std::string_view kContent[] = {"message_value", "observation", "prompt"};
  static constexpr std::string_view kMessage[] = {"message_value"};
  static constexpr std::string_view kPrompt[] = {"prompt", "message_value"};
  static constexpr std::string_view kReasoning[] = {"reasoning_content"};
  static constexpr std::string_view kObservation[] = {"observation"};
  static constexpr std::string_view kModel[] = {"model_name"};
  static constexpr std::string_view kEnv[] = {"env"};
  static constexpr std::string_view kAll[] = {"message_value", "reasoning_content", "model_name",
                                              "observation",   "env",               "prompt"};
  switch (field) {
    case FindTextField::content: return kContent;
    case FindTextField::message:
    case FindTextField::user:
    case FindTextField::assistant: return kMessage;
    case FindTextField::system:
    case FindTextField::prompt: return kPrompt;
    case FindTextField::reasoning: return kReasoning;
    case FindTextField::observation: return kObservation;
    case FindTextField::model: return kModel;
    case FindTextField::env: return kEnv;
    case FindTextField::all: return kAll;
  }
  return kContent;
}

// Items are inserted as given, so one with a bare OR needs its own parentheses: "x OR y" and "z"
// under and_ would give (x OR y AND z), which SQL reads as x OR (y AND z).
std::string join_sql_conditions(std::span<const std::string> conditions, SqlJoin join) {
  const std::string_view op = join == SqlJoin::and_ ? "AND" : "OR";
  if (conditions.empty()) return join == SqlJoin::and_ ? "TRUE" : "FALSE";
  std::size_t total = 0;
  // Each of the n-1 joins adds the operator, two spaces and two parentheses. Counting n of them
  // slightly overshoots: three one-letter items under AND reserve 24 for 17 characters.
  for (const std::string& c : conditions) total += c.size() + op.size() + 4;
  std::string out;
  out.reserve(total);
  match_sql_detail::join_into(conditions, op, out);
  return out;
}

// "extra" is in both lists, so the scope decides which table's column it means, whereas "metrics"
// exists for steps only.
std::span<const std::string_view> find_json_columns(bool steps_scope) {
  static constexpr std::string_view kSteps[] = {"metrics", "extra"};
  static constexpr std::string_view kRuns[] = {"agent_extra", "final_metrics", "extra", "meta", "unknown_fields"};
  if (steps_scope) return kSteps;
  return kRuns;
}

Result<std::string> render_match_sql(const MatchNode& tree, const TermConditions& terms, bool steps_scope) {
  return match_sql_detail::render_node(tree, terms, steps_scope);
}

}  // namespace corvane::tessaly
