/*
 * Turns comparisons of a JSON field with a literal into column conditions by walking the AND tree
 * of a filter and trying each leaf on its own. For a leaf, the path text is split into segments
 * and the literal is given a type, and the two together pick the table and column. A leaf with an
 * unknown path, an unsuited literal or another shape adds nothing, so the result can be weaker
 * than the filter. The input expressions are only read, and conditions are built as new
 * expressions.
 */
#include "corvane-tessaly/src/search/files/virtual_document_pushdown.h"

#include <charconv>
#include <map>
#include <set>
#include <string>

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/write.h"
#include "corvane-sql/src/parser/expr.h"
#include "corvane-tessaly/src/search/files/file_filter.h"

namespace corvane::tessaly {

namespace pushdown_impl {

enum class Getter { string, integer, boolean };

// For json_extract the literal held here is the decoded one, not the text written in the SQL:
// '"agent"' is held as the string agent.
struct EffectiveValue {
  Getter getter;
  sql::Expr literal;
};

// Strips parentheses, so ((data)) is seen as data. The result refers into the caller's tree and
// lives no longer than it; a nested node with any argument count other than one is left as it is.
const sql::Expr& unwrap(const sql::Expr& e) {
  const sql::Expr* at = &e;
  while (at->kind == sql::ExprKind::nested && at->args.size() == 1) at = &at->args[0];
  return *at;
}

// Reduces the accepted path spellings to one list of segments: after the leading $ and dots are
// dropped, / and [ become dots and ] vanishes, so $.steps[3].source and steps/3/source both give
// steps, 3, source.
std::vector<std::string> path_segments(std::string_view path) {
  std::string_view p = path;
  while (!p.empty() && (p.front() == ' ' || p.front() == '\t' || p.front() == '\n' || p.front() == '\r')) p.remove_prefix(1);
  while (!p.empty() && (p.back() == ' ' || p.back() == '\t' || p.back() == '\n' || p.back() == '\r')) p.remove_suffix(1);
  while (p.starts_with("$.")) p.remove_prefix(2);
  while (p.starts_with("$")) p.remove_prefix(1);
  while (p.starts_with(".")) p.remove_prefix(1);
  std::string s;
  for (char c : p) {
    if (c == '/' || c == '[') {
      s += '.';
    } else if (c != ']') {
      s += c;
    }
  }
  std::vector<std::string> out;
  std::size_t at = 0;
  while (true) {
    const std::size_t dot = s.find('.', at);
    out.push_back(s.substr(at, dot == std::string::npos ? std::string::npos : dot - at));
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  return out;
}

// Accepts the whole text or nothing: 12 passes, while -1, 1x and the empty text do not. The cap at
// INT64_MAX keeps the cast to a signed value from changing it.
std::optional<std::int64_t> unsigned_index(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(v);
}

// The json_get functions keep the literal whatever its kind, so the caller must still test it
// against the getter. For json_extract the literal's text decides the type: true gives a boolean,
// 3 an integer, while null, arrays and objects give nothing.
std::optional<EffectiveValue> effective_value(std::string_view function, const sql::Expr& literal) {
  if (function == "json_get_string") return EffectiveValue{Getter::string, literal};
  if (function == "json_get_int") return EffectiveValue{Getter::integer, literal};
  if (function == "json_get_bool") return EffectiveValue{Getter::boolean, literal};
  // json_extract: the literal is JSON text.
  if (!is_non_null_text_literal(literal)) return std::nullopt;
  auto value = json::parse(literal.text);
  if (!value) return std::nullopt;
  if (value->is_bool()) return EffectiveValue{Getter::boolean, sql::make_bool_literal(value->as_bool())};
  if (value->is_string()) return EffectiveValue{Getter::string, sql::make_string_literal(std::string(value->as_string()))};
  if (value->is_number()) {
    // Only a number whose written form is wholly an int64 goes on: 3.5 stops the parse at the dot
    // and is turned down, not cut to 3.
    const std::string text = json::to_string(*value);
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return EffectiveValue{Getter::integer, sql::make_number_literal(std::to_string(v))};
  }
  return std::nullopt;
}

sql::Expr column(std::string name) { return sql::make_column({sql::Ident{std::move(name), 0}}); }

sql::Expr conj(sql::Expr a, sql::Expr b) { return sql::make_binary(std::move(a), "AND", std::move(b)); }

bool is_integer_literal(const sql::Expr& e) {
  if (e.kind != sql::ExprKind::literal || e.literal_kind != sql::LiteralKind::number) return false;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(e.text.data(), e.text.data() + e.text.size(), v);
  return ec == std::errc() && end == e.text.data() + e.text.size();
}

bool is_bool_literal(const sql::Expr& e) {
  return e.kind == sql::ExprKind::literal && e.literal_kind == sql::LiteralKind::boolean;
}

std::string mirrored(std::string_view op) {
  if (op == "<") return ">";
  if (op == "<=") return ">=";
  if (op == ">") return "<";
  if (op == ">=") return "<=";
  return std::string(op);
}

}  // namespace pushdown_impl

std::optional<std::vector<PushedDocumentCondition>> push_down_json_comparison(const sql::Expr& left_in,
                                                                             std::string_view op,
                                                                             const sql::Expr& right_in,
                                                                             SourceFormat format) {
  using namespace pushdown_impl;
  const sql::Expr& left = unwrap(left_in);
  const sql::Expr& right = unwrap(right_in);
  if (left.kind != sql::ExprKind::function || left.name.parts.empty() || left.args.size() != 2) return std::nullopt;
  std::string function = left.name.parts.back().value;
  for (char& c : function) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (function != "json_get_string" && function != "json_get_int" && function != "json_get_bool" &&
      function != "json_extract") {
    return std::nullopt;
  }
  const sql::Expr& target = unwrap(left.args[0]);
  const sql::Expr& path = unwrap(left.args[1]);
  if (target.kind != sql::ExprKind::column || target.parts.empty() || target.parts.back().value != "data" ||
      !is_non_null_text_literal(path) || right.kind != sql::ExprKind::literal) {
    return std::nullopt;
  }
  const std::vector<std::string> segments = path_segments(path.text);
  std::optional<EffectiveValue> value = effective_value(function, right);
  if (!value) return std::nullopt;
  // The json_get functions stop here unless the path is one segment, so step paths, which need two
  // or more, are reached through json_extract alone.
  if (function != "json_extract" && segments.size() > 1) return std::nullopt;
  const std::string op_text(op == "!=" ? "<>" : op);

  // Document-level paths.
  if (value->getter == Getter::string && is_non_null_text_literal(value->literal)) {
    // Short and long spellings of a key lead to the same column: json_get_string(data, 'session')
    // = 's1' and the same with 'session_id' both become session_id = 's1' on runs.
    static const std::map<std::string, std::string> kOne = {
        {"document_id", "document_id"}, {"session", "session_id"},   {"session_id", "session_id"},
        {"run", "run_id"},              {"run_id", "run_id"},         {"attempt", "attempt_id"},
        {"attempt_id", "attempt_id"},   {"agent_id", "agent_id"},     {"agent_name", "agent_name"},
        {"agent_version", "agent_version"}, {"agent_model_name", "agent_model_name"}};
    static const std::map<std::string, std::string> kAgent = {{"id", "agent_id"},           {"name", "agent_name"},
                                                              {"ver", "agent_version"},     {"version", "agent_version"},
                                                              {"model", "agent_model_name"}, {"model_name", "agent_model_name"}};
    std::optional<std::string> col;
    if (segments.size() == 1) {
      if (auto it = kOne.find(segments[0]); it != kOne.end()) col = it->second;
      if (segments[0] == "trajectory" || segments[0] == "trajectory_id") {
        // Equality on document_id alone would also accept a run whose trajectory_id_explicit is
        // false, so both are required. Other operators are refused, since the pair of conditions
        // only expresses a match.
        if (op_text != "=") return std::nullopt;
        sql::Expr cond = conj(sql::make_binary(column("trajectory_id_explicit"), "=", sql::make_bool_literal(true)),
                              sql::make_binary(column("document_id"), "=", value->literal));
        return std::vector<PushedDocumentCondition>{{StorylineTableKind::runs, std::move(cond)}};
      }
    } else if (segments.size() == 2 && segments[0] == "agent") {
      if (auto it = kAgent.find(segments[1]); it != kAgent.end()) col = it->second;
    }
    if (col) {
      return std::vector<PushedDocumentCondition>{
          {StorylineTableKind::runs, sql::make_binary(column(*col), op_text, value->literal)}};
    }
  }

  // Step-level paths.
  if (format != SourceFormat::storyline && format != SourceFormat::atif) return std::nullopt;
  if (segments.size() < 2 || (segments[0] != "steps" && segments[0] != "turns")) return std::nullopt;
  const std::optional<std::int64_t> n = unsigned_index(segments[1]);
  if (!n) return std::nullopt;
  const sql::Expr turn = sql::make_binary(column("turn_ordinal"), "=", sql::make_number_literal(std::to_string(*n)));
  if (segments.size() == 3) {
    // Each literal type has its own field names, so a field compared with a literal of another
    // type yields nothing. The path index is used unchanged: json_extract(data,
    // '$.steps[2].source') = '"agent"' becomes turn_ordinal = 2 AND source = 'agent' on steps.
    const std::string& field = segments[2];
    std::optional<std::string> col;
    if (value->getter == Getter::string && is_non_null_text_literal(value->literal)) {
      if (field == "source" || field == "src") col = "source";
      if (field == "kind") col = "kind";
      if (field == "model" || field == "model_name") col = "model_name";
      if (field == "reason" || field == "reasoning_content") col = "reasoning_content";
    } else if (value->getter == Getter::integer && is_integer_literal(value->literal)) {
      if (field == "step_id") col = "step_id";
      if (field == "llm_call_count" || field == "nllm") col = "llm_call_count";
    } else if (value->getter == Getter::boolean && is_bool_literal(value->literal)) {
      if (field == "is_copied_context" || field == "copied") col = "is_copied_context";
    }
    if (!col) return std::nullopt;
    return std::vector<PushedDocumentCondition>{
        {StorylineTableKind::steps, conj(turn, sql::make_binary(column(*col), op_text, value->literal))}};
  }
  if (segments.size() == 5 && segments[2] == "tool_calls") {
    const std::optional<std::int64_t> m = unsigned_index(segments[3]);
    if (!m || value->getter != Getter::string || !is_non_null_text_literal(value->literal)) return std::nullopt;
    std::optional<std::string> col;
    if (segments[4] == "function_name" || segments[4] == "fn") col = "function_name";
    if (segments[4] == "tool_call_id" || segments[4] == "tcid") col = "tool_call_id";
    if (segments[4] == "kind") col = "kind";
    if (!col) return std::nullopt;
    // The tool call condition names the call but not its turn, which is a separate condition on
    // steps. Together they narrow the documents without proving that the call sits in that turn,
    // which only the original filter settles.
    sql::Expr call = conj(sql::make_binary(column("call_index"), "=", sql::make_number_literal(std::to_string(*m))),
                          sql::make_binary(column(*col), op_text, value->literal));
    return std::vector<PushedDocumentCondition>{{StorylineTableKind::steps, turn},
                                                {StorylineTableKind::tool_calls, std::move(call)}};
  }
  return std::nullopt;
}

std::vector<PushedDocumentCondition> push_down_virtual_document_filters(const sql::Expr& filter_in,
                                                                        SourceFormat format) {
  using namespace pushdown_impl;
  const sql::Expr& filter = unwrap(filter_in);
  if (filter.kind != sql::ExprKind::binary || filter.args.size() != 2) return {};
  if (filter.op == "AND") {
    // Both sides must hold, so the conditions of one side remain valid even when the other side
    // gives none; they are simply joined, left side first.
    std::vector<PushedDocumentCondition> out = push_down_virtual_document_filters(filter.args[0], format);
    for (auto& c : push_down_virtual_document_filters(filter.args[1], format)) out.push_back(std::move(c));
    return out;
  }
  // Either side of an OR may hold alone, so pushing one side's condition would drop documents that
  // match through the other.
  if (filter.op == "OR") return {};
  if (auto pushed = push_down_json_comparison(filter.args[0], filter.op, filter.args[1], format)) return *pushed;
  // The getter may also stand on the right, and then the operator is turned round: 'b' >
  // json_get_string(data, 'run') becomes run_id < 'b'. Other operators are not tried this way,
  // because mirrored would return them unchanged although the operands are swapped.
  static const std::set<std::string, std::less<>> kComparisons = {"=", "<>", "!=", "<", "<=", ">", ">="};
  if (kComparisons.contains(filter.op)) {
    if (auto pushed = push_down_json_comparison(filter.args[1], mirrored(filter.op), filter.args[0], format)) {
      return *pushed;
    }
  }
  return {};
}

}  // namespace corvane::tessaly
