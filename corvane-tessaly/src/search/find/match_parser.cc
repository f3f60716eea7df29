/*
 * Turns the text of a --match argument into a MatchNode tree. Input goes one of three ways: wholly
 * quoted text and plain words without operators each become a single content term, and anything
 * else goes through a recursive-descent parser. That parser moves one shared position through the
 * text, from OR down to AND, NOT and single predicates. Its terms are cut out raw, with their
 * quotes, and only then unquoted or read as JSON values. Several arguments are parsed separately
 * and joined by AND.
 */
#include "corvane-tessaly/src/search/find/match_parser.h"

#include <array>

#include <fmt/format.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/text.h"
#include "corvane-base/src/utf8.h"

namespace corvane::tessaly {
namespace match_parser_detail {

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Byte length of the white-space character at `at`, 0 when there is none.
std::size_t space_at(std::string_view text, std::size_t at) {
  // The 0 past the end is what stops the loops that skip white space there.
  if (at >= text.size()) return 0;
  const Utf8Char ch = utf8_decode_at(text, at);
  return ch.valid && is_unicode_space(ch.code_point) ? ch.length : 0;
}

bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// At most 24 characters of `text` from `at` (error excerpts).
std::string excerpt(std::string_view text, std::size_t at) {
  // Steps by decoded characters, not bytes, so the cut does not fall inside a multi-byte
  // character.
  std::size_t end = at;
  for (int n = 0; n < 24 && end < text.size(); ++n) end += utf8_decode_at(text, end).length;
  return std::string(text.substr(at, end - at));
}

// Order matters: lookups take the first entry that matches, so two-character operators come before
// their one-character parts. With "=" first, $.n>=5 would split into the path "$.n>" and the value
// 5 instead of "$.n" and 5.
constexpr std::array<std::pair<std::string_view, JsonFindOp>, 6> kOperators = {{
    {">=", JsonFindOp::ge}, {"<=", JsonFindOp::le}, {"!=", JsonFindOp::ne},
    {"=", JsonFindOp::eq}, {">", JsonFindOp::gt}, {"<", JsonFindOp::lt},
}};

// Grammar, loosest binding first: OR, AND, NOT, then a parenthesised expression, a # field, a $
// predicate or a bare term. So a OR b AND NOT c gives or(a, and(b, not(c))). The parser only views
// the text, which must outlive it; the nodes it returns hold their own strings.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<MatchNode> parse_all() {
    CORVANE_ASSIGN_OR_RETURN(MatchNode tree, expression());
    skip_space();
    // A complete expression may still leave input behind, such as a stray ')' or a second term
    // with no operator between: in #content(a) b the b ends up here.
    if (pos_ < text_.size()) {
      return fail(fmt::format("unexpected token in --match near '{}'", excerpt(text_, pos_)));
    }
    return tree;
  }

 private:
  void skip_space() {
    while (std::size_t n = space_at(text_, pos_)) pos_ += n;
  }

  // Matches without regard to ASCII case; `word` must be given in upper case because only the
  // input is folded. White space is skipped even when the match fails, so callers that need the
  // old position must save it first.
  bool keyword(std::string_view word) {
    skip_space();
    if (text_.size() - pos_ < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      char c = text_[pos_ + i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != word[i]) return false;
    }
    const std::size_t after = pos_ + word.size();
    // Requires the word to end here: ORDER is not OR, while NOT(x) is accepted because '(' is no
    // word byte.
    if (after < text_.size() && is_word_byte(text_[after])) return false;
    pos_ = after;
    return true;
  }

  Result<MatchNode> expression() { return or_level(); }

  Result<MatchNode> or_level() {
    CORVANE_ASSIGN_OR_RETURN(MatchNode first, and_level());
    std::vector<MatchNode> children;
    children.push_back(std::move(first));
    for (;;) {
      const std::size_t mark = pos_;
      if (!keyword("OR")) {
        pos_ = mark;
        break;
      }
      CORVANE_ASSIGN_OR_RETURN(MatchNode next, and_level());
      children.push_back(std::move(next));
    }
    // A lone operand is passed up unwrapped, so a single term does not come back inside an OR and
    // an AND node. Longer chains stay flat: a OR b OR c is one node with three children.
    if (children.size() == 1) return std::move(children.front());
    return match_or(std::move(children));
  }

  Result<MatchNode> and_level() {
    CORVANE_ASSIGN_OR_RETURN(MatchNode first, not_level());
    std::vector<MatchNode> children;
    children.push_back(std::move(first));
    for (;;) {
      const std::size_t mark = pos_;
      if (!keyword("AND")) {
        pos_ = mark;
        break;
      }
      CORVANE_ASSIGN_OR_RETURN(MatchNode next, not_level());
      children.push_back(std::move(next));
    }
    if (children.size() == 1) return std::move(children.front());
    return match_and(std::move(children));
  }

  Result<MatchNode> not_level() {
    const std::size_t mark = pos_;
    if (keyword("NOT")) {
      // Recurses into its own level, so NOT NOT x nests, and NOT takes just the next predicate:
      // NOT a AND b is and(not(a), b).
      CORVANE_ASSIGN_OR_RETURN(MatchNode child, not_level());
      return match_not(std::move(child));
    }
    pos_ = mark;
    return primary();
  }

  Result<MatchNode> primary() {
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == '(') {
      ++pos_;
      CORVANE_ASSIGN_OR_RETURN(MatchNode inner, expression());
      skip_space();
      if (pos_ >= text_.size() || text_[pos_] != ')') return fail("missing ')' in --match expression");
      ++pos_;
      return inner;
    }
    if (pos_ < text_.size() && text_[pos_] == '#') {
      ++pos_;
      return field_form();
    }
    CORVANE_ASSIGN_OR_RETURN(std::string_view term, raw_term());
    // front() is valid because raw_term fails rather than return an empty term.
    if (term.front() == '$') return dollar_predicate(term);
    CORVANE_ASSIGN_OR_RETURN(std::string text, unquote_match_text(term));
    return match_text(FindTextField::content, std::move(text));
  }

  // The raw text of a term: up to white space or a parenthesis outside quotes.
  Result<std::string_view> raw_term() {
    skip_space();
    const std::size_t start = pos_;
    char quote = 0;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (quote != 0) {
        if (c == quote) quote = 0;
        ++pos_;
        continue;
      }
      if (c == '"' || c == '\'') {
        quote = c;
        ++pos_;
        continue;
      }
      // Parentheses end a term even without a space before them, which lets (a OR b) close right
      // after b. Quoted stretches are passed over above, so "a b" and x="(1)" each stay one term.
      if (c == '(' || c == ')' || space_at(text_, pos_) != 0) break;
      ++pos_;
    }
    if (quote != 0) return fail("unterminated quote in --match expression");
    // Reached when an operand is absent, as in () or after a trailing AND.
    if (pos_ == start) return fail(fmt::format("expected a find predicate near '{}'", excerpt(text_, pos_)));
    return text_.substr(start, pos_ - start);
  }

  // Path, operator and value all sit in one raw term, so unquoted white space is not allowed
  // around the operator here, unlike in the #json form.
  Result<MatchNode> dollar_predicate(std::string_view term) {
    for (const auto& [op_text, op] : kOperators) {
      const std::size_t at = term.find(op_text);
      if (at == std::string_view::npos) continue;
      CORVANE_ASSIGN_OR_RETURN(json::Value value, parse_json_find_value(term.substr(at + op_text.size())));
      return MatchNode{JsonPredicate{std::string(term.substr(0, at)), std::nullopt, op, std::move(value)}};
    }
    return fail("JSON find predicate must use PATH=VALUE");
  }

  Result<MatchNode> field_form() {
    const std::size_t name_start = pos_;
    while (pos_ < text_.size() && (is_word_byte(text_[pos_]) || text_[pos_] == '.')) ++pos_;
    const std::string_view name = text_.substr(name_start, pos_ - name_start);
    if (name.empty()) return fail(fmt::format("missing {}", "field name after '#'"));
    skip_space();
    if (pos_ >= text_.size() || text_[pos_] != '(') {
      return fail(fmt::format("find field '#{}' must use '#{}(...)'", name, name));
    }
    ++pos_;
    const std::size_t arg_start = pos_;
    // Counts the parenthesis already consumed. For #content(f(x)) the depth goes 1, 2, 1, 0 and
    // the argument is f(x); parentheses inside quotes are not counted.
    int depth = 1;
    char quote = 0;
    std::optional<std::size_t> arg_end;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')' && --depth == 0) {
        // pos_ is already past the closing ')', so the argument ends one byte earlier.
        arg_end = pos_ - 1;
        break;
      }
    }
    if (!arg_end) return fail("missing ')' in --match field expression");
    const std::string_view argument = text_.substr(arg_start, *arg_end - arg_start);
    if (name == "json" || name.starts_with("json.")) return json_field_form(name, argument);
    CORVANE_ASSIGN_OR_RETURN(FindTextField field, find_text_field_from_name(name));
    CORVANE_ASSIGN_OR_RETURN(std::string text, unquote_match_text(argument));
    // Tested after unquoting, so #content("  ") is refused as well as #content(). The text itself
    // is kept untrimmed.
    if (trim_unicode_whitespace(text).empty()) {
      return fail(fmt::format("find text field '#{}' must not be empty", name));
    }
    return match_text(field, std::move(text));
  }

  // Called with pos_ just after the ')' of the argument. The operator and value follow outside the
  // parentheses, with optional space around the operator: #json.payload($.n) >= 5 gives path $.n,
  // column payload and value 5. Plain #json leaves the column unset.
  Result<MatchNode> json_field_form(std::string_view name, std::string_view argument) {
    skip_space();
    const std::string_view rest = text_.substr(pos_);
    for (const auto& [op_text, op] : kOperators) {
      if (!rest.starts_with(op_text)) continue;
      pos_ += op_text.size();
      CORVANE_ASSIGN_OR_RETURN(std::string_view value_text, raw_term());
      CORVANE_ASSIGN_OR_RETURN(json::Value value, parse_json_find_value(value_text));
      CORVANE_ASSIGN_OR_RETURN(std::string path, unquote_match_text(argument));
      std::optional<std::string> column;
      if (name != "json") column = std::string(name.substr(5));
      return MatchNode{JsonPredicate{std::move(path), std::move(column), op, std::move(value)}};
    }
    return fail("JSON find predicate must use one of =, !=, >, >=, <, <=");
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// True when the text can be searched as one literal phrase: no grammar characters and no whole
// word AND, OR or NOT in either case. "retry failed" and "ORDER" are plain; "rock and roll" is not
// and becomes an AND of two terms.
bool is_plain_text(std::string_view trimmed) {
  if (trimmed.find_first_of("#$()") != std::string_view::npos) return false;
  std::size_t at = 0;
  while (at < trimmed.size()) {
    while (std::size_t n = space_at(trimmed, at)) at += n;
    const std::size_t start = at;
    while (at < trimmed.size() && space_at(trimmed, at) == 0) at += utf8_decode_at(trimmed, at).length;
    std::string word = std::string(trimmed.substr(start, at - start));
    for (char& c : word) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (word == "AND" || word == "OR" || word == "NOT") return false;
  }
  return true;
}

bool wrapped_in(std::string_view text, char quote) {
  // The size check keeps a lone quote character from counting as both its opening and its closing
  // quote.
  return text.size() >= 2 && text.front() == quote && text.back() == quote;
}

}  // namespace match_parser_detail

Result<std::string> unquote_match_text(std::string_view text) {
  using match_parser_detail::wrapped_in;
  const std::string_view trimmed = trim_unicode_whitespace(text);
  if (wrapped_in(trimmed, '\'')) {
    const std::string_view inner = trimmed.substr(1, trimmed.size() - 2);
    std::string out;
    out.reserve(inner.size());
    for (std::size_t i = 0; i < inner.size(); ++i) {
      // \' is the only escape in single quotes; other backslashes stay as written, so 'a\n' keeps
      // both the backslash and the n.
      if (inner[i] == '\\' && i + 1 < inner.size() && inner[i + 1] == '\'') {
        out += '\'';
        ++i;
      } else {
        out += inner[i];
      }
    }
    return out;
  }
  if (wrapped_in(trimmed, '"')) {
    // Double-quoted text follows JSON string rules, so escapes are decoded and a malformed one is
    // an error, not literal text.
    CORVANE_ASSIGN_OR_RETURN(json::Value value, json::parse(trimmed));
    if (!value.is_string()) return fail("expected a JSON string literal");
    return std::move(value.as_string());
  }
  return std::string(trimmed);
}

Result<json::Value> parse_json_find_value(std::string_view text) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty()) return fail("JSON find value must not be empty");
  // JSON is tried first, so 5 is a number, true a boolean and "5" a string. What is not JSON falls
  // back to a string: ok gives "ok", and '5' is the way to write the string 5 in single quotes.
  if (auto document = json::parse(trimmed)) return std::move(*document);
  CORVANE_ASSIGN_OR_RETURN(std::string unquoted, unquote_match_text(trimmed));
  return json::Value(std::move(unquoted));
}

Result<MatchNode> parse_match_expression(std::string_view text) {
  using namespace match_parser_detail;
  const std::string_view trimmed = trim_unicode_whitespace(text);
  // Comes before the plain-text test so that quoting the whole argument turns operators into text:
  // 'a AND b' searches for the words a AND b.
  if (wrapped_in(trimmed, '\'') || wrapped_in(trimmed, '"')) {
    CORVANE_ASSIGN_OR_RETURN(std::string unquoted, unquote_match_text(trimmed));
    return match_text(FindTextField::content, std::move(unquoted));
  }
  if (trimmed.empty()) return fail("--match must not be empty");
  if (is_plain_text(trimmed)) return match_text(FindTextField::content, std::string(trimmed));
  return Parser(text).parse_all();
}

Result<std::optional<MatchNode>> combine_match_expressions(const std::vector<std::string>& texts) {
  std::vector<MatchNode> trees;
  for (const std::string& text : texts) {
    CORVANE_ASSIGN_OR_RETURN(MatchNode tree, parse_match_expression(text));
    trees.push_back(std::move(tree));
  }
  if (trees.empty()) return std::optional<MatchNode>();
  if (trees.size() == 1) return std::optional<MatchNode>(std::move(trees.front()));
  // Each argument is already a whole tree, so precedence does not cross between them: "a OR b" and
  // "c" give and(or(a, b), c). No arguments give nullopt, and the first one that fails to parse
  // ends the call.
  return std::optional<MatchNode>(match_and(std::move(trees)));
}

}  // namespace corvane::tessaly
