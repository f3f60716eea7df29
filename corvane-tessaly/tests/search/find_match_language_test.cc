// The --match language: accepted texts with their trees and display text,
// refused texts with their exact messages, and the SQL of the leaves.
#include <gtest/gtest.h>

#include "corvane-tessaly/src/search/find/match_parser.h"
#include "corvane-base/src/json/write.h"
#include "corvane-tessaly/src/search/find/match_sql.h"

namespace corvane::tessaly {
namespace find_match_language_tests {

// Feeds --match texts through parse_match_expression and checks what comes out at each later
// stage: the display text, the tree itself, the error message, or the SQL rendered from it. The
// two table tests loop over input and expected output pairs, while the others build expected trees
// by hand or pass parsed leaves on to the SQL functions. Full-text terms are not compiled here, so
// the scope test supplies their SQL in a map. Each test parses its own trees, and no state passes
// between tests.
struct Accepted {
  std::string text;
  // Display text drops grouping, so it cannot stand in for the tree: "(a OR b) AND c" is shown as
  // a OR b AND c, which would parse as a OR (b AND c).
  std::string display;
};

TEST(FindMatchLanguage, AcceptedTextsAndTheirDisplayText) {
  // Near misses sit beside the plain cases. ORDER does not start an OR, yet "or(b)" does, because
  // the parenthesis ends the word. Inside a field, "and" and balanced parentheses are plain text,
  // and a quoted ")" does not close it. "$.a=b>=c" splits at >=, leaving "$.a=b" as the path. A
  // text that begins and ends with a single quote is one quoted term, even with OR in the middle.
  const std::vector<Accepted> cases = {
      {"retry the upload", R"(#content("retry the upload"))"},
      {"ORDER by date", R"(#content("ORDER by date"))"},
      {"  \"retry the upload\" ", R"(#content("retry the upload"))"},
      {R"('it\'s')", R"(#content("it's"))"},
      {"error OR warning", R"(#content("error") OR #content("warning"))"},
      {"a AND b OR c AND d", R"(#content("a") AND #content("b") OR #content("c") AND #content("d"))"},
      {"NOT NOT x", R"(NOT (NOT (#content("x"))))"},
      {"(a OR b) AND c", R"(#content("a") OR #content("b") AND #content("c"))"},
      {"a or(b)", R"(#content("a") OR #content("b"))"},
      {"'a", R"(#content("'a"))"},
      {"#agent(x)", R"(#assistant("x"))"},
      {"#model_name(gpt) and #user (x)", R"(#model("gpt") AND #user("x"))"},
      {"#content(f(x) and g)", R"(#content("f(x) and g"))"},
      {R"~(#content(")"))~", R"~(#content(")"))~"},
      {R"(#user(" keep  spaces "))", R"(#user(" keep  spaces "))"},
      {"#json.metrics($.latency_ms) >= 1000", R"(#json.metrics("$.latency_ms") >= 1000)"},
      {"#json('$.a') = 'x y'", R"(#json("$.a") = "x y")"},
      {"$.tool=bash", R"(#json("$.tool") = "bash")"},
      {"$.ok=true AND $.n>=5", R"(#json("$.ok") = true AND #json("$.n") >= 5)"},
      {"$.a=b>=c", R"(#json("$.a=b") >= "c")"},
      {"$.v=[1,2] OR $.o={\"a\":1}", R"(#json("$.v") = [1,2] OR #json("$.o") = {"a":1})"},
      {"'x' OR 'y'", R"(#content("x' OR 'y"))"},
      {"\"$.a=1\"", R"(#content("$.a=1"))"},
      {"ab\"c d\"e OR z", R"(#content("ab\"c d\"e") OR #content("z"))"},
      {"清华大学 OR 北京", R"(#content("清华大学") OR #content("北京"))"},
  };
  for (const auto& c : cases) {
    auto tree = parse_match_expression(c.text);
    // A text that fails to parse ends the whole test, since there is no tree to render; a wrong
    // display text only marks its own case and the loop goes on.
    ASSERT_TRUE(tree.has_value()) << c.text << ": " << tree.error().to_string();
    EXPECT_EQ(render_match_text(*tree), c.display) << c.text;
  }
}

TEST(FindMatchLanguage, TreeShapes) {
  // AND binds tighter than OR, so the root is an OR over two AND nodes.
  auto tree = parse_match_expression("a AND b OR c AND d");
  ASSERT_TRUE(tree.has_value());
  const MatchNode a = match_text(FindTextField::content, "a"), b = match_text(FindTextField::content, "b");
  const MatchNode c = match_text(FindTextField::content, "c"), d = match_text(FindTextField::content, "d");
  EXPECT_EQ(*tree, match_or({match_and({a, b}), match_and({c, d})}));
  // Parentheses are kept as structure: the inner AND stays a child node and is not merged into a
  // flat a, b, c.
  auto nested = parse_match_expression("a AND (b AND c)");
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(*nested, match_and({a, match_and({b, c})}));
  // A quoted empty string is a valid term when written as a bare operand, although blank input and
  // an empty #content() are refused.
  auto quoted_empty = parse_match_expression("\"\" OR a");
  ASSERT_TRUE(quoted_empty.has_value());
  EXPECT_EQ(*quoted_empty, match_or({match_text(FindTextField::content, ""), a}));

  auto metrics = parse_match_expression("#json.metrics($.latency_ms) >= 1000");
  ASSERT_TRUE(metrics.has_value());
  // std::get throws if the root is some other kind of node, so this line also checks that the text
  // became a single JSON predicate.
  const auto& p = std::get<JsonPredicate>(metrics->node);
  EXPECT_EQ(p.column, std::optional<std::string>("metrics"));
  EXPECT_EQ(p.path, "$.latency_ms");
  EXPECT_EQ(p.op, JsonFindOp::ge);
  EXPECT_TRUE(match_tree_uses_metrics_json(*metrics));
  EXPECT_TRUE(match_tree_has_json_predicate(*metrics));
  EXPECT_FALSE(match_tree_has_text_term(*metrics));
  // A dot with no name after it gives a column that is present but empty, which differs from
  // having no column at all.
  auto empty_column = parse_match_expression("#json.($.a) = 1");
  ASSERT_TRUE(empty_column.has_value());
  EXPECT_EQ(std::get<JsonPredicate>(empty_column->node).column, std::optional<std::string>(""));

  // Each expression is parsed separately and the resulting trees are joined under one AND.
  auto combined = combine_match_expressions({"a", "#user(b)"});
  ASSERT_TRUE(combined.has_value() && combined->has_value());
  EXPECT_EQ(**combined, match_and({a, match_text(FindTextField::user, "b")}));
  // The outer result says whether parsing worked and the inner optional whether there is any
  // condition, so an empty list is a success without a tree.
  auto none = combine_match_expressions({});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // Two of the three expressions are bad; the error returned belongs to the earlier one, "(b".
  auto bad = combine_match_expressions({"a", "(b", "#nope(x)"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "missing ')' in --match expression");
}

struct Refused {
  std::string text;
  std::string message;
};

TEST(FindMatchLanguage, RefusedTextsGiveExactMessages) {
  // Field names are case-sensitive, unlike the AND and OR operators, which also work in lower
  // case.
  const std::string unknown_field =
      "unknown find text field '#User'; expected #content, #message, #user, #assistant, #system, #reasoning, "
      "#observation, #prompt, #model, #env, or #all";
  // The text after "near" is cut to 24 characters, here twelve letters each followed by a space. A
  // leading AND is taken as a term, so the complaint points at x. For #Nope("x" the missing
  // parenthesis is reported before the unknown name. Spaces around the operator are refused in the
  // short $.a form but accepted after #json(...).
  const std::vector<Refused> cases = {
      {"", "--match must not be empty"},
      {" \t ", "--match must not be empty"},
      {"error warning #user(x)", "unexpected token in --match near 'warning #user(x)'"},
      {"a AND b c d e f g h i j k l m n o p q r s", "unexpected token in --match near 'c d e f g h i j k l m n '"},
      {"AND x", "unexpected token in --match near 'x'"},
      {"a OR", "expected a find predicate near ''"},
      {"a OR )", "expected a find predicate near ')'"},
      {"(a", "missing ')' in --match expression"},
      {"('a)", "unterminated quote in --match expression"},
      {"#User(x)", unknown_field},
      {"#(x)", "missing field name after '#'"},
      {"#user x", "find field '#user' must use '#user(...)'"},
      {"#content()", "find text field '#content' must not be empty"},
      {"#content(  )", "find text field '#content' must not be empty"},
      {"#content(\"x\"", "missing ')' in --match field expression"},
      {"#Nope(\"x\"", "missing ')' in --match field expression"},
      {"#json($.a)", "JSON find predicate must use one of =, !=, >, >=, <, <="},
      {"#json($.a) =", "expected a find predicate near ''"},
      {"$.x=", "JSON find value must not be empty"},
      {"$.x", "JSON find predicate must use PATH=VALUE"},
      {"$.a = 1", "JSON find predicate must use PATH=VALUE"},
  };
  for (const auto& c : cases) {
    auto tree = parse_match_expression(c.text);
    // The streamed message is evaluated only when the assertion fails, which is exactly when there
    // is a tree to render.
    ASSERT_FALSE(tree.has_value()) << c.text << " parsed as " << render_match_text(*tree);
    EXPECT_EQ(tree.error().message(), c.message) << c.text;
  }
  // Double-quoted texts that are not JSON strings fail with the JSON reader's message.
  for (const std::string text : {"\"x\" OR \"y\"", "#user(\"\\q\")"}) {
    auto tree = parse_match_expression(text);
    ASSERT_FALSE(tree.has_value()) << text;
    EXPECT_FALSE(tree.error().message().empty());
  }
}

TEST(FindMatchLanguage, JsonPredicateSql) {
  // Passes the leaf's value on as JSON text, so a string reaches json_predicate_sql with its
  // double quotes still on.
  auto sql_of = [](const std::string& text, std::string_view column) -> Result<std::string> {
    auto tree = parse_match_expression(text);
    if (!tree) return fail(tree.error());
    if (!std::holds_alternative<JsonPredicate>(tree->node)) return fail("not a JSON predicate");
    const auto& p = std::get<JsonPredicate>(tree->node);
    return json_predicate_sql(column, p, json::to_string(p.value));
  };
  // Range operators with a number cast the extracted value to DOUBLE, so the comparison is numeric
  // and not textual.
  EXPECT_EQ(*sql_of("$.latency_ms>=1000", "metrics"), "CAST(json_extract(metrics, '$.latency_ms') AS DOUBLE) >= 1000");
  // Equality compares JSON text with JSON text, which is why the double quotes stay inside the SQL
  // literal.
  EXPECT_EQ(*sql_of("$.tool=bash", "metrics"), "json_extract(metrics, '$.tool') = '\"bash\"'");
  EXPECT_EQ(*sql_of("#json($.tool) != \"it's\"", "extra"), "json_extract(extra, '$.tool') <> '\"it''s\"'");
  // A single quote in the path is doubled just as one in the value is; otherwise it would end the
  // SQL literal early.
  EXPECT_EQ(*sql_of("#json(\"$.a'b\") < 2.5", "extra"), "CAST(json_extract(extra, '$.a''b') AS DOUBLE) < 2.5");
  // Large and small numbers are written out in plain digits: 1e21 becomes 1 followed by 21 zeros.
  EXPECT_EQ(*sql_of("$.n>1e21", "extra"), "CAST(json_extract(extra, '$.n') AS DOUBLE) > 1000000000000000000000");
  EXPECT_EQ(*sql_of("$.n<=0.000001", "extra"), "CAST(json_extract(extra, '$.n') AS DOUBLE) <= 0.000001");
  // The text parses, and the refusal comes only when SQL is built, because bash has no numeric
  // order.
  auto range = sql_of("$.tool>bash", "metrics");
  ASSERT_FALSE(range.has_value());
  EXPECT_EQ(range.error().message(), "JSON range comparisons require a numeric value");
}

TEST(FindMatchLanguage, HitConditionsAndJoining) {
  const std::vector<FtsHit> hits = {{"doc'1", 3}, {"d2", -4}};
  // One condition is produced per hit, in hit order. The last argument is appended as it stands,
  // so it has to bring its own leading " AND ".
  EXPECT_EQ(fts_hit_condition("a'b.lance", hits, " AND (source = 'user')"),
            (std::vector<std::string>{
                "(_file_ = 'a''b.lance' AND document_id = 'doc''1' AND step_id = 3 AND (source = 'user'))",
                "(_file_ = 'a''b.lance' AND document_id = 'd2' AND step_id = -4 AND (source = 'user'))"}));
  const std::vector<std::string> four = {"a", "b", "c", "d"}, three = {"a", "b", "c"};
  // Conditions are joined by halves, not in a chain, which keeps nesting shallow for long lists:
  // four split into 2 and 2, three into 1 and 2.
  EXPECT_EQ(join_sql_conditions(four, SqlJoin::and_), "((a AND b) AND (c AND d))");
  EXPECT_EQ(join_sql_conditions(three, SqlJoin::and_), "(a AND (b AND c))");
  // An empty list gives the neutral value of the operator: AND over nothing admits each row, OR
  // over nothing admits none.
  EXPECT_EQ(join_sql_conditions({}, SqlJoin::and_), "TRUE");
  EXPECT_EQ(join_sql_conditions({}, SqlJoin::or_), "FALSE");
  EXPECT_EQ(join_sql_conditions(std::vector<std::string>{"x"}, SqlJoin::or_), "x");
}

TEST(FindMatchLanguage, RenderMatchSqlByScope) {
  auto tree = parse_match_expression("retry AND NOT $.tool=bash");
  ASSERT_TRUE(tree.has_value());
  TermConditions terms;
  // The key is the text together with its field, so the same word under another field would need
  // its own entry.
  terms[TextTerm{"retry", FindTextField::content}] = "R";
  // A predicate without a column is tested against both metrics and extra. NOT wraps the whole OR,
  // so a match in either column excludes the row.
  EXPECT_EQ(*render_match_sql(*tree, terms, true),
            "(R AND NOT ((json_extract(metrics, '$.tool') = '\"bash\"' OR json_extract(extra, '$.tool') = "
            "'\"bash\"')))");
  auto runs = parse_match_expression("#json.meta($.k) = 1");
  ASSERT_TRUE(runs.has_value());
  // An empty term map is enough here because the tree has no text term. The same tree is refused
  // below when the last argument is true, so that flag decides which columns exist.
  EXPECT_EQ(*render_match_sql(*runs, {}, false), "(json_extract(meta, '$.k') = '1')");
  auto refused = render_match_sql(*runs, {}, true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "JSON column 'meta' is not available for this find scope");
  // The parser accepts a path without '$'; the check happens at rendering.
  auto no_dollar = parse_match_expression("#json(a.b) = 1");
  ASSERT_TRUE(no_dollar.has_value());
  EXPECT_EQ(render_match_sql(*no_dollar, {}, false).error().message(), "JSON find path must start with '$'");
  // A text term with no entry in the map is an error and is not silently dropped from the
  // condition.
  EXPECT_EQ(render_match_sql(*tree, {}, true).error().message(), "internal error: missing compiled FTS predicate");
}

TEST(FindMatchLanguage, TextTermsSortByFieldNameThenText) {
  // Seven leaves give six terms: x and NOT x share one entry, as negation plays no part in
  // collecting. Upper case sorts before lower case, and x before xy.
  auto tree = parse_match_expression("#user(x) OR #assistant(x) OR x OR NOT x OR #all(b) OR X OR xy");
  ASSERT_TRUE(tree.has_value());
  const auto terms = collect_match_text_terms(*tree);
  std::vector<std::string> shown;
  for (const auto& t : terms) shown.push_back(std::string(find_text_field_name(t.field)) + ":" + t.text);
  EXPECT_EQ(shown, (std::vector<std::string>{"all:b", "assistant:x", "content:X", "content:x", "content:xy", "user:x"}));
  // Sorting needs a strict order, in which no term comes before itself.
  EXPECT_FALSE(text_term_order(terms[1], terms[1]));
}

}  // namespace find_match_language_tests
}  // namespace corvane::tessaly
