// The SQL session over a catalog snapshot: every mounted Dataset registered
// as a schema of tables (`sources`, `runs`, `steps`, `tool_calls`, `events`,
// the document tables `atif`, `storyline`, `actf`, `openai_msg`, `codex`,
// `claude`, `markdown`, and `records` when it holds compact JSONL) and the
// view `trajectories`; the default Dataset's names also without a schema. Registration does no I/O on Sources: a Source is frozen when a
// query first scans it, once per session.
//
// A CatalogQueryEngine is a value holding shared handles; the session is
// thread-safe (corvane-sql/src/engine/session.h) and keeps the snapshot alive
// for as long as any of its providers lives.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvane-base/src/error.h"
#include "corvane-sql/src/engine/session.h"
#include "corvane-tessaly/src/store/catalog/snapshot/catalog_snapshot.h"

namespace corvane::tessaly {

class SourceFreezer;

// The environment variable that bounds the memory one session's statements
// may hold ("512MiB"; unset or blank: 2 GiB).
inline constexpr std::string_view kQueryMemoryLimitVariable = "TESSALY_QUERY_MEMORY_LIMIT";

struct CatalogQueryEngine {
  sql::SessionPtr session;
  std::shared_ptr<const CatalogSnapshot> snapshot;
  // True when a Dataset has two or more ready Sources that are not directories.
  bool multi_source = false;
  // Set when a Dataset holds trajectory files: statements run with it in
  // their execute options, so joins of the normalized tables of a Dataset
  // with several Sources must match `_file_`.
  std::optional<sql::MultiFileJoinRegistry> join_check;
  // Freezes the Sources for every table of the session, once each.
  std::shared_ptr<SourceFreezer> freezer;
};

// The statement gate's texts for Tessaly sessions ("parse Tessaly SQL", ...).
const sql::StatementGateMessages& tessaly_statement_gate_messages();

// Builds a session from `options` (the gate messages are replaced by
// tessaly_statement_gate_messages()) and registers every Dataset of
// `snapshot` in mount order. Errors carry the failing step's context
// ("register Dataset table", "register default Dataset table", "plan
// Catalog DDL", ...); on error no session remains. Blocks briefly (catalog
// DDL only; no Source is read).
Result<CatalogQueryEngine> register_dataset_schema_views(std::shared_ptr<const CatalogSnapshot> snapshot,
                                                         const sql::QueryRuntimeOptions& options);

// What every command calls after its mount: reads TESSALY_QUERY_MEMORY_LIMIT
// (its error unchanged) and registers the snapshot.
Result<CatalogQueryEngine> open_catalog_query_session(std::shared_ptr<const CatalogSnapshot> snapshot);

// Runs one catalog DDL statement (CREATE SCHEMA, CREATE VIEW) on `session`;
// failures carry "plan Catalog DDL".
Status execute_catalog_ddl(sql::Session& session, std::string_view statement);

}  // namespace corvane::tessaly
