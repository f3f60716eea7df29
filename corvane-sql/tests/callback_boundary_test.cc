// Exceptions raised inside SQLite callbacks end the statement with an SQL
// error; they never unwind through SQLite's C frames.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <new>
#include <stdexcept>
#include <string>

#include "corvane-sql/src/engine/callback_guard.h"
#include "corvane-sql/src/engine/session.h"

namespace corvane::sql {
namespace {

// The argument count picks the exception: shape() throws std::bad_alloc and shape(1) throws
// std::runtime_error, so one function covers both ways the guard has to report a failure.
void throwing_function(sqlite3_context*, int argc, sqlite3_value**) {
  if (argc == 0) throw std::bad_alloc();
  throw std::runtime_error("geometry is malformed");
}

struct StepOutcome {
  int rc;
  std::string message;
};

// Prepares, steps once and finalizes. One step is enough, since it yields either the first row or
// the error. The checks inside use EXPECT because gtest's ASSERT macros need a function that
// returns void.
StepOutcome run_one(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  const int rc = sqlite3_step(stmt);
  // Copy the text before sqlite3_finalize: sqlite3_errmsg returns memory that SQLite owns and may
  // overwrite on the next call on this connection.
  StepOutcome out{rc, sqlite3_errmsg(db)};
  sqlite3_finalize(stmt);
  return out;
}

TEST(SqlCallbackBoundary, ThrowingFunctionGivesAnSqlError) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  // SQLite treats each arity as a separate function, so the name is registered once for zero
  // arguments and once for one.
  for (int args : {0, 1}) {
    ASSERT_EQ(sqlite3_create_function_v2(db, "shape", args, SQLITE_UTF8, nullptr, guarded_function<throwing_function>,
                                         nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  const StepOutcome thrown = run_one(db, "SELECT shape(1)");
  EXPECT_EQ(thrown.rc, SQLITE_ERROR);
  EXPECT_EQ(thrown.message, "SQL function failed: geometry is malformed");
  const StepOutcome exhausted = run_one(db, "SELECT shape()");
  // Running out of memory keeps its own result code and is not folded into SQLITE_ERROR as the
  // runtime_error above is.
  EXPECT_EQ(exhausted.rc, SQLITE_NOMEM);
  // The connection stays usable.
  EXPECT_EQ(run_one(db, "SELECT 1").rc, SQLITE_ROW);
  sqlite3_close(db);
}

// A provider that throws where it should have returned an error, either when
// the scan starts or while rows are pulled.
class ThrowingTable final : public TableProvider {
 public:
  explicit ThrowingTable(bool on_next) : on_next_(on_next) {
    schema_ = arrow::make_schema({arrow::field("n", arrow::int64())});
  }
  const arrow::SchemaPtr& schema() const override { return schema_; }
  Result<std::unique_ptr<arrow::RecordBatchReader>> scan(const ScanRequest&) const override {
    // Throws before a reader exists, so the exception starts in the call that opens the scan.
    if (!on_next_) throw std::runtime_error("scan exploded");
    struct Reader final : arrow::RecordBatchReader {
      arrow::SchemaPtr schema_;
      const arrow::SchemaPtr& schema() const override { return schema_; }
      // Throws on the first pull, after scan() has already returned successfully.
      Result<std::optional<arrow::RecordBatch>> next() override { throw std::runtime_error("batch exploded"); }
    };
    auto reader = std::make_unique<Reader>();
    // The reader holds its own schema pointer, because schema() hands out a reference to a member
    // of the reader.
    reader->schema_ = schema_;
    return std::unique_ptr<arrow::RecordBatchReader>(std::move(reader));
  }

 private:
  bool on_next_;
  arrow::SchemaPtr schema_;
};

TEST(SqlCallbackBoundary, ThrowingTableProviderGivesAnInternalError) {
  // Each mode gets a new session, so the second run cannot be affected by the failure of the
  // first, and the name "shaky" is free again.
  for (bool on_next : {false, true}) {
    auto session = *build_query_runtime({});
    ASSERT_TRUE(session->register_table("public", "shaky", std::make_shared<ThrowingTable>(on_next)));
    auto out = session->to_jsonl("SELECT n FROM shaky");
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), ErrorKind::internal);
    EXPECT_NE(out.error().message().find(on_next ? "batch exploded" : "scan exploded"), std::string::npos)
        << out.error().to_string();
    // The session keeps working after the failed statement.
    auto again = session->to_jsonl("SELECT 1 AS one");
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
  }
}

}  // namespace
}  // namespace corvane::sql
