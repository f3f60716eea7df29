// The SQL function pack registered on every connection: JSON functions,
// ordered array_agg, percentiles, regular expressions (RE2), full-text token
// containment, date and string helpers. Internal to the engine.
#pragma once

#include <memory>

#include <sqlite3.h>

#include "corvane-base/src/error.h"
#include "corvane-sql/src/engine/exec_context.h"

namespace corvane::sql {

// Registers the pack on `db`; `context` outlives the connection's statements.
Status register_functions(sqlite3* db, const std::shared_ptr<ExecContext>& context);

}  // namespace corvane::sql
