/*
 * Turns SQL text into a flat token list in one left-to-right pass, stopping at the first error. A
 * single Cursor holds the byte position together with line and column, and all consumption goes
 * through its advance(), so positions stay in step with the text. Each round of tokenize skips
 * white space and comments, records where the token starts, then picks a branch from the first
 * byte, looking further ahead where needed. Keywords are not told apart from names here; both come
 * out as words.
 */
#include "corvane-sql/src/parser/lexer.h"

#include <fmt/format.h>

#include <algorithm>

namespace corvane::sql {
namespace lexer_detail {

// ASCII classes (bytes from 0x80 up are identifier bytes of UTF-8 names).
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ident_start(unsigned char c) { return is_letter(c) || c == '_' || c >= 0x80; }
// `$` may continue a name but not begin one: `a$1` is one word, while a leading `$` ends in the
// unexpected character error.
bool is_ident_part(unsigned char c) { return is_letter(c) || is_digit(c) || c == '_' || c == '$' || c >= 0x80; }

struct Cursor {
  std::string_view in;
  std::size_t pos = 0;
  std::uint32_t line = 1;
  std::uint32_t column = 1;

  bool done() const { return pos >= in.size(); }
  // Reading past the end gives NUL, so lookahead needs no bounds check. A NUL byte in the input
  // looks the same, which is why loops test done() as well.
  char peek(std::size_t ahead = 0) const { return pos + ahead < in.size() ? in[pos + ahead] : '\0'; }
  // Must not be called at the end of input, since it reads in[pos] unchecked. UTF-8 continuation
  // bytes (10xxxxxx) leave the column alone, so a two-byte `é` moves pos by 2 but column by 1.
  void advance() {
    const unsigned char c = static_cast<unsigned char>(in[pos]);
    ++pos;
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++column;
    }
  }
  // Appends the text up to the next `quote` to `out` and stops on the
  // quote, or at the end of input.
  void take_until(char quote, std::string& out) {
    // find gives npos when no quote is left; min turns that into the end of input, and the
    // caller's loop then reports the unterminated token.
    const std::size_t stop = std::min(in.find(quote, pos), in.size());
    out.append(in.substr(pos, stop - pos));
    while (pos < stop) advance();
  }
};

std::unexpected<Error> lex_error(const std::string& what, std::uint32_t line, std::uint32_t column) {
  return fail(ErrorKind::invalid_request, fmt::format("{} at line {}, column {}", what, line, column));
}

}  // namespace lexer_detail

std::string describe_token(const Token& token) {
  switch (token.kind) {
    case TokenKind::end: return "end of input";
    case TokenKind::string: return fmt::format("string literal '{}'", token.text);
    case TokenKind::quoted_ident: return fmt::format("{}{}{}", token.quote, token.text, token.quote);
    default: return fmt::format("'{}'", token.text);
  }
}

Result<std::vector<Token>> tokenize(std::string_view sql) {
  using namespace lexer_detail;
  std::vector<Token> out;
  out.reserve(sql.size() / 4 + 2);  // a token per four bytes covers most statements
  Cursor c{sql};
  while (true) {
    // white space and comments
    while (!c.done()) {
      const char ch = c.peek();
      if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v') {
        c.advance();
      } else if (ch == '-' && c.peek(1) == '-') {
        while (!c.done() && c.peek() != '\n') c.advance();
      } else if (ch == '/' && c.peek(1) == '*') {
        const auto line = c.line, column = c.column;
        c.advance();
        c.advance();
        while (!c.done() && !(c.peek() == '*' && c.peek(1) == '/')) c.advance();
        if (c.done()) return lex_error("Unterminated comment", line, column);
        c.advance();
        c.advance();
      } else {
        break;
      }
    }
    Token tok;
    // Taken before any byte is consumed, so the token and its errors refer to its first character.
    tok.line = c.line;
    tok.column = c.column;
    tok.offset = c.pos;
    if (c.done()) {
      tok.kind = TokenKind::end;
      out.push_back(std::move(tok));
      return out;
    }
    const char ch = c.peek();
    const auto uch = static_cast<unsigned char>(ch);
    if (ch == '\'') {
      tok.kind = TokenKind::string;
      c.advance();
      while (true) {
        if (c.done()) return lex_error("Unterminated string literal", tok.line, tok.column);
        if (c.peek() == '\'') {
          // A doubled quote stands for one quote and the literal goes on: `'it''s'` yields the
          // text it's. A single one closes it.
          if (c.peek(1) == '\'') {
            tok.text.push_back('\'');
            c.advance();
            c.advance();
            continue;
          }
          c.advance();
          break;
        }
        c.take_until('\'', tok.text);
      }
    } else if (ch == '"' || ch == '`') {
      tok.kind = TokenKind::quoted_ident;
      tok.quote = ch;
      c.advance();
      while (true) {
        if (c.done()) return lex_error("Unterminated quoted identifier", tok.line, tok.column);
        if (c.peek() == ch) {
          if (c.peek(1) == ch) {
            tok.text.push_back(ch);
            c.advance();
            c.advance();
            continue;
          }
          c.advance();
          break;
        }
        c.take_until(ch, tok.text);
      }
    } else if (is_digit(uch) || (ch == '.' && is_digit(static_cast<unsigned char>(c.peek(1))))) {
      tok.kind = TokenKind::number;
      while (!c.done() && is_digit(static_cast<unsigned char>(c.peek()))) c.advance();
      // A dot followed by another dot is left out of the number: `1..2` gives `1`, `.` and `.2`.
      if (c.peek() == '.' && c.peek(1) != '.') {
        c.advance();
        while (!c.done() && is_digit(static_cast<unsigned char>(c.peek()))) c.advance();
      }
      // The exponent is taken only if a digit follows, directly or after a sign. Otherwise the `e`
      // stays unread and the check below rejects it, as in `1e`.
      if ((c.peek() == 'e' || c.peek() == 'E') &&
          (is_digit(static_cast<unsigned char>(c.peek(1))) ||
           ((c.peek(1) == '+' || c.peek(1) == '-') && is_digit(static_cast<unsigned char>(c.peek(2)))))) {
        c.advance();
        if (c.peek() == '+' || c.peek() == '-') c.advance();
        while (!c.done() && is_digit(static_cast<unsigned char>(c.peek()))) c.advance();
      }
      // Without this `12abc` would split into a number and a word; it fails with "Invalid number
      // '12a'" instead.
      if (!c.done() && is_ident_start(static_cast<unsigned char>(c.peek()))) {
        return lex_error(fmt::format("Invalid number '{}'", sql.substr(tok.offset, c.pos - tok.offset + 1)),
                         tok.line, tok.column);
      }
      tok.text = std::string(sql.substr(tok.offset, c.pos - tok.offset));
    } else if (is_ident_start(uch)) {
      tok.kind = TokenKind::word;
      while (!c.done() && is_ident_part(static_cast<unsigned char>(c.peek()))) c.advance();
      tok.text = std::string(sql.substr(tok.offset, c.pos - tok.offset));
    } else {
      tok.kind = TokenKind::op;
      // Longest match among "->>", the two-byte operators "<>" "!=" "<="
      // ">=" "||" "::" "->" "==", and the one-byte ones.
      const std::string_view rest = sql.substr(c.pos);
      const char next = c.peek(1);
      std::size_t len = 0;
      if (ch == '-' && next == '>') {
        len = c.peek(2) == '>' ? 3 : 2;
      } else if ((ch == '<' && (next == '>' || next == '=')) || (ch == '>' && next == '=') ||
                 ((ch == '!' || ch == '=') && next == '=') || (ch == '|' && next == '|') ||
                 (ch == ':' && next == ':')) {
        len = 2;
      }
      if (len == 0) {
        // `!`, `|` and `:` are absent because they are valid only within two-byte operators; alone
        // they are errors.
        static constexpr std::string_view kOne = "(),.;=<>+-*/%[]";
        if (kOne.find(ch) == std::string_view::npos) {
          return lex_error(fmt::format("Unexpected character '{}'", ch), tok.line, tok.column);
        }
        len = 1;
      }
      tok.text = std::string(rest.substr(0, len));
      for (std::size_t i = 0; i < len; ++i) c.advance();
    }
    out.push_back(std::move(tok));
  }
}

}  // namespace corvane::sql
