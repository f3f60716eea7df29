// Table providers as SQLite eponymous virtual tables. Internal to the engine.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "corvane-base/src/error.h"
#include "corvane-sql/src/engine/exec_context.h"
#include "corvane-sql/src/engine/provider.h"

namespace corvane::sql {

// What one module hands its virtual table: the provider, the statement's
// execution context, and the scans it started (for EXPLAIN).
struct VtabBinding {
  std::string module;
  std::string display_name;
  TableProviderPtr provider;
  std::shared_ptr<ExecContext> context;
};

// Registers `binding` as an eponymous-only module named binding.module on
// `db`; the connection keeps the binding alive until it closes.
Status register_provider_module(sqlite3* db, std::shared_ptr<VtabBinding> binding);

// Describes the index string that xBestIndex chose (as EXPLAIN QUERY PLAN
// shows it) as filters in our syntax with `?` for values bound at scan time,
// e.g. "filters=[_file_ = ?, step_id > ?], projection=[0, 3], limit=?".
std::string describe_index_plan(const arrow::Schema& schema, std::string_view idx_str);
// The scan that index string asks of the provider, values unbound (NULL):
// what EXPLAIN hands TableProvider::explain_lines.
ScanRequest explain_scan_request(const arrow::Schema& schema, std::string_view idx_str);

// True while this thread declares a virtual table's columns (SQLite runs a
// CREATE TABLE through the authorizer then, which must let it pass).
bool declaring_virtual_table();

// The module name recorded in an index string.
std::string index_plan_module(std::string_view idx_str);

}  // namespace corvane::sql
