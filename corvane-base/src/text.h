// Small text helpers shared across the code base. All functions are pure and
// thread-safe; returned views point into the argument.
#pragma once

#include <string>
#include <string_view>

#include "corvane-base/src/utf8.h"  // is_valid_utf8, for the many callers that expect it here

namespace corvane {

// Strips Unicode white space (White_Space property: tab to carriage return,
// space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000) from both ends of UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view s);
// Strips ASCII white space (space, \t, \n, \v, \f, \r) from both ends.
std::string_view trim_ascii_whitespace(std::string_view s);
// ASCII lower-case copy.
std::string ascii_lower(std::string_view s);

}  // namespace corvane
