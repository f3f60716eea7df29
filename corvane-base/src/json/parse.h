// JSON text to Value.
//
// Errors name the failure and where it was found, in the form
// "<message> at line <L> column <C>" (1-based line; column counts the bytes
// of the line up to and including the offending byte, 0 at the start of a
// line). Messages: "EOF while parsing a value", "EOF while parsing a string",
// "EOF while parsing a list", "EOF while parsing an object", "expected value",
// "expected `:`", "expected `,` or `]`", "expected `,` or `}`",
// "key must be a string", "invalid escape", "invalid number",
// "invalid unicode code point", "lone leading surrogate in hex escape",
// "unexpected end of hex escape", "control character (\u0000-\u001F) found
// while parsing a string", "trailing comma", "trailing characters",
// "recursion limit exceeded", "duplicate key `k`" (only when asked for).
#pragma once

#include <cstddef>
#include <string_view>

#include "corvane-base/src/error.h"
#include "corvane-base/src/json/value.h"

namespace corvane::json {

struct ParseOptions {
  // At most this many arrays/objects may be open at once minus one: the
  // default 128 admits 127 levels and fails on the 128th.
  std::size_t depth_budget = 128;
  // Fail on a repeated key in one object instead of keeping the last value.
  bool reject_duplicate_keys = false;
};

// Parses exactly one JSON value; only white space may follow it. The error
// carries Detail::unexpected_eof when the text ended inside the value and
// Detail::invalid_data otherwise.
Result<Value> parse(std::string_view text, const ParseOptions& options = {});

}  // namespace corvane::json
