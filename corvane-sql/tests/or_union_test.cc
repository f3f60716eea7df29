// An OR whose branches each narrow a pushed-down scan: SQLite answers it by
// scanning once per branch and dropping rows whose row id it has already
// seen, so row ids must name the same row in every scan of one statement.
#include <gtest/gtest.h>

#include "corvane-sql/tests/engine_fixture.h"

namespace corvane::sql::testing {
namespace or_union_tests {

std::string jsonl_of(const Session& session, const std::string& sql) {
  auto out = session.to_jsonl(sql);
  if (!out) return "error: " + out.error().to_string();
  return *out;
}

TEST(SqlOrUnion, BranchesOverPushedFiltersKeepEveryRowOnce) {
  using arrow::field;
  using arrow::utf8;
  // Rows 3 and 4 are equal: both must come back, once each.
  auto t = table({field("document_id", utf8()), field("source", utf8()), field("n", arrow::int64())},
                 {strings({"a", "b", "c", "c", "c"}), strings({"user", "agent", "user", "user", "system"}),
                  ints({1, 2, 3, 3, 5})});
  auto session = build_query_runtime({});
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE((*session)->register_table("public", "steps", t).has_value());
  struct Case {
    std::string where;
    std::string rows;
  };
  const std::vector<Case> cases = {
      {"document_id = 'a' OR source = 'agent'", "{\"n\":1}\n{\"n\":2}\n"},
      {"document_id = 'c' OR source = 'user'", "{\"n\":1}\n{\"n\":3}\n{\"n\":3}\n{\"n\":5}\n"},
      {"document_id = 'b' OR source = 'user' OR n = 5", "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n{\"n\":3}\n{\"n\":5}\n"},
      {"(document_id = 'c' AND n = 3) OR source = 'system'", "{\"n\":3}\n{\"n\":3}\n{\"n\":5}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    EXPECT_EQ(jsonl_of(**session, "SELECT n FROM steps WHERE " + c.where + " ORDER BY n"), c.rows);
    // Reading the row id as a column too must not change which rows come back.
    EXPECT_EQ(jsonl_of(**session, "SELECT n FROM (SELECT rowid AS r, n FROM steps WHERE " + c.where + ") ORDER BY n"),
              c.rows);
  }
}

}  // namespace or_union_tests
}  // namespace corvane::sql::testing
