/*
 * Tests the SQL front end from text to tokens, to statements or expressions, and back to text.
 * Much of it is table driven: a case pairs an input with the exact rendering, keyword or error
 * message expected. The rendering tests rely on round_trip, which sends the output through the
 * parser a second time. The later tests cover the nesting limit, the gate that admits only reading
 * statements, filter expressions as trees, and random token sequences.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "corvane-sql/src/parser/expr.h"
#include "corvane-sql/src/parser/lexer.h"
#include "corvane-sql/src/parser/parser.h"
#include "corvane-sql/src/parser/render.h"

namespace corvane::sql {
namespace {

// Parses, renders, parses the rendering again and renders once more: both
// renderings must be equal (rendering is a fixed point).
std::string round_trip(const std::string& sql) {
  // The EXPECT checks do not stop the function, so each failed parse needs its own return before
  // the result is used. The text returned then matches no expected rendering. The same path
  // catches input that parses into zero or several statements, which the first EXPECT alone would
  // let through.
  auto parsed = parse_statements(sql);
  EXPECT_TRUE(parsed.has_value()) << sql << "\n" << (parsed ? "" : parsed.error().to_string());
  if (!parsed || parsed->size() != 1) return "<error>";
  const std::string first = render_statement(parsed->front());
  auto again = parse_statements(first);
  EXPECT_TRUE(again.has_value()) << first << "\n" << (again ? "" : again.error().to_string());
  if (!again) return "<error>";
  EXPECT_EQ(render_statement(again->front()), first);
  return first;
}

TEST(SqlParser, RendersStatementsOfTheDialect) {
  struct Case {
    std::string sql;
    std::string rendered;
  };
  // Where the two texts differ, the renderer has normalized the input. Keywords and type names
  // become upper case, a table alias gains AS, LEFT OUTER JOIN loses OUTER, desc becomes DESCRIBE,
  // a closing semicolon goes, and the WITHIN GROUP order moves into the argument list. Function
  // names keep their spelling, as count and COUNT show. In "- -1" the space must survive, because
  // "--1" would read back as a comment.
  const std::vector<Case> cases = {
      {"select 1", "SELECT 1"},
      {"SELECT a, b AS c, t.* FROM ds.runs t WHERE x = 'it''s' ORDER BY a DESC NULLS LAST LIMIT 5 OFFSET 2",
       "SELECT a, b AS c, t.* FROM ds.runs AS t WHERE x = 'it''s' ORDER BY a DESC NULLS LAST LIMIT 5 OFFSET 2"},
      {"VALUES (1, 'a'), (2, NULL)", "VALUES (1, 'a'), (2, NULL)"},
      {"WITH s AS (SELECT 1 AS x) SELECT * FROM s", "WITH s AS (SELECT 1 AS x) SELECT * FROM s"},
      {"SELECT a FROM t UNION ALL SELECT b FROM u INTERSECT SELECT c FROM v",
       "SELECT a FROM t UNION ALL SELECT b FROM u INTERSECT SELECT c FROM v"},
      {"select count(*), count(distinct a) filter (where b > 1) from t group by c having count(*) > 2",
       "SELECT count(*), count(DISTINCT a) FILTER (WHERE b > 1) FROM t GROUP BY c HAVING count(*) > 2"},
      {"SELECT array_agg(s.step_id ORDER BY s.step_id, s.x DESC) FROM steps s",
       "SELECT array_agg(s.step_id ORDER BY s.step_id, s.x DESC) FROM steps AS s"},
      {"SELECT row_number() OVER (PARTITION BY a ORDER BY b ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) FROM t",
       "SELECT row_number() OVER (PARTITION BY a ORDER BY b ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) FROM t"},
      {"SELECT CAST(NULL AS BIGINT), x::varchar, CASE WHEN a THEN 1 ELSE 2 END FROM t",
       "SELECT CAST(NULL AS BIGINT), x::VARCHAR, CASE WHEN a THEN 1 ELSE 2 END FROM t"},
      {"SELECT * FROM a LEFT OUTER JOIN b ON a.id = b.id CROSS JOIN c FULL JOIN d USING (k)",
       "SELECT * FROM a LEFT JOIN b ON a.id = b.id CROSS JOIN c FULL JOIN d USING (k)"},
      {"SELECT \"Weird \"\"name\"\"\" FROM \"main\".\"temp\"", "SELECT \"Weird \"\"name\"\"\" FROM \"main\".\"temp\""},
      {"select x from t where a not in (1, 2) and b not like 'x%' escape '\\' and c ilike 'Q' and d between 1 and 2",
       "SELECT x FROM t WHERE a NOT IN (1, 2) AND b NOT LIKE 'x%' ESCAPE '\\' AND c ILIKE 'Q' AND d BETWEEN 1 AND 2"},
      {"SELECT * FROM t WHERE a IS NOT NULL OR b IS TRUE OR c IS DISTINCT FROM d",
       "SELECT * FROM t WHERE a IS NOT NULL OR b IS TRUE OR c IS DISTINCT FROM d"},
      {"SELECT (SELECT COUNT(*) FROM x WHERE EXISTS (SELECT 1)) AS n", "SELECT (SELECT COUNT(*) FROM x WHERE EXISTS (SELECT 1)) AS n"},
      {"SELECT * FROM (SELECT 1) sub, LATERAL (SELECT 2) l", "SELECT * FROM (SELECT 1) AS sub, LATERAL (SELECT 2) AS l"},
      {"DESCRIBE ds.runs", "DESCRIBE ds.runs"},
      {"desc runs", "DESCRIBE runs"},
      {"EXPLAIN ANALYZE VERBOSE SELECT 1", "EXPLAIN ANALYZE VERBOSE SELECT 1"},
      {"CREATE SCHEMA IF NOT EXISTS logs", "CREATE SCHEMA IF NOT EXISTS logs"},
      {"CREATE VIEW logs.trajectories AS SELECT r.* FROM logs.runs r", "CREATE VIEW logs.trajectories AS SELECT r.* FROM logs.runs AS r"},
      {"SELECT -x, - -1, 1 - (2 - 3), (1 + 2) * 3, a || b FROM t", "SELECT -x, - -1, 1 - (2 - 3), (1 + 2) * 3, a || b FROM t"},
      {"SELECT DATE '2024-01-02', INTERVAL '1' DAY, EXTRACT(year FROM ts), [1, 2][1]",
       "SELECT DATE '2024-01-02', INTERVAL '1' DAY, EXTRACT(YEAR FROM ts), [1, 2][1]"},
      {"SELECT approx_percentile_cont(x, 0.5) WITHIN GROUP (ORDER BY y) FROM t",
       "SELECT approx_percentile_cont(x, 0.5 ORDER BY y) FROM t"},
      {"SELECT sum(x) OVER w FROM t WINDOW w AS (PARTITION BY y)", "SELECT sum(x) OVER w FROM t WINDOW w AS (PARTITION BY y)"},
      {"SELECT 1;", "SELECT 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip(c.sql), c.rendered) << c.sql;
}

// Statements outside the reading dialect still parse, but only as kind other with a keyword that
// names them. After a WITH clause the keyword comes from the statement that follows, so WITH ...
// INSERT reports INSERT. CREATE TABLE is a keyword of two words.
TEST(SqlParser, ParsesWriteAndSessionStatementsAsOther) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"INSERT INTO t VALUES (1)", "INSERT"},
      {"update t set a = 1", "UPDATE"},
      {"DELETE FROM t", "DELETE"},
      {"WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x", "INSERT"},
      {"ATTACH DATABASE 'x.db' AS y", "ATTACH"},
      {"PRAGMA writable_schema = 1", "PRAGMA"},
      {"CREATE TABLE t (a INT)", "CREATE TABLE"},
      {"DROP TABLE t", "DROP"},
      {"SET x = 1", "SET"},
      {"SHOW TABLES", "SHOW"},
      {"BEGIN", "BEGIN"},
      {"COPY t TO 'x'", "COPY"},
  };
  for (const auto& [sql, keyword] : cases) {
    auto parsed = parse_statements(sql);
    ASSERT_TRUE(parsed.has_value()) << sql;
    ASSERT_EQ(parsed->size(), 1u) << sql;
    EXPECT_EQ(parsed->front().kind, Statement::Kind::other) << sql;
    EXPECT_EQ(parsed->front().keyword, keyword) << sql;
  }
}

TEST(SqlParser, ErrorsNameThePosition) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT FROM t", "Expected an expression, found 'FROM' at line 1, column 8"},
      {"SELECT a FROM t WHERE", "Expected an expression, found end of input at line 1, column 22"},
      {"SELECT 'abc", "Unterminated string literal at line 1, column 8"},
      {"SELECT a\nFROM t t2 t3", "Expected end of statement, found 't3' at line 2, column 11"},
      {"FROB x", "Expected an SQL statement, found 'FROB' at line 1, column 1"},
      {"SELECT a ? b", "Unexpected character '?' at line 1, column 10"},
      {"SELECT * FROM a JOIN b", "Expected ON or USING after JOIN, found end of input at line 1, column 23"},
  };
  for (const auto& [sql, message] : cases) {
    auto parsed = parse_statements(sql);
    ASSERT_FALSE(parsed.has_value()) << sql;
    EXPECT_EQ(parsed.error().message(), message) << sql;
    EXPECT_EQ(parsed.error().kind(), ErrorKind::invalid_request);
  }
}

TEST(SqlTokenizer, SplitsOperatorsByLongestMatch) {
  // The longest operator wins at each position, so "x->>->" splits into "->>" and "->" rather than
  // into "->", ">" and "->". Two dashes start a comment that runs to the end of the line, which is
  // why "a-->b" leaves only a before the newline.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"a->>b", {"a", "->>", "b"}},
      {"a->b", {"a", "->", "b"}},
      {"a-->b\nc", {"a", "c"}},  // a comment, not an arrow
      {"a<>b!=c<=d>=e==f", {"a", "<>", "b", "!=", "c", "<=", "d", ">=", "e", "==", "f"}},
      {"a<b>c=d", {"a", "<", "b", ">", "c", "=", "d"}},
      {"a||b::c", {"a", "||", "b", "::", "c"}},
      {"(a,b).c;[d]%e/f*g+h-i", {"(", "a", ",", "b", ")", ".", "c", ";", "[", "d", "]", "%", "e", "/", "f", "*", "g", "+", "h", "-", "i"}},
      {"x->>->", {"x", "->>", "->"}},
  };
  for (const auto& [sql, texts] : cases) {
    auto tokens = tokenize(sql);
    ASSERT_TRUE(tokens.has_value()) << sql;
    // The extra token is the end marker that closes the list, also checked below.
    ASSERT_EQ(tokens->size(), texts.size() + 1) << sql;
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ((*tokens)[i].text, texts[i]) << sql << " #" << i;
    EXPECT_EQ(tokens->back().kind, TokenKind::end) << sql;
  }
  // A lone !, | or : is no operator and is refused at its own position. An empty message marks
  // input that must tokenize: "a -" is incomplete SQL, but that is for the parser to find.
  const std::vector<std::pair<std::string, std::string>> errors = {
      {"a ! b", "Unexpected character '!' at line 1, column 3"},
      {"a | b", "Unexpected character '|' at line 1, column 3"},
      {"a : b", "Unexpected character ':' at line 1, column 3"},
      {"a -", ""},
  };
  for (const auto& [sql, message] : errors) {
    auto tokens = tokenize(sql);
    if (message.empty()) {
      EXPECT_TRUE(tokens.has_value()) << sql;
      continue;
    }
    ASSERT_FALSE(tokens.has_value()) << sql;
    EXPECT_EQ(tokens.error().message(), message) << sql;
  }
}

TEST(SqlTokenizer, QuotedTextKeepsDoubledQuotesAndPositions) {
  // The position of the following token shows whether the tokenizer kept count while it read the
  // quoted text.
  struct Case {
    std::string sql;
    TokenKind kind;
    std::string text;
    std::uint32_t next_line, next_column;  // of the token after the quoted one
  };
  const std::vector<Case> cases = {
      {"'it''s' x", TokenKind::string, "it's", 1, 9},
      {"'' x", TokenKind::string, "", 1, 4},
      {"'a\nb' x", TokenKind::string, "a\nb", 2, 4},
      {"'\xc3\xa9t\xc3\xa9' x", TokenKind::string, "\xc3\xa9t\xc3\xa9", 1, 7},
      {"\"a\"\"b\" x", TokenKind::quoted_ident, "a\"b", 1, 8},
      {"`a``b` x", TokenKind::quoted_ident, "a`b", 1, 8},
      {"\"it's\" x", TokenKind::quoted_ident, "it's", 1, 8},
  };
  for (const Case& c : cases) {
    auto tokens = tokenize(c.sql);
    ASSERT_TRUE(tokens.has_value()) << c.sql;
    // The three tokens are the quoted one, x and the end marker.
    ASSERT_EQ(tokens->size(), 3u) << c.sql;
    EXPECT_EQ((*tokens)[0].kind, c.kind) << c.sql;
    EXPECT_EQ((*tokens)[0].text, c.text) << c.sql;
    EXPECT_EQ((*tokens)[1].text, "x") << c.sql;
    EXPECT_EQ((*tokens)[1].line, c.next_line) << c.sql;
    EXPECT_EQ((*tokens)[1].column, c.next_column) << c.sql;
  }
  // In 'ab'' the last two quotes are read as one escaped quote, so the string is still open when
  // the input ends. As in the parser's errors, the position is that of the opening quote.
  const std::vector<std::pair<std::string, std::string>> errors = {
      {"x 'ab''", "Unterminated string literal at line 1, column 3"},
      {"x\n \"ab", "Unterminated quoted identifier at line 2, column 2"},
      {"x `ab``", "Unterminated quoted identifier at line 1, column 3"},
  };
  for (const auto& [sql, message] : errors) {
    auto tokens = tokenize(sql);
    ASSERT_FALSE(tokens.has_value()) << sql;
    EXPECT_EQ(tokens.error().message(), message) << sql;
  }
}

TEST(SqlParser, NestingLimitStopsDeepInput) {
  // 200 open parentheses are well past the limit of 50 and 20 are well below it, so the test does
  // not pin down the exact boundary.
  std::string deep = "SELECT " + std::string(200, '(') + "1" + std::string(200, ')');
  auto parsed = parse_statements(deep);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_NE(parsed.error().message().find("SQL nesting exceeds the limit of 50"), std::string::npos);
  std::string shallow = "SELECT " + std::string(20, '(') + "1" + std::string(20, ')');
  EXPECT_TRUE(parse_statements(shallow).has_value());
  // Long flat chains are not nesting.
  std::string chain = "SELECT 1";
  // A chain of 2000 additions must parse although it is far longer than the limit, so operators on
  // one level must not each use up a level of nesting.
  for (int i = 0; i < 2000; ++i) chain += " + 1";
  EXPECT_TRUE(parse_statements(chain).has_value());
  std::string nots = "SELECT " ;
  // Each NOT takes the rest of the expression as its operand, so 100 of them do nest and must be
  // refused even without parentheses.
  for (int i = 0; i < 100; ++i) nots += "NOT ";
  EXPECT_FALSE(parse_statements(nots + "TRUE").has_value());
}

TEST(SqlParser, QueryGateAcceptsOnlyReadStatements) {
  // The caller names itself in the gate's texts.
  const StatementGateMessages app{"parse App SQL", "App query accepts exactly one SQL statement",
                                  "App query only accepts SELECT/VALUES/DESCRIBE/EXPLAIN statements"};
  const std::string only = app.read_only;
  const std::string one = app.one_statement;
  // An empty message means the statement is accepted. Empty text and a lone semicolon hold no
  // statement and get the same message as two statements. The gate looks through EXPLAIN, so
  // EXPLAIN INSERT is refused while nested EXPLAINs over a SELECT pass. It also refuses CREATE
  // VIEW, which the parser itself can read and render.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT 1", ""},
      {"SELECT 1;", ""},
      {"VALUES (1)", ""},
      {"DESCRIBE dataset.runs", ""},
      {"EXPLAIN SELECT 1", ""},
      {"EXPLAIN ANALYZE SELECT 1", ""},
      {"EXPLAIN EXPLAIN SELECT 1", ""},
      {"(SELECT 1) UNION (SELECT 2)", ""},
      {"", one},
      {"  ;  ", one},
      {"SELECT 1; SELECT 2", one},
      {"INSERT INTO t VALUES (1)", only},
      {"UPDATE t SET a = 1", only},
      {"DELETE FROM t", only},
      {"WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x", only},
      {"ATTACH 'x' AS y", only},
      {"PRAGMA foo", only},
      {"CREATE TABLE t (a INT)", only},
      {"CREATE VIEW v AS SELECT 1", only},
      {"DROP TABLE t", only},
      {"SET a = 1", only},
      {"SHOW TABLES", only},
      {"EXPLAIN INSERT INTO t VALUES (1)", only},
  };
  for (const auto& [sql, message] : cases) {
    auto st = parse_query_statement(sql, app);
    if (message.empty()) {
      EXPECT_TRUE(st.has_value()) << sql << ": " << (st ? "" : st.error().to_string());
    } else {
      ASSERT_FALSE(st.has_value()) << sql;
      EXPECT_EQ(st.error().message(), message) << sql;
    }
  }
  auto bad = parse_query_statement("SELEC 1", app);
  ASSERT_FALSE(bad.has_value());
  // The message holds only the caller's text, without the parser's own description of the problem.
  EXPECT_EQ(bad.error().message(), "parse App SQL");
  // Without the caller's texts the gate speaks for no application.
  EXPECT_EQ(parse_query_statement("SELEC 1").error().message(), "parse SQL");
  EXPECT_EQ(parse_query_statement("SELECT 1; SELECT 2").error().message(), "query accepts exactly one SQL statement");
}

TEST(SqlExpression, ParsesFilterText) {
  // Rendering changes the form but not the content: != becomes <>, keywords and true become upper
  // case, and the number -1.5e3 keeps its spelling.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a = 1", "a = 1"},
      {"\"Mixed Case\" <> 'x' AND b IN (1, 2, 3)", "\"Mixed Case\" <> 'x' AND b IN (1, 2, 3)"},
      {"NOT (a IS NULL) OR b IS NOT NULL", "NOT (a IS NULL) OR b IS NOT NULL"},
      {"name LIKE 'ab%' AND score >= -1.5e3", "name LIKE 'ab%' AND score >= -1.5e3"},
      {"t.col != true", "t.col <> TRUE"},
      {"x between 1 and 10 and y < 3", "x BETWEEN 1 AND 10 AND y < 3"},
  };
  for (const auto& [text, rendered] : cases) {
    auto e = parse_expression(text);
    ASSERT_TRUE(e.has_value()) << text << ": " << e.error().to_string();
    EXPECT_EQ(render_expr(*e), rendered);
  }
  auto e = parse_expression("a = 1 AND (b = 2 OR c = 'q')");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, ExprKind::binary);
  EXPECT_EQ(e->op, "AND");
  // Written parentheses stay in the tree as a node of their own, so code that walks it must step
  // through them to reach the OR. The column search does so, and it lists the names in the order
  // a, b, c.
  EXPECT_EQ(e->args[1].kind, ExprKind::nested);
  EXPECT_EQ(referenced_column_names(*e), (std::vector<std::string>{"a", "b", "c"}));
  // An expression must be complete and use up the whole text: a missing operand and a leftover b
  // are both errors.
  EXPECT_FALSE(parse_expression("a = ").has_value());
  EXPECT_FALSE(parse_expression("a = 1 b").has_value());
}

TEST(SqlExpression, RendersRewrittenTreesWithNeededParentheses) {
  auto e = parse_expression("a = 1 OR b = 2");
  ASSERT_TRUE(e);
  // The OR is joined to an AND from outside, without a parenthesis node. The rendering has to add
  // the parentheses, since AND binds tighter and the _file_ condition would otherwise apply only
  // to b = 2. The quote in x'y is doubled on output.
  Expr combined = make_binary(*e, "AND", make_binary(make_column({{"_file_"}}), "=", make_string_literal("x'y")));
  EXPECT_EQ(render_expr(combined), "(a = 1 OR b = 2) AND _file_ = 'x''y'");
  Expr rewritten = combined;
  // The callback replaces nodes in place. The literal_kind test keeps the string 'x''y' as it is
  // while both numbers become 9.
  rewrite_expr(rewritten, [](Expr& node) {
    if (node.kind == ExprKind::literal && node.literal_kind == LiteralKind::number) node = make_number_literal("9");
  });
  EXPECT_EQ(render_expr(rewritten), "(a = 9 OR b = 9) AND _file_ = 'x''y'");
}

TEST(SqlParser, RandomTokenSoupNeverCrashes) {
  const std::vector<std::string> pieces = {
      "SELECT", "FROM", "WHERE", "(", ")", ",", "a", "t.b", "*", "1", "'s'", "=", "AND", "OR", "NOT", "IN",
      "JOIN", "ON", "GROUP", "BY", "ORDER", "LIMIT", "WITH", "AS", "UNION", "CASE", "WHEN", "THEN", "END",
      "::", "INT", "[", "]", "OVER", "PARTITION", "count", "EXPLAIN", "DESCRIBE", ";", "VALUES", "IS", "NULL",
      "LIKE", "BETWEEN", "-", "+", "\"q\"", "CAST", "FILTER", "DISTINCT", "LATERAL", "EXISTS", "INSERT"};
  // The fixed seed and the plain use of % make each run produce the same inputs, as the standard
  // defines the output of mt19937 but not that of its distributions. A failure can thus be
  // repeated.
  std::mt19937 rng(20240611);
  int parsed_ok = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string sql;
    // Each text has 1 to 24 pieces, and the space after each one keeps neighbours from merging
    // into one token.
    const int n = 1 + static_cast<int>(rng() % 24);
    for (int k = 0; k < n; ++k) sql += pieces[rng() % pieces.size()] + " ";
    auto result = parse_statements(sql);
    if (result) {
      ++parsed_ok;
      for (const auto& st : *result) {
        const std::string text = render_statement(st);
        // Statements of kind other are rendered too, but their text does not have to parse again.
        // For the rest, only a successful second parse is required, not an equal rendering.
        if (st.kind != Statement::Kind::other) {
          auto again = parse_statements(text);
          EXPECT_TRUE(again.has_value()) << sql << " => " << text;
        }
      }
    }
  }
  // Makes sure the rounds were not all rejected, in which case the rendering checks above would
  // not have run.
  EXPECT_GT(parsed_ok, 0);
}

}  // namespace
}  // namespace corvane::sql
