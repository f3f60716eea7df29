/*
 * Tests a read-only check that judges SQL by its text: how many statements the semicolons suggest
 * and which keyword comes first.
 */
#include <gtest/gtest.h>

#include "corvane-sql/src/parser/text_gate.h"

namespace corvane::sql {
namespace {

TEST(ReadOnlyTextGate, AdmitsOneReadingStatement) {
  const std::string one = "exactly one read-only SQL statement is required";
  const std::string only = "only SELECT, WITH, EXPLAIN SELECT, and EXPLAIN WITH are allowed";
  struct Case {
    std::string sql;
    // No value means that the text is admitted and the message is not looked at.
    std::optional<ErrorKind> kind;
    std::string message;
  };
  // One closing semicolon is allowed, but one inside a string literal counts as a separator.
  // SELECT must be followed by white space, so SELECT( and SELECT* are refused, while a no-break
  // space (bytes C2 A0) is accepted. That literal is split before "1" because a hex escape would
  // take in the digit.
  const std::vector<Case> cases = {
      {"SELECT 1", std::nullopt, ""},
      {"  select 1 ;  ", std::nullopt, ""},
      {"\n\tWITH x AS (SELECT 1) SELECT * FROM x", std::nullopt, ""},
      {"wItH x AS (SELECT 1) SELECT * FROM x", std::nullopt, ""},
      {"EXPLAIN\tSELECT 1", std::nullopt, ""},
      {"SELECT\xC2\xA0" "1", std::nullopt, ""},
      {"SELECT 1;;", ErrorKind::invalid_request, one},
      {"", ErrorKind::invalid_request, one},
      {";", ErrorKind::invalid_request, one},
      {"SELECT 1; SELECT 2", ErrorKind::invalid_request, one},
      {"SELECT ';'", ErrorKind::invalid_request, one},
      {"EXPLAIN ANALYZE SELECT 1", ErrorKind::unsupported, only},
      {"SELECT*FROM t", ErrorKind::unsupported, only},
      {"SELECT(1)", ErrorKind::unsupported, only},
      {"(SELECT 1)", ErrorKind::unsupported, only},
      {"INSERT INTO t VALUES (1)", ErrorKind::unsupported, only},
      {"DROP TABLE t", ErrorKind::unsupported, only},
      {"COPY t TO 'x'", ErrorKind::unsupported, only},
  };
  for (const Case& c : cases) {
    const Status s = check_read_only_sql_text(c.sql);
    if (!c.kind) {
      EXPECT_TRUE(s.has_value()) << c.sql;
      continue;
    }
    ASSERT_FALSE(s.has_value()) << c.sql;
    EXPECT_EQ(s.error().kind(), c.kind) << c.sql;
    EXPECT_EQ(s.error().message(), c.message) << c.sql;
  }
}

}  // namespace
}  // namespace corvane::sql
