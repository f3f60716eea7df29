#include "corvane-base/src/process_env.h"
#include "corvane-sql/src/engine/session.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <span>

#include "corvane-arrow/src/array/bitmap.h"
#include "corvane-arrow/src/builder/builder.h"
#include "corvane-base/src/json/write.h"
#include "corvane-base/src/text.h"
#include "corvane-base/src/units.h"
#include "corvane-sql/src/engine/callback_guard.h"
#include "corvane-sql/src/engine/exec_context.h"
#include "corvane-sql/src/engine/functions.h"
#include "corvane-sql/src/engine/translate.h"
#include "corvane-sql/src/engine/value.h"
#include "corvane-sql/src/engine/vtab.h"
#include "corvane-sql/src/parser/expr.h"
#include "corvane-sql/src/parser/parser.h"
#include "corvane-sql/src/parser/render.h"

namespace corvane::sql {

// ---------------------------------------------------------------- runtime options

Result<QueryRuntimeOptions> query_memory_limit_from_env(std::string_view variable) {
  QueryRuntimeOptions options;
  const auto raw = get_process_env(variable);
  if (!raw) {
    options.memory_limit_bytes = kDefaultQueryMemoryLimit;
    return options;
  }
  const std::string value(*raw);
  if (!is_valid_utf8(value)) {
    std::string escaped;
    for (unsigned char c : value) {
      if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') escaped.push_back(static_cast<char>(c));
      else escaped += fmt::format("\\x{:02X}", c);
    }
    return fail(fmt::format("{} is not valid UTF-8: environment variable was not valid unicode: \"{}\"",
                            variable, escaped));
  }
  if (trim_unicode_whitespace(value).empty()) {
    options.memory_limit_bytes = kDefaultQueryMemoryLimit;
    return options;
  }
  auto bytes = parse_byte_size(value);
  if (!bytes) return fail(fmt::format("{}={} is invalid: {}", variable, value, bytes.error().message()));
  options.memory_limit_bytes = *bytes;
  return options;
}

Result<std::shared_ptr<Session>> build_query_runtime(const QueryRuntimeOptions& options) {
  if (options.memory_limit_bytes && *options.memory_limit_bytes == 0) {
    return fail("query memory_limit_bytes must be greater than zero");
  }
  if (options.max_spill_bytes && *options.max_spill_bytes == 0) {
    return fail("query max_spill_bytes must be greater than zero");
  }
  if (options.spill_path) {
    std::error_code ec;
    if (!std::filesystem::is_directory(*options.spill_path, ec)) {
      return fail(fmt::format("query spill_path is not a directory: {}", options.spill_path->string()));
    }
  }
  return std::make_shared<Session>(options, std::make_shared<MemoryPool>(options.memory_limit_bytes));
}

Result<std::string> validate_dataset_sql_alias(std::string_view alias) {
  const std::string lowered = ascii_lower(trim_unicode_whitespace(alias));
  bool ok = !lowered.empty();
  for (std::size_t i = 0; ok && i < lowered.size(); ++i) {
    const auto c = static_cast<unsigned char>(lowered[i]);
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    ok = letter || (i > 0 && c >= '0' && c <= '9');
  }
  if (!ok) return fail(fmt::format("Dataset SQL alias '{}' must match [A-Za-z_][A-Za-z0-9_]*", lowered));
  if (lowered == "public" || lowered == "information_schema") {
    return fail(fmt::format("Dataset SQL alias '{}' is reserved", lowered));
  }
  return lowered;
}

Error sqlengine_error_with_context(Error error, std::string_view context) {
  return std::move(error).context(std::string(context));
}

namespace session_detail {

// ---------------------------------------------------------------- connections

int authorize(void*, int action, const char*, const char* arg2, const char*, const char*) {
  if (declaring_virtual_table()) return SQLITE_OK;
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    case SQLITE_FUNCTION:
      return arg2 && std::string_view(arg2) == "load_extension" ? SQLITE_DENY : SQLITE_OK;
    default:
      return SQLITE_DENY;
  }
}

int progress(void* p) {
  auto* ctx = static_cast<ExecContext*>(p);
  if (ctx->cancelled.load()) return 1;
  if (ctx->deadline && std::chrono::steady_clock::now() >= *ctx->deadline) {
    ctx->timed_out = true;
    return 1;
  }
  return 0;
}

class ConnectionPool;

struct Connection {
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  // The text `stmt` was compiled from when it compiled cleanly (else empty).
  // A finished statement is reset, not finalized, so that the next run of
  // the same text on this connection skips SQLite's prepare.
  std::string stmt_sql;
  std::shared_ptr<ExecContext> context;
  // The functions of the pack registered so far: those the texts prepared
  // on this connection name.
  RegisteredFunctions functions;
  std::optional<std::chrono::milliseconds> timeout;
  StatementGateMessages gate;
  // The providers behind the modules, in module order (see connection_key),
  // and their bindings, whose per-statement part is set at each use.
  std::string key;
  std::vector<std::shared_ptr<VtabBinding>> bindings;
  // Where the connection goes when its statement is done.
  std::weak_ptr<ConnectionPool> home;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (stmt) sqlite3_finalize(stmt);
    if (db) sqlite3_close_v2(db);
  }

  // The error of a failed SQLite call: a program error raised in a callback
  // first, then cancellation and time-out, else SQLite's message.
  Error error(int rc) {
    if (auto e = context->take_error()) return std::move(*e);
    if (context->timed_out.load()) {
      return Error(Detail::timed_out, fmt::format("query timed out after {} ms", timeout ? timeout->count() : 0));
    }
    if (context->cancelled.load()) return Error("query cancelled");
    if (rc == SQLITE_NOMEM) return Error(ErrorKind::resource_exhausted, "Resources exhausted: SQLite is out of memory");
    if (rc == SQLITE_AUTH) {
      return Error(ErrorKind::invalid_request, gate.read_only);
    }
    return Error(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  }
};

// A session's idle connections. Opening a connection (functions, settings,
// one virtual table declared per provider) costs more than a selective
// statement over it, so a finished statement leaves its connection here for
// the next statement that reads the same providers in the same order (the
// modules and their declared columns are then the same). Thread-safe.
class ConnectionPool {
 public:
  // The most recently used idle connection over `key`, preferring one that
  // holds `sql` compiled; null when none is idle.
  std::unique_ptr<Connection> take(const std::string& key, const std::string& sql) {
    std::lock_guard lock(mu_);
    auto found = idle_.rend();
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if ((*it)->key != key) continue;
      if (found == idle_.rend()) found = it;
      if ((*it)->stmt_sql == sql) {
        found = it;
        break;
      }
    }
    if (found == idle_.rend()) return nullptr;
    std::unique_ptr<Connection> conn = std::move(*found);
    idle_.erase(std::next(found).base());
    return conn;
  }
  void give_back(std::unique_ptr<Connection> conn) {
    std::lock_guard lock(mu_);
    if (idle_.size() >= kMostIdle) idle_.erase(idle_.begin());  // the least recently used
    idle_.push_back(std::move(conn));
  }

 private:
  static constexpr std::size_t kMostIdle = 8;
  std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;  // most recently used last
};

// Ends a connection's statement and hands it back to its pool, unless the
// statement was cancelled or timed out (an interrupt may still be pending on
// it) or the session is gone: then it is closed.
struct ConnectionDone {
  void operator()(Connection* conn) const {
    std::unique_ptr<Connection> owned(conn);
    auto home = conn->home.lock();
    if (!home || conn->context->cancelled.load() || conn->context->timed_out.load()) return;
    // Resetting closes the statement's table cursors; the compiled program
    // stays for the next run of the same text.
    if (conn->stmt) sqlite3_reset(conn->stmt);
    conn->timeout.reset();
    conn->context->reset_for_next_statement();
    for (const auto& binding : conn->bindings) binding->expression_filters.clear();
    home->give_back(std::move(owned));
  }
};

using ConnectionPtr = std::unique_ptr<Connection, ConnectionDone>;

// The parse and translation of a session's recent queries by text. Sessions
// run the same texts again and again (reports, exports, one lookup per
// item), and planning costs more than a selective statement itself. An
// entry answers only for the catalog state it was planned against and holds
// that state, so no later state can take its address: a change of tables,
// views or schemas plans afresh. Thread-safe.
class PlanCache {
 public:
  struct Entry {
    std::string sql;
    CatalogStatePtr catalog;
    Statement statement;
    Translation translation;
  };

  std::shared_ptr<const Entry> find(std::string_view sql, const CatalogStatePtr& catalog) {
    std::lock_guard lock(mu_);
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if ((*it)->catalog != catalog || (*it)->sql != sql) continue;
      std::shared_ptr<const Entry> found = *it;
      entries_.erase(std::next(it).base());
      entries_.push_back(found);
      return found;
    }
    return nullptr;
  }

  void put(std::shared_ptr<const Entry> entry) {
    std::lock_guard lock(mu_);
    // Entries of an earlier catalog state can never answer again; dropping
    // them lets go of the providers that state held.
    std::erase_if(entries_, [&](const std::shared_ptr<const Entry>& e) {
      return e->catalog != entry->catalog || e->sql == entry->sql;
    });
    if (entries_.size() >= kMostEntries) entries_.erase(entries_.begin());  // the least recently used
    entries_.push_back(std::move(entry));
  }

 private:
  static constexpr std::size_t kMostEntries = 32;
  std::mutex mu_;
  std::vector<std::shared_ptr<const Entry>> entries_;  // most recently used last
};

// Identifies the providers of a translation in module order.
std::string connection_key(const Translation& translation) {
  std::string key;
  for (const UsedTable& t : translation.tables) key += fmt::format("{}={};", t.module, fmt::ptr(t.provider.get()));
  return key;
}

Result<std::unique_ptr<Connection>> open_new_connection(const Translation& translation,
                                                        const std::shared_ptr<MemoryPool>& pool,
                                                        const StatementGateMessages& gate) {
  // Before SQLite's first use: a connection's page cache then takes memory
  // page by page as it needs it, not a bulk block per connection up front
  // (a statement over virtual tables touches a page or two of it), and
  // SQLite keeps no memory statistics, which cost a global lock on every
  // allocation and which nothing reads (sessions bound their memory
  // themselves). A process that started SQLite earlier keeps its own
  // settings.
  static const bool configured [[maybe_unused]] =
      sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0) == SQLITE_OK &&
      sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  auto conn = std::make_unique<Connection>();
  conn->gate = gate;
  conn->context = std::make_shared<ExecContext>();
  conn->context->pool = pool;
  // One thread at a time uses a connection (its statement's stream, or the
  // planner before it), so SQLite need not lock it on every call; cancel()
  // only calls sqlite3_interrupt, which is safe from any thread.
  const int rc = sqlite3_open_v2(":memory:", &conn->db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return fail(fmt::format("open SQLite connection: {}", sqlite3_errstr(rc)));
  sqlite3* db = conn->db;
  sqlite3_extended_result_codes(db, 0);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  // Double-quoted names are identifiers, never string literals.
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  // LIKE compares case-sensitively in this dialect.
  char* err = nullptr;
  if (sqlite3_exec(db, "PRAGMA case_sensitive_like = ON", nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown";
    sqlite3_free(err);
    return fail("configure SQLite connection: " + msg);
  }
  for (const UsedTable& t : translation.tables) {
    auto binding = std::make_shared<VtabBinding>();
    binding->module = t.module;
    binding->display_name = t.display_name;
    binding->provider = t.provider;
    binding->context = conn->context;
    conn->bindings.push_back(binding);
    CORVANE_TRY(register_provider_module(db, std::move(binding)));
  }
  conn->key = connection_key(translation);
  // From here on only reads: the authorizer refuses everything else at
  // prepare time, whatever the text.
  sqlite3_set_authorizer(db, guarded_authorizer<authorize>, nullptr);
  sqlite3_progress_handler(db, 1000, progress, conn->context.get());
  return conn;
}

// A connection for `translation`: an idle one of `connections` that reads
// the same providers, else a new one, which goes back to `connections` when
// its statement is done.
Result<ConnectionPtr> open_connection(const Translation& translation, const std::shared_ptr<MemoryPool>& pool,
                                      const StatementGateMessages& gate,
                                      const std::shared_ptr<ConnectionPool>& connections) {
  std::unique_ptr<Connection> conn = connections ? connections->take(connection_key(translation), translation.sql) : nullptr;
  if (!conn) {
    CORVANE_ASSIGN_OR_RETURN(conn, open_new_connection(translation, pool, gate));
    conn->home = connections;
  }
  for (std::size_t i = 0; i < translation.tables.size(); ++i) {
    conn->bindings[i]->expression_filters = translation.tables[i].expression_filters;
  }
  return ConnectionPtr(conn.release());
}

Status prepare(Connection& conn, const std::string& sql) {
  // The connection ran this text before and passed every check below then;
  // its program was reset when that statement ended.
  if (conn.stmt && !conn.stmt_sql.empty() && conn.stmt_sql == sql) return {};
  if (conn.stmt) sqlite3_finalize(conn.stmt);
  conn.stmt = nullptr;
  conn.stmt_sql.clear();
  CORVANE_TRY(register_functions_named_in(conn.db, conn.context, sql, conn.functions));
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(conn.db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                    &conn.stmt, &tail);
  if (rc != SQLITE_OK) return fail(conn.error(rc));
  if (!conn.stmt) return fail(ErrorKind::invalid_request, conn.gate.one_statement);
  if (tail && !std::string_view(tail).empty() && trim_ascii_whitespace(tail).size() > 0) {
    return fail(ErrorKind::invalid_request, conn.gate.one_statement);
  }
  if (!sqlite3_stmt_readonly(conn.stmt)) return fail(ErrorKind::invalid_request, conn.gate.read_only);
  conn.stmt_sql = sql;
  return {};
}

// ---------------------------------------------------------------- result batches

// One result column's cells of the batch being built. Text and blob bytes
// go to one buffer rather than a string per cell.
struct ColumnValues {
  struct Cell {
    SqlValue::Kind kind = SqlValue::Kind::null;
    std::int64_t integer = 0;  // text and blob: offset in `bytes`
    double real = 0;
    std::size_t size = 0;  // text and blob
  };
  std::vector<Cell> cells;
  std::string bytes;

  void push(const SqlValue& v) { push_cell(v.kind, v.integer, v.real, v.bytes); }
  void push_cell(SqlValue::Kind kind, std::int64_t integer, double real, std::string_view data) {
    Cell cell{kind, integer, real, 0};
    if (kind == SqlValue::Kind::text || kind == SqlValue::Kind::blob) {
      cell.integer = static_cast<std::int64_t>(bytes.size());
      cell.size = data.size();
      bytes.append(data);
    }
    cells.push_back(cell);
  }
  std::string_view data(const Cell& cell) const {
    return std::string_view(bytes).substr(static_cast<std::size_t>(cell.integer), cell.size);
  }
  void clear() {
    cells.clear();
    bytes.clear();
  }
};

// A Utf8 column of cells that are all text or null: the bytes the cells
// were gathered into become the array's data as they are (in cell order,
// back to back), so no cell is copied a second time.
arrow::Array text_column(const ColumnValues& column) {
  const std::vector<ColumnValues::Cell>& cells = column.cells;
  const auto rows = static_cast<std::int64_t>(cells.size());
  std::vector<std::int32_t> offsets;
  offsets.reserve(cells.size() + 1);
  offsets.push_back(0);
  std::vector<std::uint8_t> validity;
  std::int64_t nulls = 0;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const ColumnValues::Cell& cell = cells[i];
    if (cell.kind == SqlValue::Kind::null) {
      if (validity.empty()) validity.assign(static_cast<std::size_t>(arrow::bits::bytes_for(rows)), 0xff);
      arrow::bits::clear(validity.data(), static_cast<std::int64_t>(i));
      ++nulls;
      offsets.push_back(offsets.back());
      continue;
    }
    offsets.push_back(static_cast<std::int32_t>(cell.integer + static_cast<std::int64_t>(cell.size)));
  }
  arrow::ArrayData data;
  data.type = arrow::utf8();
  data.length = rows;
  data.null_count = nulls;
  data.buffers.push_back(validity.empty() ? nullptr : arrow::Buffer::from_vector(std::move(validity)));
  data.buffers.push_back(arrow::Buffer::from_vector(std::move(offsets)));
  data.buffers.push_back(arrow::Buffer::copy(std::span(reinterpret_cast<const std::uint8_t*>(column.bytes.data()),
                                                       column.bytes.size())));
  return arrow::Array(std::make_shared<const arrow::ArrayData>(std::move(data)));
}

// Builds one result column. SQLite types values, not columns, so the type is
// chosen from the values; `previous` (the column's field in the stream's
// earlier batches) is kept whenever the values allow it, so that a stream's
// batches share one schema unless the values themselves change class.
Result<arrow::Array> build_column(const ColumnValues& column, bool boolean, arrow::Field& field,
                                  const arrow::Field* previous) {
  using K = SqlValue::Kind;
  const std::vector<ColumnValues::Cell>& values = column.cells;
  bool any = false, all_int = true, all_num = true, all_json = true, all_blob = true, all_text = true;
  for (const ColumnValues::Cell& v : values) {
    if (v.kind == K::null) continue;
    any = true;
    all_text &= v.kind == K::text;
    all_int &= v.kind == K::integer;
    all_num &= v.kind == K::integer || v.kind == K::real;
    const bool json = v.kind == K::blob && is_json_blob(column.data(v));
    all_json &= json;
    all_blob &= v.kind == K::blob && !json;
  }
  if (!any) {
    if (previous && previous->type.id != arrow::TypeId::null) {
      field = field.with_type(previous->type);
      field.metadata = previous->metadata;
      return arrow::make_array_of_nulls(previous->type, static_cast<std::int64_t>(values.size()));
    }
    if (boolean) {
      field.type = arrow::boolean();
      return arrow::make_array_of_nulls(arrow::boolean(), static_cast<std::int64_t>(values.size()));
    }
    field.type = arrow::null_type();
    return arrow::make_array_of_nulls(arrow::null_type(), static_cast<std::int64_t>(values.size()));
  }
  if (previous && previous->type.id == arrow::TypeId::float64 && all_num) all_int = false;
  if (previous && previous->type.id == arrow::TypeId::utf8 && !all_json) all_int = all_num = all_blob = false;
  if (previous && previous->type.id == arrow::TypeId::utf8 && all_json && !arrow::is_arrow_json(*previous)) {
    all_int = all_num = all_blob = all_json = false;
  }
  if (boolean && all_int) {
    field.type = arrow::boolean();
    arrow::BooleanBuilder b;
    b.reserve(static_cast<std::int64_t>(values.size()));
    for (const auto& v : values) v.kind == K::null ? b.append_null() : b.append(v.integer != 0);
    return b.finish();
  }
  if (all_int) {
    field.type = arrow::int64();
    arrow::Int64Builder b;
    b.reserve(static_cast<std::int64_t>(values.size()));
    for (const auto& v : values) v.kind == K::null ? b.append_null() : b.append(v.integer);
    return b.finish();
  }
  if (all_num) {
    field.type = arrow::float64();
    arrow::Float64Builder b;
    for (const auto& v : values) {
      if (v.kind == K::null) b.append_null();
      else b.append(v.kind == K::integer ? static_cast<double>(v.integer) : v.real);
    }
    return b.finish();
  }
  if (all_blob) {
    field.type = arrow::binary();
    arrow::BinaryBuilder b;
    for (const auto& v : values) v.kind == K::null ? b.append_null() : b.append(column.data(v));
    return b.finish();
  }
  field.type = arrow::utf8();
  if (all_json) field = field.with_metadata(std::string(arrow::kExtensionNameKey), std::string(arrow::kArrowJsonExtension));
  // Offsets of a Utf8 array are 32-bit: longer columns go through the
  // builder, which reports the overflow.
  if (all_text && column.bytes.size() <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return text_column(column);
  }
  arrow::StringBuilder b;
  for (const auto& v : values) {
    switch (v.kind) {
      case K::null: b.append_null(); break;
      case K::integer: b.append(std::to_string(v.integer)); break;
      case K::real: b.append(json::format_double(v.real)); break;
      case K::text: b.append(column.data(v)); break;
      case K::blob: b.append(json_blob_text(column.data(v))); break;
    }
  }
  return b.finish();
}

Result<arrow::RecordBatch> build_batch(const std::vector<std::string>& names, const std::vector<bool>& booleans,
                                       std::vector<ColumnValues>& columns, std::int64_t rows,
                                       const arrow::SchemaPtr& previous) {
  std::vector<arrow::Field> fields;
  std::vector<arrow::Array> arrays;
  for (std::size_t i = 0; i < names.size(); ++i) {
    arrow::Field f = arrow::field(names[i], arrow::null_type(), true);
    const arrow::Field* prev = previous && i < previous->fields.size() ? &previous->fields[i] : nullptr;
    CORVANE_ASSIGN_OR_RETURN(arrow::Array a, build_column(columns[i], i < booleans.size() && booleans[i], f, prev));
    fields.push_back(std::move(f));
    arrays.push_back(std::move(a));
    columns[i].clear();
  }
  return arrow::RecordBatch::make(arrow::make_schema(std::move(fields)), std::move(arrays), rows);
}

// Appends the current row's cell `i` to `column`, its bytes copied once.
void push_column_value(sqlite3_stmt* stmt, int i, ColumnValues& column) {
  using K = SqlValue::Kind;
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: column.push_cell(K::integer, sqlite3_column_int64(stmt, i), 0, {}); return;
    case SQLITE_FLOAT: column.push_cell(K::real, 0, sqlite3_column_double(stmt, i), {}); return;
    case SQLITE_TEXT: {
      // The text's bytes as they are (connections are UTF-8): asking for
      // text would add a terminator to every value first.
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      column.push_cell(K::text, 0, 0, std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
      return;
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      column.push_cell(K::blob, 0, 0, std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
      return;
    }
    default:
      column.push_cell(K::null, 0, 0, {});
  }
}

// ---------------------------------------------------------------- streams

class VectorStream final : public QueryStream {
 public:
  VectorStream(std::vector<std::string> names, std::vector<arrow::RecordBatch> batches)
      : names_(std::move(names)), batches_(std::move(batches)) {}
  const std::vector<std::string>& column_names() const override { return names_; }
  Result<std::optional<arrow::RecordBatch>> next() override {
    if (cancelled_) return fail("query cancelled");
    if (next_ >= batches_.size()) return std::optional<arrow::RecordBatch>();
    return std::optional<arrow::RecordBatch>(batches_[next_++]);
  }
  void cancel() override { cancelled_ = true; }

 private:
  std::vector<std::string> names_;
  std::vector<arrow::RecordBatch> batches_;
  std::size_t next_ = 0;
  std::atomic<bool> cancelled_{false};
};

// Steps the statement on the thread that asks for the next batch: a
// statement that answers in one batch costs no thread start, no hand-over
// between threads and no thread exit.
class SqliteStream final : public QueryStream {
 public:
  SqliteStream(ConnectionPtr conn, std::vector<std::string> names, std::vector<bool> booleans,
               std::size_t batch_rows)
      : conn_(std::move(conn)), names_(std::move(names)), booleans_(std::move(booleans)),
        batch_rows_(std::max<std::size_t>(batch_rows, 1)), columns_(names_.size()) {
    // Room for a selective statement's first rows up front, rather than
    // growing from nothing a cell at a time; larger results grow it by
    // doubling. A few rows of many columns then take a page or two of fresh
    // memory, not a block per column.
    for (ColumnValues& column : columns_) column.cells.reserve(std::min<std::size_t>(batch_rows_, 16));
  }
  // Nothing runs between calls of next(), so there is nothing to interrupt:
  // the connection goes back to the session's pool.
  ~SqliteStream() override = default;
  const std::vector<std::string>& column_names() const override { return names_; }

  Result<std::optional<arrow::RecordBatch>> next() override {
    std::lock_guard lock(mu_);
    if (!finished_) finished_ = step_batch();
    if (finished_ && !*finished_) return std::unexpected(finished_->error());
    if (pending_) {
      std::optional<arrow::RecordBatch> batch = std::move(pending_);
      pending_.reset();
      return batch;
    }
    return std::optional<arrow::RecordBatch>();  // the end repeats
  }

  void cancel() override {
    conn_->context->cancelled = true;
    sqlite3_interrupt(conn_->db);
  }

 private:
  // Steps until a batch is full (left in pending_, nullopt returned) or the
  // statement ends: the end (with its last rows in pending_) or an error,
  // which later calls repeat.
  std::optional<Status> step_batch() {
    const int ncols = static_cast<int>(names_.size());
    std::int64_t rows = 0;
    while (true) {
      if (conn_->context->cancelled.load()) return Status(fail("query cancelled"));
      const int rc = sqlite3_step(conn_->stmt);
      if (rc == SQLITE_ROW) {
        for (int i = 0; i < ncols; ++i) push_column_value(conn_->stmt, i, columns_[static_cast<std::size_t>(i)]);
        if (static_cast<std::size_t>(++rows) < batch_rows_) continue;
        if (Status built = build(rows); !built) return built;
        return std::nullopt;
      }
      if (rc == SQLITE_DONE) {
        if (rows > 0) {
          if (Status built = build(rows); !built) return built;
        }
        return Status();
      }
      return Status(fail(conn_->error(rc)));
    }
  }

  Status build(std::int64_t rows) {
    CORVANE_ASSIGN_OR_RETURN(arrow::RecordBatch batch, build_batch(names_, booleans_, columns_, rows, previous_));
    // Columns that were all null so far take their type from later batches.
    bool settled = true;
    for (const arrow::Field& f : batch.schema()->fields) settled &= f.type.id != arrow::TypeId::null;
    if (!previous_ || settled) previous_ = batch.schema();
    // The batch must fit in what the session's budget has left while it is
    // handed over.
    const auto bytes = static_cast<std::uint64_t>(batch.total_buffer_size());
    if (!conn_->context->pool->try_reserve(bytes)) return fail(memory_limit_error(bytes, *conn_->context->pool));
    conn_->context->pool->release(bytes);
    pending_ = std::move(batch);
    return {};
  }

  ConnectionPtr conn_;
  std::vector<std::string> names_;
  std::vector<bool> booleans_;
  std::size_t batch_rows_;
  std::mutex mu_;  // one next() at a time
  std::vector<ColumnValues> columns_;
  arrow::SchemaPtr previous_;
  std::optional<arrow::RecordBatch> pending_;
  std::optional<Status> finished_;  // set once the statement ended or failed
};

Result<arrow::RecordBatch> string_batch(const std::vector<std::string>& names,
                                        const std::vector<std::vector<std::string>>& rows) {
  std::vector<arrow::Field> fields;
  std::vector<arrow::Array> arrays;
  for (std::size_t c = 0; c < names.size(); ++c) {
    arrow::StringBuilder b;
    for (const auto& row : rows) b.append(row[c]);
    CORVANE_ASSIGN_OR_RETURN(arrow::Array a, b.finish());
    fields.push_back(arrow::field(names[c], arrow::utf8(), false));
    arrays.push_back(std::move(a));
  }
  return arrow::RecordBatch::make(arrow::make_schema(std::move(fields)), std::move(arrays),
                                  static_cast<std::int64_t>(rows.size()));
}

}  // namespace session_detail

// ---------------------------------------------------------------- Session

Session::Session(QueryRuntimeOptions options, std::shared_ptr<MemoryPool> pool)
    : options_(std::move(options)), pool_(std::move(pool)),
      connections_(std::make_shared<session_detail::ConnectionPool>()),
      plans_(std::make_shared<session_detail::PlanCache>()) {
  auto state = std::make_shared<CatalogState>();
  state->schemas.insert(std::string(kDefaultSchema));
  state->catalog_name = options_.catalog_name;
  state->gate_messages = options_.gate_messages;
  catalog_ = std::move(state);
}

Session::~Session() = default;

CatalogStatePtr Session::catalog() const {
  std::lock_guard lock(mu_);
  return catalog_;
}

CatalogState& Session::writable_catalog() {
  // Nobody else holds the current state (a copy is only taken under mu_,
  // which the caller holds): it changes in place. Registering a Dataset's
  // tables one after another then costs no copy of every table so far.
  if (catalog_.use_count() != 1) {
    catalog_ = std::make_shared<CatalogState>(*catalog_);
  } else {
    // The last other holder's reads happened before it let go.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return const_cast<CatalogState&>(*catalog_);
}

Status Session::create_schema(std::string_view schema, bool if_not_exists) {
  std::lock_guard lock(mu_);
  if (catalog_->schemas.count(std::string(schema))) {
    if (if_not_exists) return {};
    return fail(ErrorKind::conflict, fmt::format("schema '{}' already exists", schema));
  }
  if (schema == kInformationSchema) return fail(ErrorKind::conflict, fmt::format("schema '{}' is reserved", schema));
  writable_catalog().schemas.insert(std::string(schema));
  return {};
}

Status Session::register_table(std::string_view schema, std::string_view table, TableProviderPtr provider) {
  if (!provider) return fail(ErrorKind::invalid_request, "table provider must not be null");
  std::lock_guard lock(mu_);
  const auto key = std::make_pair(std::string(schema), std::string(table));
  if (!catalog_->schemas.count(key.first)) return fail(ErrorKind::not_found, fmt::format("schema '{}' does not exist", schema));
  if (catalog_->tables.count(key) || catalog_->views.count(key)) {
    return fail(ErrorKind::conflict, fmt::format("table '{}.{}' already exists", schema, table));
  }
  writable_catalog().tables[key] = std::move(provider);
  return {};
}

Status Session::execute_ddl(std::string_view sql, ViewCheck check) {
  CORVANE_ASSIGN_OR_RETURN(std::vector<Statement> statements, parse_statements(sql));
  if (statements.size() != 1) return fail(ErrorKind::invalid_request, "catalog DDL must be exactly one statement");
  Statement& st = statements.front();
  auto name_parts = [](const ObjectName& n) {
    std::vector<std::string> parts;
    for (const Ident& id : n.parts) parts.push_back(normalize_ident(id));
    return parts;
  };
  if (st.kind == Statement::Kind::create_schema) {
    const auto parts = name_parts(st.name);
    if (parts.size() != 1) return fail(ErrorKind::invalid_request, "schema names have one part");
    return create_schema(parts[0], st.if_not_exists);
  }
  if (st.kind != Statement::Kind::create_view) {
    return fail(ErrorKind::unsupported, "only CREATE SCHEMA and CREATE VIEW are supported as catalog DDL");
  }
  auto parts = name_parts(st.name);
  if (parts.size() == 1) parts.insert(parts.begin(), std::string(kDefaultSchema));
  if (parts.size() != 2) return fail(ErrorKind::invalid_request, "view names have at most two parts");
  Query query = *st.query;
  if (!st.view_columns.empty()) {
    // Column names given with the view: wrap the query so they apply.
    TableFactor inner;
    inner.kind = TableFactor::Kind::derived;
    inner.subquery = query;
    inner.alias = TableAlias{Ident{"v", 0}, st.view_columns};
    Select outer;
    SelectItem star;
    star.expr.kind = ExprKind::wildcard;
    outer.projection.push_back(star);
    outer.from.push_back(TableWithJoins{inner, {}});
    query = Query{};
    query.body.kind = SetExpr::Kind::select;
    query.body.select = std::move(outer);
  }
  // The view must plan against the catalog as it is.
  if (check == ViewCheck::plan) {
    CatalogStatePtr snapshot = catalog();
    CORVANE_ASSIGN_OR_RETURN(Translation translation, translate_query(query, *snapshot));
    CORVANE_ASSIGN_OR_RETURN(auto conn,
                             session_detail::open_connection(translation, pool_, snapshot->gate_messages, nullptr));
    CORVANE_TRY(session_detail::prepare(*conn, translation.sql));
  }
  return record_view(parts[0], parts[1], CatalogView(std::move(query), std::string(sql)), st.or_replace,
                     st.if_not_exists);
}

Status Session::record_view(const std::string& schema, const std::string& name, CatalogView view, bool replace,
                            bool if_not_exists) {
  std::lock_guard lock(mu_);
  const auto key = std::make_pair(schema, name);
  if (!catalog_->schemas.count(schema)) return fail(ErrorKind::not_found, fmt::format("schema '{}' does not exist", schema));
  if (catalog_->tables.count(key) || (catalog_->views.count(key) && !replace)) {
    if (if_not_exists) return {};
    return fail(ErrorKind::conflict, fmt::format("table '{}.{}' already exists", schema, name));
  }
  writable_catalog().views.insert_or_assign(key, std::move(view));
  return {};
}

Status Session::create_deferred_view(std::string_view schema, std::string_view view, std::string query_sql) {
  return record_view(std::string(schema), std::string(view),
                     CatalogView::deferred(std::move(query_sql), fmt::format("parse view '{}.{}'", schema, view)),
                     false, false);
}

namespace session_detail {

struct Prepared {
  ConnectionPtr conn;
  std::shared_ptr<const Translation> translation;
  std::vector<std::string> names;
};

// Compiles `translation` on a connection of `connections` (or a new one).
Result<Prepared> prepare_translation(std::shared_ptr<const Translation> translation, const CatalogState& catalog,
                                     const std::shared_ptr<MemoryPool>& pool,
                                     const std::shared_ptr<ConnectionPool>& connections) {
  Prepared p;
  p.translation = std::move(translation);
  CORVANE_ASSIGN_OR_RETURN(p.conn, open_connection(*p.translation, pool, catalog.gate_messages, connections));
  CORVANE_TRY(prepare(*p.conn, p.translation->sql));
  const int n = sqlite3_column_count(p.conn->stmt);
  p.names.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(p.conn->stmt, i);
    p.names.push_back(name ? name : "");
  }
  return p;
}

Result<Prepared> prepare_query(const Query& query, const CatalogState& catalog, const std::shared_ptr<MemoryPool>& pool,
                               const std::shared_ptr<ConnectionPool>& connections) {
  CORVANE_ASSIGN_OR_RETURN(Translation translation, translate_query(query, catalog));
  return prepare_translation(std::make_shared<const Translation>(std::move(translation)), catalog, pool, connections);
}

// The one-row answer of a statement that only counts the rows of one
// table (Translation::counts_all_rows): the rows of the provider's
// unfiltered scan reading no column, summed batch by batch. Providers that
// know their row count answer such a scan without decoding anything.
Result<arrow::RecordBatch> row_count_batch(const Prepared& p, const ExecuteOptions& options) {
  const UsedTable& table = p.translation->tables.at(0);
  ScanRequest request;
  request.projection = std::vector<std::size_t>{};
  request.expression_filters = table.expression_filters;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (options.timeout) deadline = std::chrono::steady_clock::now() + *options.timeout;
  CORVANE_ASSIGN_OR_RETURN(std::unique_ptr<arrow::RecordBatchReader> reader, table.provider->scan(request));
  std::int64_t rows = 0;
  while (true) {
    if (deadline && std::chrono::steady_clock::now() >= *deadline)
      return fail(Error(Detail::timed_out, fmt::format("query timed out after {} ms", options.timeout->count())));
    CORVANE_ASSIGN_OR_RETURN(std::optional<arrow::RecordBatch> batch, reader->next());
    if (!batch) break;
    rows += batch->num_rows();
  }
  std::vector<ColumnValues> columns(p.names.size());
  for (ColumnValues& c : columns) c.push(SqlValue::from_int(rows));
  return build_batch(p.names, p.translation->boolean_columns, columns, 1, nullptr);
}

struct ResolvedTable {
  std::string display;
  TableProviderPtr provider;
  const CatalogView* view = nullptr;
};

Result<ResolvedTable> resolve_for_describe(const ObjectName& name, const CatalogState& catalog) {
  std::vector<std::string> parts;
  for (const Ident& id : name.parts) parts.push_back(normalize_ident(id));
  if (parts.size() == 1) parts.insert(parts.begin(), std::string(kDefaultSchema));
  if (parts.size() == 3 && parts[0] == catalog.catalog_name) parts.erase(parts.begin());
  if (parts.size() != 2) return fail(fmt::format("table '{}' not found", fmt::join(parts, ".")));
  const auto key = std::make_pair(parts[0], parts[1]);
  ResolvedTable r;
  r.display = parts[0] + "." + parts[1];
  if (auto it = catalog.tables.find(key); it != catalog.tables.end()) {
    r.provider = it->second;
    return r;
  }
  if (auto it = catalog.views.find(key); it != catalog.views.end()) {
    r.view = &it->second;
    return r;
  }
  return fail(fmt::format("table '{}.{}.{}' not found", catalog.catalog_name, parts[0], parts[1]));
}

Result<arrow::RecordBatch> describe_batch(const ObjectName& name, const CatalogState& catalog,
                                          const std::shared_ptr<MemoryPool>& pool,
                                          const std::shared_ptr<ConnectionPool>& connections) {
  CORVANE_ASSIGN_OR_RETURN(ResolvedTable r, resolve_for_describe(name, catalog));
  std::vector<std::vector<std::string>> rows;
  if (r.provider) {
    for (const arrow::Field& f : r.provider->schema()->fields) rows.push_back({f.name, f.type.to_string(), f.nullable ? "YES" : "NO"});
  } else {
    CORVANE_ASSIGN_OR_RETURN(const Query* query, r.view->query());
    CORVANE_ASSIGN_OR_RETURN(Prepared p, prepare_query(*query, catalog, pool, connections));
    for (int i = 0; i < static_cast<int>(p.names.size()); ++i) {
      const char* decl = sqlite3_column_decltype(p.conn->stmt, i);
      std::string type = "Utf8";
      const std::string d = decl ? decl : "";
      if (d == "BOOLEAN") type = "Boolean";
      else if (d == "BIGINT") type = "Int64";
      else if (d == "DOUBLE") type = "Float64";
      else if (d == "BLOB") type = "Binary";
      if (i < static_cast<int>(p.translation->boolean_columns.size()) && p.translation->boolean_columns[i]) type = "Boolean";
      rows.push_back({p.names[static_cast<std::size_t>(i)], type, "YES"});
    }
  }
  return string_batch({"column_name", "data_type", "is_nullable"}, rows);
}

// Our plan text: the statement, then SQLite's query plan with every provider
// scan shown as the provider, its pushed filters and its own extra lines.
Result<arrow::RecordBatch> explain_batch(const Statement& st, const CatalogState& catalog,
                                         const std::shared_ptr<MemoryPool>& pool,
                                         const std::shared_ptr<ConnectionPool>& connections) {
  const Statement* inner = st.inner.get();
  while (inner && inner->kind == Statement::Kind::explain) inner = inner->inner.get();
  if (!inner) return fail(ErrorKind::invalid_request, "EXPLAIN needs a statement");
  if (inner->kind == Statement::Kind::describe) {
    return string_batch({"plan_type", "plan"}, {{"logical_plan", "DescribeTable: " + render_statement(*inner)}});
  }
  CORVANE_ASSIGN_OR_RETURN(Prepared p, prepare_query(*inner->query, catalog, pool, connections));
  std::map<std::string, const UsedTable*> by_module;
  for (const UsedTable& t : p.translation->tables) by_module[t.module] = &t;
  Connection& conn = *p.conn;
  sqlite3_stmt* eqp = nullptr;
  const std::string eqp_sql = "EXPLAIN QUERY PLAN " + p.translation->sql;
  sqlite3_set_authorizer(conn.db, nullptr, nullptr);
  int rc = sqlite3_prepare_v2(conn.db, eqp_sql.c_str(), -1, &eqp, nullptr);
  sqlite3_set_authorizer(conn.db, guarded_authorizer<authorize>, nullptr);
  if (rc != SQLITE_OK) return fail(conn.error(rc));
  std::map<int, int> depth;  // plan node id -> indentation
  std::string physical;
  while ((rc = sqlite3_step(eqp)) == SQLITE_ROW) {
    const int id = sqlite3_column_int(eqp, 0);
    const int parent = sqlite3_column_int(eqp, 1);
    const std::string detail = reinterpret_cast<const char*>(sqlite3_column_text(eqp, 3));
    const int d = depth.count(parent) ? depth[parent] + 1 : 0;
    depth[id] = d;
    const std::string indent(static_cast<std::size_t>(d) * 2, ' ');
    const std::size_t at = detail.find("VIRTUAL TABLE INDEX ");
    if (at != std::string::npos) {
      const std::size_t colon = detail.find(':', at);
      const std::string idx = colon == std::string::npos ? "" : detail.substr(colon + 1);
      const std::string module = index_plan_module(idx);
      auto it = by_module.find(module);
      if (it != by_module.end()) {
        const UsedTable& t = *it->second;
        physical += fmt::format("{}ProviderScan: table={}, provider={}, {}\n", indent, t.display_name,
                                t.provider->display_name(), describe_index_plan(*t.provider->schema(), idx));
        ScanRequest described = explain_scan_request(*t.provider->schema(), idx);
        described.expression_filters = t.expression_filters;
        for (const std::string& line : t.provider->explain_lines(described)) {
          physical += indent + "  " + line + "\n";
        }
        continue;
      }
    }
    physical += indent + detail + "\n";
  }
  sqlite3_finalize(eqp);
  if (rc != SQLITE_DONE) return fail(conn.error(rc));
  std::vector<std::vector<std::string>> rows = {{"logical_plan", render_query(*inner->query)},
                                                {"physical_plan", physical}};
  if (st.analyze) {
    std::int64_t n = 0;
    const auto start = std::chrono::steady_clock::now();
    while ((rc = sqlite3_step(conn.stmt)) == SQLITE_ROW) ++n;
    if (rc != SQLITE_DONE) return fail(conn.error(rc));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    rows.push_back({"analyze", fmt::format("output_rows={}, elapsed_ms={}", n, ms)});
  }
  return string_batch({"plan_type", "plan"}, rows);
}

}  // namespace session_detail

Result<PlannedStatement> Session::plan(std::string_view sql, const std::optional<MultiFileJoinRegistry>& join_check) const {
  CORVANE_ASSIGN_OR_RETURN(Statement st, parse_query_statement(sql, options_.gate_messages));
  CatalogStatePtr snapshot = catalog();
  PlannedStatement planned;
  if (st.kind == Statement::Kind::query) {
    CORVANE_ASSIGN_OR_RETURN(session_detail::Prepared p, session_detail::prepare_query(*st.query, *snapshot, pool_, connections_));
    planned.sqlite_sql = p.translation->sql;
    planned.column_names = p.names;
  } else if (st.kind == Statement::Kind::describe) {
    CORVANE_TRY(session_detail::resolve_for_describe(st.name, *snapshot));
    planned.column_names = {"column_name", "data_type", "is_nullable"};
  } else {
    const Statement* inner = st.inner.get();
    while (inner && inner->kind == Statement::Kind::explain) inner = inner->inner.get();
    if (inner && inner->kind == Statement::Kind::query) {
      CORVANE_ASSIGN_OR_RETURN(session_detail::Prepared p, session_detail::prepare_query(*inner->query, *snapshot, pool_, connections_));
      planned.sqlite_sql = p.translation->sql;
    }
    planned.column_names = {"plan_type", "plan"};
  }
  if (join_check) CORVANE_TRY(check_multi_file_joins(st, *snapshot, *join_check));
  planned.statement = std::move(st);
  return planned;
}

Result<std::unique_ptr<QueryStream>> Session::execute(std::string_view sql, const ExecuteOptions& options) const {
  CatalogStatePtr snapshot = catalog();
  if (std::shared_ptr<const session_detail::PlanCache::Entry> planned = plans_->find(sql, snapshot)) {
    return run_query(planned->statement, std::shared_ptr<const Translation>(planned, &planned->translation), *snapshot,
                     options);
  }
  CORVANE_ASSIGN_OR_RETURN(Statement st, parse_query_statement(sql, options_.gate_messages));
  if (st.kind == Statement::Kind::describe) {
    CORVANE_ASSIGN_OR_RETURN(arrow::RecordBatch batch, session_detail::describe_batch(st.name, *snapshot, pool_, connections_));
    return std::unique_ptr<QueryStream>(std::make_unique<session_detail::VectorStream>(
        std::vector<std::string>{"column_name", "data_type", "is_nullable"}, std::vector<arrow::RecordBatch>{batch}));
  }
  if (st.kind == Statement::Kind::explain) {
    if (options.join_check) CORVANE_TRY(check_multi_file_joins(st, *snapshot, *options.join_check));
    CORVANE_ASSIGN_OR_RETURN(arrow::RecordBatch batch, session_detail::explain_batch(st, *snapshot, pool_, connections_));
    return std::unique_ptr<QueryStream>(std::make_unique<session_detail::VectorStream>(
        std::vector<std::string>{"plan_type", "plan"}, std::vector<arrow::RecordBatch>{batch}));
  }
  // The statement is kept only for the join check, which reads neither the
  // NULLS order nor the output names that translating in place fills in.
  CORVANE_ASSIGN_OR_RETURN(Translation translated, translate_query_in_place(*st.query, *snapshot));
  auto planned = std::make_shared<session_detail::PlanCache::Entry>(
      session_detail::PlanCache::Entry{std::string(sql), snapshot, std::move(st), std::move(translated)});
  CORVANE_ASSIGN_OR_RETURN(auto stream,
                           run_query(planned->statement, std::shared_ptr<const Translation>(planned, &planned->translation),
                                     *snapshot, options));
  plans_->put(std::move(planned));
  return stream;
}

Result<std::unique_ptr<QueryStream>> Session::run_query(const Statement& st,
                                                        std::shared_ptr<const Translation> translation,
                                                        const CatalogState& snapshot,
                                                        const ExecuteOptions& options) const {
  CORVANE_ASSIGN_OR_RETURN(session_detail::Prepared p,
                           session_detail::prepare_translation(std::move(translation), snapshot, pool_, connections_));
  if (options.join_check) CORVANE_TRY(check_multi_file_joins(st, snapshot, *options.join_check));
  if (p.translation->counts_all_rows) {
    CORVANE_ASSIGN_OR_RETURN(arrow::RecordBatch batch, session_detail::row_count_batch(p, options));
    return std::unique_ptr<QueryStream>(
        std::make_unique<session_detail::VectorStream>(std::move(p.names), std::vector<arrow::RecordBatch>{batch}));
  }
  p.conn->timeout = options.timeout;
  if (options.timeout) p.conn->context->deadline = std::chrono::steady_clock::now() + *options.timeout;
  return std::unique_ptr<QueryStream>(std::make_unique<session_detail::SqliteStream>(
      std::move(p.conn), std::move(p.names), p.translation->boolean_columns, options.batch_rows));
}

Result<std::vector<arrow::RecordBatch>> Session::collect(std::string_view sql, const ExecuteOptions& options) const {
  CORVANE_ASSIGN_OR_RETURN(auto stream, execute(sql, options));
  std::vector<arrow::RecordBatch> out;
  while (true) {
    CORVANE_ASSIGN_OR_RETURN(auto batch, stream->next());
    if (!batch) return out;
    out.push_back(std::move(*batch));
  }
}

Result<std::string> Session::to_jsonl(std::string_view sql, const ExecuteOptions& options) const {
  CORVANE_ASSIGN_OR_RETURN(auto batches, collect(sql, options));
  std::string out;
  for (const arrow::RecordBatch& b : batches) append_json_lines(b, out);
  return out;
}

}  // namespace corvane::sql
