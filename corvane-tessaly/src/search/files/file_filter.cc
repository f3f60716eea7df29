/*
 * Decides from a filter expression and a file name alone whether the rows of that file can match,
 * so a scan can drop a file without opening it. evaluate_file_filter walks the expression
 * recursively and hands LIKE patterns to like_matches; is_deciding_file_filter asks the same
 * evaluator whether an expression gets a definite answer. Whatever the code cannot settle becomes
 * unknown, which a caller has to treat as a reason to keep the file. No state is kept between
 * calls.
 */
#include "corvane-tessaly/src/search/files/file_filter.h"

#include <string>
#include <vector>

#include "corvane-base/src/utf8.h"

namespace corvane::tessaly {

namespace file_filter_impl {

using FA = FileFilterAnswer;

// Looks at the last name part alone, so `t._file_` counts like `_file_`; the comparison is
// case-sensitive.
bool is_file_column(const sql::Expr& e) {
  return e.kind == sql::ExprKind::column && !e.parts.empty() && e.parts.back().value == "_file_";
}

// Strips nested wrappers at any depth. The result refers into the given tree and is valid only as
// long as that tree.
const sql::Expr& unwrap(const sql::Expr& e) {
  const sql::Expr* at = &e;
  while (at->kind == sql::ExprKind::nested && at->args.size() == 1) at = &at->args[0];
  return *at;
}

FA from_bool(bool b) { return b ? FA::true_ : FA::false_; }

// Unknown stays unknown under NOT; turning it into false would drop files that may still hold
// matching rows.
FA negate(FA a) {
  if (a == FA::unknown) return a;
  return a == FA::true_ ? FA::false_ : FA::true_;
}

std::vector<char32_t> scalars(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Char c = utf8_decode_at(text, at);
    out.push_back(c.code_point);
    at += c.length;
  }
  return out;
}

}  // namespace file_filter_impl

bool is_non_null_text_literal(const sql::Expr& expr) {
  return expr.kind == sql::ExprKind::literal && expr.literal_kind == sql::LiteralKind::string;
}

// Runs the pattern tokens over the text without backtracking, in time proportional to tokens times
// characters. Text "ab" against "a%": reach starts as {1,0,0}, becomes {0,1,0} after the literal
// and {0,1,1} after the run, so the last cell says match.
std::optional<bool> like_matches(std::string_view text, std::string_view pattern, std::optional<char32_t> escape) {
  using namespace file_filter_impl;
  // Tokens: literal characters or the two wildcards.
  struct Token {
    enum Kind { literal, any_one, any_run } kind;
    char32_t c;
  };
  std::vector<Token> tokens;
  const std::vector<char32_t> p = scalars(pattern);
  for (std::size_t i = 0; i < p.size(); ++i) {
    // Tested before the wildcards, so '%' or '_' may itself serve as the escape character.
    if (escape && p[i] == *escape) {
      if (i + 1 == p.size()) return std::nullopt;
      tokens.push_back({Token::literal, p[++i]});
    } else if (p[i] == U'%') {
      tokens.push_back({Token::any_run, 0});
    } else if (p[i] == U'_') {
      tokens.push_back({Token::any_one, 0});
    } else {
      tokens.push_back({Token::literal, p[i]});
    }
  }
  const std::vector<char32_t> t = scalars(text);
  // reach[j]: the first i tokens can consume the first j characters.
  std::vector<char> reach(t.size() + 1, 0), next(t.size() + 1, 0);
  reach[0] = 1;
  for (const Token& tok : tokens) {
    std::fill(next.begin(), next.end(), 0);
    for (std::size_t j = 0; j <= t.size(); ++j) {
      if (tok.kind == Token::any_run) {
        // A run takes nothing (reach[j]) or one character more than it already took (next[j - 1]).
        // The second case reads cells written in this same pass, so j has to ascend.
        if (reach[j] || (j > 0 && next[j - 1])) next[j] = 1;
      } else if (j > 0 && reach[j - 1] && (tok.kind == Token::any_one || t[j - 1] == tok.c)) {
        next[j] = 1;
      }
    }
    reach.swap(next);
  }
  return reach[t.size()] != 0;
}

FileFilterAnswer evaluate_file_filter(const sql::Expr& filter_in, std::string_view file) {
  using namespace file_filter_impl;
  const sql::Expr& e = unwrap(filter_in);
  switch (e.kind) {
    case sql::ExprKind::literal:
      if (e.literal_kind == sql::LiteralKind::boolean) return from_bool(e.text == "true");
      return FA::unknown;
    case sql::ExprKind::unary:
      if (e.op == "NOT" && e.args.size() == 1) return negate(evaluate_file_filter(e.args[0], file));
      return FA::unknown;
    case sql::ExprKind::binary: {
      if (e.args.size() != 2) return FA::unknown;
      if (e.op == "AND" || e.op == "OR") {
        const FA a = evaluate_file_filter(e.args[0], file);
        const FA b = evaluate_file_filter(e.args[1], file);
        if (e.op == "AND") {
          // One false side settles AND even if the other is unknown: `_file_ = 'a' AND x > 1` is
          // false for file 'b'.
          if (a == FA::false_ || b == FA::false_) return FA::false_;
          if (a == FA::true_ && b == FA::true_) return FA::true_;
          return FA::unknown;
        }
        if (a == FA::true_ || b == FA::true_) return FA::true_;
        if (a == FA::false_ && b == FA::false_) return FA::false_;
        return FA::unknown;
      }
      if (e.op != "=" && e.op != "<>" && e.op != "!=") return FA::unknown;
      const sql::Expr& l = unwrap(e.args[0]);
      const sql::Expr& r = unwrap(e.args[1]);
      const sql::Expr* literal = nullptr;
      if (is_file_column(l) && is_non_null_text_literal(r)) literal = &r;
      if (is_file_column(r) && is_non_null_text_literal(l)) literal = &l;
      if (!literal) return FA::unknown;
      const bool equal = literal->text == file;
      return from_bool(e.op == "=" ? equal : !equal);
    }
    case sql::ExprKind::in_list: {
      if (e.args.empty() || !is_file_column(unwrap(e.args[0]))) return FA::unknown;
      bool found = false;
      for (std::size_t i = 1; i < e.args.size(); ++i) {
        const sql::Expr& v = unwrap(e.args[i]);
        // An item that is not a string literal makes the whole list unknown, even after an earlier
        // item matched.
        if (!is_non_null_text_literal(v)) return FA::unknown;
        found |= v.text == file;
      }
      return from_bool(e.negated ? !found : found);
    }
    case sql::ExprKind::like: {
      // like_matches does no case folding, so a case-insensitive match is left undecided.
      if (e.case_insensitive || e.args.size() < 2 || !is_file_column(unwrap(e.args[0]))) return FA::unknown;
      const sql::Expr& pattern = unwrap(e.args[1]);
      if (!is_non_null_text_literal(pattern)) return FA::unknown;
      std::optional<char32_t> escape;
      if (e.args.size() > 2) {
        const sql::Expr& esc = unwrap(e.args[2]);
        if (!is_non_null_text_literal(esc)) return FA::unknown;
        const std::vector<char32_t> chars = scalars(esc.text);
        if (chars.size() != 1) return FA::unknown;
        escape = chars[0];
      }
      const std::optional<bool> m = like_matches(file, pattern.text, escape);
      if (!m) return FA::unknown;
      return from_bool(e.negated ? !*m : *m);
    }
    default:
      return FA::unknown;
  }
}

bool is_deciding_file_filter(const sql::Expr& filter_in) {
  using namespace file_filter_impl;
  const sql::Expr& e = unwrap(filter_in);
  // NOT around a comparison is a unary node and fails this test, while NOT IN and NOT LIKE carry
  // their negation as a flag and pass. For these shapes unknown depends on the operator and
  // operands, not on the file name, so probing with one name is enough.
  const bool shape = (e.kind == sql::ExprKind::binary && e.op != "AND" && e.op != "OR") ||
                     e.kind == sql::ExprKind::in_list || e.kind == sql::ExprKind::like;
  return shape && evaluate_file_filter(e, "") != FA::unknown;
}

}  // namespace corvane::tessaly
