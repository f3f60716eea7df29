// JSON Pointer (RFC 6901): "/a/b~1c/0" addresses a member or element; "~0"
// stands for '~' and "~1" for '/' inside a token; "" is the whole document.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-base/src/json/value.h"

namespace corvane::json {

// Escapes one reference token: '~' -> "~0", '/' -> "~1".
std::string pointer_escape(std::string_view token);
// Joins `parent` and one unescaped token: pointer_append("/a", "b/c") == "/a/b~1c".
std::string pointer_append(std::string_view parent, std::string_view token);
// The pointer of `tokens` (unescaped): "" for none, else "/" before each.
std::string pointer_join(const std::vector<std::string>& tokens);
// Splits a pointer into unescaped tokens ("" gives none, "/" one empty
// token). Fails "JSON Pointer must be empty or start with '/'" or "JSON
// Pointer contains an invalid '~' escape" ('~' not followed by '0' or '1').
Result<std::vector<std::string>> pointer_tokens(std::string_view pointer);
// pointer_tokens' check alone.
Status pointer_validate(std::string_view pointer);

// The value at `pointer`, or nullptr when absent or the pointer is malformed.
const Value* pointer_get(const Value& root, std::string_view pointer);
Value* pointer_get(Value& root, std::string_view pointer);

// Puts `value` at `pointer`, creating missing object members along the way
// (as objects). An array index must name an existing element or "-"/the
// length (append). Replaces an existing value. Fails when a token walks into a
// scalar or an array with a non-index token.
Status pointer_insert(Value& root, std::string_view pointer, Value value);

}  // namespace corvane::json
