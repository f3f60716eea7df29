// Tokenizer of the SQL dialect. Pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"

namespace corvane::sql {

enum class TokenKind : std::uint8_t {
  word,          // keyword or unquoted identifier; `text` as written
  quoted_ident,  // "x" or `x`; `text` unescaped, `quote` the quote char
  string,        // 'x' (also E'..' and X'..' forms are not supported); `text` unescaped
  number,        // 12, 1.5, .5, 1e3; `text` as written
  op,            // punctuation and operators: ( ) , . ; = <> != < <= > >= + - * / % || :: [ ] ->> -> 
  end,           // end of input
};

struct Token {
  TokenKind kind = TokenKind::end;
  std::string text;
  char quote = 0;
  std::uint32_t line = 1;    // 1-based
  std::uint32_t column = 1;  // 1-based, in characters
  std::size_t offset = 0;    // byte offset in the input
};

// Splits `sql` into tokens, skipping white space and `--`/`/* */` comments.
// The last token is always `end`. Fails on an unterminated string, quoted
// identifier or comment, or on a character the dialect does not use, naming
// the line and column.
Result<std::vector<Token>> tokenize(std::string_view sql);

// Describes a token for error messages: `'FROM'`, `end of input`.
std::string describe_token(const Token& token);

}  // namespace corvane::sql
