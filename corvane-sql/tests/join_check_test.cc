/*
 * Checks the rule that joins across a dataset spread over several files must equate the _file_
 * columns of both sides. Each statement is planned three times on one session: with a registry
 * that counts two files, with one that counts a single file, and with no registry. Only the first
 * may refuse it, so a refusal there comes from the join rule and not from SQL that cannot be
 * planned.
 */
#include <gtest/gtest.h>

#include "corvane-sql/src/engine/join_check.h"
#include "corvane-sql/src/engine/session.h"
#include "corvane-sql/tests/engine_fixture.h"

namespace corvane::sql {
namespace {

TEST(MultiFileJoins, RequireFileEqualityWhenADatasetSpansFiles) {
  auto session = testing::make_session();
  // The map gives the number of files per schema, and the second member names the schema that
  // tables written without one belong to. That is why plain steps and dataset.steps are treated
  // alike below.
  MultiFileJoinRegistry two_files{{{"dataset", 2}}, std::string("dataset")};
  MultiFileJoinRegistry one_file{{{"dataset", 1}}, std::string("dataset")};
  const std::string message = "multi-file trajectory joins must include left._file_ = right._file_";
  struct Case {
    std::string sql;
    bool fails_with_two_files;
  };
  // The equality counts in ON, in USING, in WHERE for a comma join, and inside parentheses, but
  // not as one branch of an OR, where rows of different files could still match. Joins hidden in a
  // CTE, a subquery or EXPLAIN are checked too. A single table needs no equality, and neither does
  // the self-join of sources.
  const std::vector<Case> cases = {
      {"SELECT count(*) FROM steps s JOIN tool_calls t ON s.run_id = t.document_id", true},
      {"SELECT count(*) FROM steps s JOIN tool_calls t ON s._file_ = t._file_ AND s.document_id = t.document_id", false},
      {"SELECT count(*) FROM steps s JOIN tool_calls t ON (s.document_id = t.document_id AND (s._file_ = t._file_))", false},
      {"SELECT count(*) FROM steps s JOIN tool_calls t USING (_file_)", false},
      {"SELECT count(*) FROM dataset.steps s, dataset.runs r WHERE s.run_id = r.run_id", true},
      {"SELECT count(*) FROM dataset.steps s, dataset.runs r WHERE s._file_ = r._file_", false},
      {"SELECT count(*) FROM steps s JOIN tool_calls t ON s._file_ = t._file_ OR s.run_id = t.document_id", true},
      {"WITH x AS (SELECT * FROM dataset.steps) SELECT count(*) FROM runs r JOIN x ON x.run_id = r.run_id", true},
      {"SELECT count(*) FROM trajectories t JOIN steps s ON s.run_id = t.run_id", true},
      {"SELECT count(*) FROM trajectories", false},
      {"SELECT count(*) FROM sources a JOIN sources b ON a.status = b.status", false},
      {"SELECT count(*) FROM runs r WHERE r.run_id IN (SELECT s.run_id FROM steps s JOIN tool_calls t ON s.step_id = t.step_id)", true},
      {"EXPLAIN SELECT count(*) FROM steps s JOIN tool_calls t ON s.run_id = t.document_id", true},
  };
  for (const Case& c : cases) {
    auto multi = session->plan(c.sql, two_files);
    if (c.fails_with_two_files) {
      ASSERT_FALSE(multi.has_value()) << c.sql;
      EXPECT_EQ(multi.error().message(), message) << c.sql;
    } else {
      EXPECT_TRUE(multi.has_value()) << c.sql << ": " << multi.error().to_string();
    }
    EXPECT_TRUE(session->plan(c.sql, one_file).has_value()) << c.sql;
    EXPECT_TRUE(session->plan(c.sql).has_value()) << c.sql;
  }
  // Unresolved on both sides: a schema that names no mounted Dataset.
  MultiFileJoinRegistry none{{}, std::nullopt};
  auto unresolved = session->plan("SELECT count(*) FROM steps s JOIN tool_calls t ON s.run_id = t.document_id", none);
  ASSERT_FALSE(unresolved.has_value());
  EXPECT_EQ(unresolved.error().message(), message);
  // Execution applies the rule too.
  ExecuteOptions options;
  options.join_check = two_files;
  EXPECT_FALSE(session->collect("SELECT count(*) FROM steps s JOIN tool_calls t ON s.run_id = t.document_id", options).has_value());
}

}  // namespace
}  // namespace corvane::sql
