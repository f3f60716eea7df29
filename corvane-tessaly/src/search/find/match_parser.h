// The `--match` language: text to MatchNode.
//
//   expression := or ; or := and ("OR" and)* ; and := not ("AND" not)*
//   not := "NOT" not | primary
//   primary := "(" expression ")" | "#" field form | term
//
// A whole text wrapped in one pair of quotes, or plain text without "#",
// "$", parentheses and keyword words, is one content term and skips the
// grammar. Keywords match ignoring ASCII case when not followed by a letter,
// digit or "_". Terms run to white space or a parenthesis outside quotes;
// a term starting with "$" is a JSON predicate PATH<op>VALUE.
//
// Pure functions of their input; thread safe. Callers bound the text length.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-base/src/json/value.h"
#include "corvane-tessaly/src/search/find/match_tree.h"

namespace corvane::tessaly {

// Parses one match text; the first failure is returned (messages such as
// "--match must not be empty", "unexpected token in --match near '{}'",
// "missing ')' in --match expression").
Result<MatchNode> parse_match_expression(std::string_view text);

// Parses each text in order (the first failure wins); none gives nullopt,
// one its tree, several an And of the trees in order.
Result<std::optional<MatchNode>> combine_match_expressions(const std::vector<std::string>& texts);

// Trimmed text; '…' unwrapped with \' unescaped; "…" read as a JSON string
// literal (its reader's message on failure); anything else unchanged.
Result<std::string> unquote_match_text(std::string_view text);

// A predicate value: a whole JSON document when the trimmed text is one,
// else the unquoted text as a string. Empty: "JSON find value must not be
// empty".
Result<json::Value> parse_json_find_value(std::string_view text);

}  // namespace corvane::tessaly
