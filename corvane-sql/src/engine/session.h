// The SQL session: a catalog of schemas, tables and views over table
// providers, and the execution of read-only statements on SQLite.
//
// A Session is shared (std::shared_ptr) by everything that runs statements in
// it; all member functions are thread-safe and several statements may run at
// once. Each statement runs on its own read-only SQLite connection (extension
// loading off, an authorizer that allows reads only), stepped by its
// QueryStream on the thread that asks for the next batch. A session keeps
// the plans of its recent queries by text and their compiled SQLite
// statements on idle connections, for as long as its catalog is unchanged.
//
// Errors: program errors raised inside providers and functions come back
// with their kind intact; errors of SQLite itself come back without a kind,
// SQLite's message as text. Callers add their own context ("plan SQL").
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-arrow/src/batch/record_batch.h"
#include "corvane-base/src/error.h"
#include "corvane-sql/src/engine/catalog.h"
#include "corvane-sql/src/engine/exec_context.h"
#include "corvane-sql/src/engine/join_check.h"
#include "corvane-sql/src/engine/provider.h"
#include "corvane-sql/src/parser/ast.h"

namespace corvane::sql {

struct Translation;

namespace session_detail {
class ConnectionPool;
class PlanCache;
}

// ---------------------------------------------------------------- runtime options

inline constexpr std::uint64_t kDefaultQueryMemoryLimit = 2'147'483'648;  // 2 GiB
struct QueryRuntimeOptions {
  std::optional<std::uint64_t> memory_limit_bytes;  // absent: unbounded
  std::optional<std::uint64_t> max_spill_bytes;
  std::optional<std::filesystem::path> spill_path;
  // The catalog name that information_schema reports and three-part table
  // names may start with.
  std::string catalog_name = "main";
  // The texts the statement gate fails with.
  StatementGateMessages gate_messages;
};

// Reads the environment variable `variable` at each call: unset, empty or
// blank gives 2 GiB; otherwise a byte size ("512MiB"); invalid values fail
// with "{variable}={value} is invalid: {reason}", values that are not UTF-8
// with "{variable} is not valid UTF-8: ...". The other fields keep their
// defaults.
Result<QueryRuntimeOptions> query_memory_limit_from_env(std::string_view variable);

// Validates the options ("query memory_limit_bytes must be greater than
// zero", "query max_spill_bytes must be greater than zero", "query spill_path
// is not a directory: {}") and builds a session with a fresh memory pool.
Result<std::shared_ptr<class Session>> build_query_runtime(const QueryRuntimeOptions& options);

// Trims and lower-cases a Dataset alias and checks it: "Dataset SQL alias
// '{}' must match [A-Za-z_][A-Za-z0-9_]*", "Dataset SQL alias '{}' is reserved".
Result<std::string> validate_dataset_sql_alias(std::string_view alias);

// ---------------------------------------------------------------- execution

struct ExecuteOptions {
  // Rows per result batch (at least 1).
  std::size_t batch_rows = 8192;
  // The statement is interrupted after this long ("query timed out after {} ms").
  std::optional<std::chrono::milliseconds> timeout;
  // When set, joins are checked by the multi-file join rule after planning.
  std::optional<MultiFileJoinRegistry> join_check;
};

// A running statement. next() runs the statement on the calling thread until
// the next batch is complete; one next() runs at a time. Dropping the stream
// ends the statement.
class QueryStream {
 public:
  virtual ~QueryStream() = default;
  // Output column names, in order.
  virtual const std::vector<std::string>& column_names() const = 0;
  // The next batch, nullopt at the end, or the statement's error.
  virtual Result<std::optional<arrow::RecordBatch>> next() = 0;
  // Interrupts the statement; next() then fails with "query cancelled".
  // Safe from any thread.
  virtual void cancel() = 0;
};

// A planned statement: the gate passed, names resolved, SQLite compiled it.
struct PlannedStatement {
  Statement statement;
  std::string sqlite_sql;  // empty for DESCRIBE
  std::vector<std::string> column_names;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Use build_query_runtime; public for std::make_shared.
  Session(QueryRuntimeOptions options, std::shared_ptr<MemoryPool> pool);
  ~Session();

  const QueryRuntimeOptions& options() const { return options_; }
  const MemoryPool& memory_pool() const { return *pool_; }

  // Catalog. Schema and table names are taken as given (callers pass
  // validated, lower-case names); "public" is the schema of bare names.
  Status create_schema(std::string_view schema, bool if_not_exists);
  // Registers a provider; fails when a table or view of that name exists
  // ("table '{}' already exists") or the schema does not ("schema '{}' does
  // not exist").
  Status register_table(std::string_view schema, std::string_view table, TableProviderPtr provider);
  // How execute_ddl treats CREATE VIEW: `plan` plans the view's query
  // against the catalog first and refuses a view that does not plan;
  // `deferred` records it unplanned, for a view the caller builds from
  // tables it registered itself (a statement using it plans it then).
  enum class ViewCheck : std::uint8_t { plan, deferred };
  // Runs catalog DDL: CREATE SCHEMA [IF NOT EXISTS] and CREATE [OR REPLACE]
  // VIEW (checked as `check` says). Anything else fails with kind unsupported.
  Status execute_ddl(std::string_view sql, ViewCheck check = ViewCheck::plan);
  // Records the view `schema`.`view` (validated, lower-case names) of the
  // query text `query_sql` without parsing or planning it: the first
  // statement that reads the view parses it (a parse error fails such
  // statements under "parse view '<schema>.<view>'"). For views the caller
  // builds from fixed texts over tables it registered itself. Fails as
  // CREATE VIEW does when the schema does not exist or the name is taken.
  Status create_deferred_view(std::string_view schema, std::string_view view, std::string query_sql);
  // The catalog as it is now.
  CatalogStatePtr catalog() const;

  // Gate (one read-only statement, see parse_query_statement, with the
  // options' gate messages) and planning.
  Result<PlannedStatement> plan(std::string_view sql, const std::optional<MultiFileJoinRegistry>& join_check = {}) const;
  // Plans the statement; its stream runs it.
  Result<std::unique_ptr<QueryStream>> execute(std::string_view sql, const ExecuteOptions& options = {}) const;
  // Runs the statement and collects every batch.
  Result<std::vector<arrow::RecordBatch>> collect(std::string_view sql, const ExecuteOptions& options = {}) const;
  // Runs the statement and returns its rows as JSON lines (null cells left
  // out, booleans as true/false, JSON values embedded).
  Result<std::string> to_jsonl(std::string_view sql, const ExecuteOptions& options = {}) const;

 private:
  // Compiles a planned query (or takes it compiled from an idle connection)
  // and starts its stream.
  Result<std::unique_ptr<QueryStream>> run_query(const Statement& statement,
                                                 std::shared_ptr<const Translation> translation,
                                                 const CatalogState& snapshot, const ExecuteOptions& options) const;
  // Records `view` as `schema`.`name` in a new catalog state. Fails with
  // not_found when the schema does not exist, with conflict when a table
  // has the name or (unless `replace`) a view does; does nothing then when
  // `if_not_exists`. Takes `mu_`.
  Status record_view(const std::string& schema, const std::string& name, CatalogView view, bool replace,
                     bool if_not_exists);

  // The current catalog state, ready to change: the state itself when no
  // one else holds it, else a fresh copy that replaces it, so that states
  // handed out (statements, cached plans) never change under their
  // holders. Call with `mu_` held.
  CatalogState& writable_catalog();

  QueryRuntimeOptions options_;
  std::shared_ptr<MemoryPool> pool_;
  // Idle SQLite connections, reused by later statements over the same tables.
  std::shared_ptr<session_detail::ConnectionPool> connections_;
  // Recent queries' parse and translation by text, for the catalog state
  // they were planned against.
  std::shared_ptr<session_detail::PlanCache> plans_;
  mutable std::mutex mu_;
  CatalogStatePtr catalog_;
};

using SessionPtr = std::shared_ptr<Session>;

// Wraps an engine error with a context message (the error keeps its kind,
// message and causes; the context becomes its outermost message).
Error sqlengine_error_with_context(Error error, std::string_view context);

}  // namespace corvane::sql
