// `tessaly query` workloads over a Storyline store of 1,000,000 steps, each
// next to the same statement on native SQLite tables holding the same rows,
// in the same run: a row count, a GROUP BY over steps, a selective equality
// filter served by the btree index, and a join of runs and steps. DuckDB
// (@duckdb/node-api under node, the bench peer of tests/node) runs the same
// statements over CSV copies of the SQLite tables as a reference.
//
//   ./bench/query_bench [--docs N] [--turns T] [--rounds R] [--only NAME]
//                       [--store DIR] [--explain 1] [--duckdb 0]
//                       [--node-modules DIR]
//
// --store keeps the published store in DIR and reuses it on later runs of
// the same shape (for profiling one statement without publishing again).
// --duckdb 0 leaves the DuckDB reference out; without @duckdb/node-api under
// --node-modules (default tests/node/node_modules) it is left out as well.
//
// Prints the machine's load averages, then one line per statement: our
// median, SQLite's median and the ratio.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "corvane-tessaly/src/search/session/catalog_session.h"
#include "corvane-tessaly/src/store/storyline/publish.h"

namespace {

using namespace corvane;
using namespace corvane::tessaly;

// Times four SQL statements on a Storyline store and on in-memory SQLite tables, and compares row
// counts as well as medians. The bench_ helpers derive each cell from document and turn numbers,
// so bench_document and native_tables produce matching rows without copying from one another. main
// publishes or reuses the store, fills SQLite, opens a query session, collects the DuckDB
// reference and only then times the statements one by one. The SQLite side is always rebuilt from
// this shape, so a reused store must have been published with the same docs and turns.
struct QueryBenchShape {
  // With the defaults, 10,000 documents of 100 turns make the 1,000,000 steps.
  int docs = 10'000;
  int turns = 100;
  int rounds = 5;
  std::string only;   // run just this statement
  std::string store;  // reuse (or create and keep) the store here
  bool explain = false;  // print each statement's plan first
  bool duckdb = true;    // run the DuckDB reference
  std::string node_modules = std::string(CORVANE_SOURCE_DIR) + "/tests/node/node_modules";
};

// Zero padding, as in doc-000042, keeps text order equal to numeric order up to six digits.
std::string bench_doc_id(int i) { return fmt::format("doc-{:06}", i); }
// Seven distinct agents, so the join yields seven groups once there are at least seven documents.
std::string bench_agent(int i) { return fmt::format("agent-{}", i % 7); }
std::string bench_source(int turn) { return turn % 2 == 0 ? "user" : "agent"; }
std::string bench_message(int doc, int turn) { return fmt::format("turn {} of document {}: some text", turn, doc); }

// Session and trajectory share one id, and turn ids count from 0. native_tables repeats both
// choices, so a change here has to be made there too.
StorylineDocument bench_document(int i, int turns) {
  StorylineDocument doc;
  doc.session = bench_doc_id(i);
  doc.trajectory = doc.session;
  doc.agent.id = bench_agent(i);
  doc.agent.name = "Bench";
  for (int t = 0; t < turns; ++t) {
    StorylineTurn turn;
    turn.id = t;
    turn.src = bench_source(t);
    turn.msg = json::Value(bench_message(i, t));
    doc.turns.push_back(std::move(turn));
  }
  return doc;
}

// Takes a copy so that sorting leaves the caller's samples alone. The vector must not be empty;
// with an even count the upper middle value is chosen, for example the third smallest of four.
double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Calls run once per round and returns the median in milliseconds. No warm-up round is dropped;
// the median keeps one slow first round from dominating. rounds must be at least 1.
template <class F>
double time_ms(int rounds, F&& run) {
  std::vector<double> samples;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    run();
    samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return median_ms(samples);
}

// For setup statements: an error ends the process, since timings over half-built tables would mean
// nothing.
void sqlite_exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", err ? err : "?");
    std::exit(1);
  }
}

// Prepares, runs and finalizes the statement on each call, so the SQLite figure includes parsing
// and planning.
std::int64_t sqlite_rows(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
  std::int64_t rows = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    // Fetching each cell as text makes SQLite hand over the values, not merely step past the rows.
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) (void)sqlite3_column_text(stmt, c);
    ++rows;
  }
  sqlite3_finalize(stmt);
  return rows;
}

// The caller owns the returned connection and closes it.
sqlite3* native_tables(const QueryBenchShape& shape) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  // The script ends in BEGIN, so all the inserts share one transaction instead of committing one
  // by one. The COMMIT after the loop closes it, and the indexes are built after that, which is
  // cheaper than updating them on each insert.
  sqlite_exec(db,
              "CREATE TABLE runs(document_id TEXT, session_id TEXT, agent_id TEXT, agent_name TEXT);"
              "CREATE TABLE steps(document_id TEXT, session_id TEXT, step_id INTEGER, source TEXT, message_value TEXT);"
              "BEGIN");
  sqlite3_stmt* run = nullptr;
  sqlite3_stmt* step = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO runs VALUES (?, ?, ?, 'Bench')", -1, &run, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO steps VALUES (?, ?, ?, ?, ?)", -1, &step, nullptr);
  for (int i = 0; i < shape.docs; ++i) {
    const std::string id = bench_doc_id(i), agent = bench_agent(i);
    // SQLITE_TRANSIENT makes SQLite take its own copy of the text, so the binding does not depend
    // on the string's lifetime.
    sqlite3_bind_text(run, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(run, 2, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(run, 3, agent.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(run);
    // A stepped statement must be reset before new values can be bound to it.
    sqlite3_reset(run);
    for (int t = 0; t < shape.turns; ++t) {
      // The store receives the message as a JSON string value, so the native cell carries the
      // surrounding quotes as well. The generated text holds nothing that would need JSON
      // escaping.
      const std::string source = bench_source(t), message = "\"" + bench_message(i, t) + "\"";
      sqlite3_bind_text(step, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(step, 2, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(step, 3, t);
      sqlite3_bind_text(step, 4, source.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(step, 5, message.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(step);
      sqlite3_reset(step);
    }
  }
  sqlite3_finalize(run);
  sqlite3_finalize(step);
  // The same indexes the Storyline tables carry on these columns.
  sqlite_exec(db, "COMMIT; CREATE INDEX steps_document ON steps(document_id); CREATE INDEX runs_document ON runs(document_id)");
  return db;
}

// Writes `table` of `db` as CSV with a header; text cells quoted.
void write_csv(sqlite3* db, const std::string& table, const std::filesystem::path& path) {
  // Binary mode keeps newlines exactly as written.
  std::ofstream out(path, std::ios::binary);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, ("SELECT * FROM " + table).c_str(), -1, &stmt, nullptr);
  const int columns = sqlite3_column_count(stmt);
  for (int c = 0; c < columns; ++c) out << (c ? "," : "") << sqlite3_column_name(stmt, c);
  out << "\n";
  std::string cell;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    for (int c = 0; c < columns; ++c) {
      if (c) out << ",";
      if (sqlite3_column_type(stmt, c) == SQLITE_INTEGER) {
        out << sqlite3_column_int64(stmt, c);
        continue;
      }
      // The columns read here are never NULL, because native_tables fills each one; a NULL would
      // give a null pointer.
      cell.assign(reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)),
                  static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)));
      out << '"';
      // Quotes inside a cell are doubled, so a message cell \"a\" is written as \"\"\"a\"\"\".
      for (char ch : cell) out << (ch == '"' ? "\"\"" : std::string(1, ch));
      out << '"';
    }
    out << "\n";
  }
  sqlite3_finalize(stmt);
}

// One DuckDB result: the median time and the row count, which main checks against SQLite's.
struct Reference {
  double ms = 0;
  long long rows = 0;
};

// DuckDB's medians by statement name, from query_bench_duckdb.mjs over CSV
// copies of the native tables; empty (with a note on stderr) when the peer
// is not installed or fails.
std::map<std::string, Reference> duckdb_reference(sqlite3* db, const QueryBenchShape& shape,
                                                  const std::filesystem::path& dir,
                                                  const std::vector<std::pair<std::string, std::string>>& statements) {
  std::map<std::string, Reference> out;
  // Tested before the CSV files are written, so a missing package costs no export time.
  if (!std::filesystem::exists(std::filesystem::path(shape.node_modules) / "@duckdb/node-api")) {
    std::fprintf(stderr, "duckdb: @duckdb/node-api is not under %s (scripts/install-deps installs it)\n",
                 shape.node_modules.c_str());
    return out;
  }
  write_csv(db, "runs", dir / "runs.csv");
  write_csv(db, "steps", dir / "steps.csv");
  std::string plan = "[";
  for (const auto& [name, sql] : statements) {
    // The same filter as in main's loop, so DuckDB does not run statements that will not be
    // printed.
    if (!shape.only.empty() && name != shape.only) continue;
    std::string escaped;
    // Escapes just the double quote and the backslash, which is enough for JSON as long as the
    // statements contain no control characters.
    for (char ch : sql) escaped += (ch == '"' || ch == '\\') ? std::string("\\") + ch : std::string(1, ch);
    // The plan starts as a lone bracket of length 1, so the first entry gets no comma and later
    // ones do. Doubled braces are fmt's way of writing a literal brace.
    plan += fmt::format("{}{{\"name\":\"{}\",\"sql\":\"{}\"}}", plan.size() > 1 ? "," : "", name, escaped);
  }
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before node is started.
  std::ofstream(dir / "statements.json") << plan << "]";
  const std::string command =
      fmt::format("node '{}/bench/query_bench_duckdb.mjs' '{}' '{}' '{}' {} '{}'", CORVANE_SOURCE_DIR, shape.node_modules,
                  (dir / "runs.csv").string(), (dir / "steps.csv").string(), shape.rounds,
                  (dir / "statements.json").string());
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    char name[128];
    Reference r;
    // Expects a name, milliseconds and a row count on each line and ignores lines that do not fit.
    // The width of 127 leaves room for the terminator in name[128].
    if (std::sscanf(line, "%127s %lf %lld", name, &r.ms, &r.rows) == 3) out[name] = r;
  }
  // pclose waits for node and returns its status. On failure even the lines already parsed are
  // dropped, so a partial reference is never shown.
  if (pclose(pipe) != 0) {
    std::fprintf(stderr, "duckdb: the reference run failed\n");
    out.clear();
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  QueryBenchShape shape;
  // Arguments are read as flag and value pairs. A last flag without a value is ignored, and so are
  // unknown flags along with their values.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--only") shape.only = argv[i + 1];
    if (flag == "--store") shape.store = argv[i + 1];
    if (flag == "--explain") shape.explain = std::string(argv[i + 1]) != "0";
    if (flag == "--duckdb") shape.duckdb = std::string(argv[i + 1]) != "0";
    if (flag == "--node-modules") shape.node_modules = argv[i + 1];
    // Converted for every flag but used just by the three numeric ones; text that is not a number
    // becomes 0.
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--docs") shape.docs = value;
    if (flag == "--turns") shape.turns = value;
    if (flag == "--rounds") shape.rounds = value;
  }
  // The process id keeps concurrent runs apart. A store made without --store lives below this
  // directory, so the clean-up at the end removes it too.
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("tessaly-query-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);

  const std::string root = shape.store.empty() ? (dir / "store").string() : shape.store;

  auto started = std::chrono::steady_clock::now();
  // An existing --store directory is taken as it is, and publishing is skipped.
  if (shape.store.empty() || !std::filesystem::exists(shape.store)) {
    auto store = open_storyline_store(root);
    // The comma operator prints the message and then returns 1 from main.
    if (!store) return std::fprintf(stderr, "%s\n", store.error().to_string().c_str()), 1;
    StorylinePublishRequest request;
    request.store = *store;
    // The request pulls documents one at a time and an empty optional ends the sequence, so they
    // need not all be built beforehand. The counter sits behind a shared_ptr so that copies of the
    // callback advance the same position.
    auto next = std::make_shared<int>(0);
    request.documents = [next, shape]() -> Result<std::optional<StorylineDocument>> {
      if (*next == shape.docs) return std::optional<StorylineDocument>();
      return std::optional<StorylineDocument>(bench_document((*next)++, shape.turns));
    };
    request.maintain = true;
    auto published = storyline_publish_generation(std::move(request));
    if (!published) return std::fprintf(stderr, "%s\n", published.error().to_string().c_str()), 1;
    std::printf("store: %d documents, %lld steps, published in %.1f s\n", shape.docs,
                static_cast<long long>(shape.docs) * shape.turns,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
  sqlite3* db = native_tables(shape);

  auto mount = dataset_mount_new("dataset", root);
  auto snapshot = build_catalog_snapshot({*mount}, std::string("dataset"), default_catalog_snapshot_options());
  if (!snapshot) return std::fprintf(stderr, "%s\n", snapshot.error().to_string().c_str()), 1;
  auto engine = open_catalog_query_session(*snapshot);
  if (!engine) return std::fprintf(stderr, "%s\n", engine.error().to_string().c_str()), 1;

  // Picks the middle document: with 10,000 documents that is doc-005000, whose 100 steps are what
  // btree_eq selects out of 1,000,000.
  const std::string probe = bench_doc_id(shape.docs / 2);
  // The same text goes to each engine, so it must stay within SQL they all accept. The names serve
  // as --only values and as keys into the DuckDB results, where sscanf stops at white space, so
  // they cannot contain spaces.
  const std::vector<std::pair<std::string, std::string>> statements = {
      {"count", "SELECT COUNT(*) FROM steps"},
      {"group_by", "SELECT source, COUNT(*) AS n FROM steps GROUP BY source"},
      {"btree_eq", "SELECT step_id, message_value FROM steps WHERE document_id = '" + probe + "'"},
      {"join", "SELECT r.agent_id, COUNT(*) AS n FROM runs r JOIN steps s ON s.document_id = r.document_id "
               "GROUP BY r.agent_id"},
  };
  // The DuckDB process has finished before the first of our own timings begins, so the two do not
  // compete for the machine.
  const std::map<std::string, Reference> duckdb =
      shape.duckdb ? duckdb_reference(db, shape, dir, statements) : std::map<std::string, Reference>{};
  // The machine may be shared: figures are read against the load they ran under.
  if (double load[3]; getloadavg(load, 3) == 3) std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  std::printf("%-10s %12s %12s %8s %12s\n", "statement", "tessaly_ms", "sqlite_ms", "ratio", "duckdb_ms");
  for (const auto& [name, sql] : statements) {
    if (!shape.only.empty() && name != shape.only) continue;
    // The plan is collected outside time_ms and does not affect the figures.
    if (shape.explain) {
      auto plan = engine->session->collect("EXPLAIN " + sql);
      if (!plan) return std::fprintf(stderr, "%s\n", plan.error().to_string().c_str()), 1;
      for (const auto& b : *plan) {
        const arrow::AnyBinaryArray text(b.column(1).data_ptr());
        for (std::int64_t r = 0; r < b.num_rows(); ++r) std::printf("%s\n", std::string(text.view(r)).c_str());
      }
    }
    std::size_t ours_rows = 0;
    const double ours = time_ms(shape.rounds, [&] {
      auto batches = engine->session->collect(sql);
      if (!batches) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), batches.error().to_string().c_str());
        std::exit(1);
      }
      // Reset in each round; otherwise five rounds would report five times the rows.
      ours_rows = 0;
      for (const auto& b : *batches) ours_rows += static_cast<std::size_t>(b.num_rows());
    });
    std::int64_t native_rows = 0;
    const double native = time_ms(shape.rounds, [&] { native_rows = sqlite_rows(db, sql); });
    const auto reference = duckdb.find(name);
    const std::string duckdb_ms = reference == duckdb.end() ? "-" : fmt::format("{:.2f}", reference->second.ms);
    // Compares row counts, not cell values. Without a DuckDB entry just the store and SQLite are
    // compared.
    const bool rows_agree = static_cast<std::int64_t>(ours_rows) == native_rows &&
                            (reference == duckdb.end() || reference->second.rows == native_rows);
    // A ratio above 1 means the store was slower: 30 ms against 20 ms prints 1.50.
    std::printf("%-10s %12.3f %12.3f %8.2f %12s%s\n", name.c_str(), ours, native, ours / native, duckdb_ms.c_str(),
                rows_agree ? "" : "  (row counts differ)");
  }
  sqlite3_close(db);
  std::filesystem::remove_all(dir);
  return 0;
}
