// The SQL function pack of every connection: JSON functions,
// ordered array_agg, percentiles, regular expressions (RE2), full-text token
// containment, date and string helpers. Internal to the engine.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "corvane-base/src/error.h"
#include "corvane-sql/src/engine/exec_context.h"

namespace corvane::sql {

// Which functions of the pack a connection holds (by a fixed position each);
// empty for none.
using RegisteredFunctions = std::vector<bool>;

// Registers on `db` every function of the pack that `sql` names and
// `registered` does not hold yet, and records it there. A function counts as
// named when its name is a whole word of `sql` (letters, digits, '_' and '$',
// in any case, wherever it stands, quoted or not): SQLite reaches a function
// only by its name in the statement's text, so the functions a statement can
// call are all registered before it is prepared. Registering the whole pack
// costs a connection more than a selective statement's own work. `context`
// outlives the connection's statements. Fails with SQLite's message when a
// registration fails. Not thread-safe for one `db`.
Status register_functions_named_in(sqlite3* db, const std::shared_ptr<ExecContext>& context, std::string_view sql,
                                   RegisteredFunctions& registered);

}  // namespace corvane::sql
