// The Warehouse's cheap textual gate for SQL that arrives over HTTP: exactly
// one statement that starts with SELECT or WITH (or EXPLAIN followed by one
// of them). It does not tokenise: a semicolon inside a string literal counts
// as a second statement. Pure; thread-safe.
#pragma once

#include <string_view>

#include "corvane-base/src/error.h"

namespace corvane::sql {

// Succeeds for an admissible text. Fails with kind invalid_request and
// "exactly one read-only SQL statement is required" (empty text, or a
// semicolon other than one trailing one), or kind unsupported and "only
// SELECT, WITH, EXPLAIN SELECT, and EXPLAIN WITH are allowed".
Status check_read_only_sql_text(std::string_view sql);

}  // namespace corvane::sql
