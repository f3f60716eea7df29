// `_file_` predicates and the JSON filter push-down of document tables, as
// tables of cases over parsed SQL expressions.
#include <gtest/gtest.h>

#include "corvane-sql/src/parser/expr.h"
#include "corvane-tessaly/src/search/files/file_filter.h"
#include "corvane-tessaly/src/search/files/virtual_document_pushdown.h"

namespace corvane::tessaly {
namespace files_filters_test {

// Runs tables of SQL filters through two pieces of logic: deciding from a file name alone whether
// a filter can match, and translating JSON lookups on a document into conditions on the runs,
// steps and tool_calls tables. Filters are written as SQL text and parsed here, and both the
// answers and the resulting conditions are turned back into text for comparison. That keeps the
// cases readable and makes a mismatch show the filter that caused it.
sql::Expr parse(std::string_view text) {
  auto e = sql::parse_expression(text);
  EXPECT_TRUE(e.has_value()) << text;
  // The failed expectation is already recorded. Returning a NULL literal lets the remaining cases
  // run without reading a value that is not there.
  return e ? *e : sql::make_null_literal();
}

std::string answer(FileFilterAnswer a) {
  switch (a) {
    case FileFilterAnswer::true_: return "true";
    case FileFilterAnswer::false_: return "false";
    case FileFilterAnswer::unknown: return "unknown";
  }
  // Reached only if the value is none of the three enumerators. Leaving out a default label lets
  // compilers warn when a new enumerator is not handled.
  return "?";
}

TEST(FilesFilters, FileFilterEvaluation) {
  struct Case {
    std::string filter;
    std::string file;
    std::string expected;
    // Whether the filter is settled by the file name whatever that name is. It depends on the
    // expression alone, so a filter can answer "false" for one file and still not be deciding.
    bool deciding;
  };
  // The logic has three values. With _file_ = 'a' AND step_id > 1, file b gives false because one
  // false side settles an AND, while file a stays unknown because step_id is not known.
  // Unsupported forms such as <, ILIKE or a pattern ending in its escape character also give
  // unknown, never a guess. In LIKE, an underscore stands for one character and not one byte: 'é_'
  // matches "éx" although é takes two bytes in UTF-8.
  const std::vector<Case> cases = {
      {"_file_ = 'a/x.json'", "a/x.json", "true", true},
      {"'a/x.json' = t._file_", "b.json", "false", true},
      {"_file_ <> 'a/x.json'", "a/x.json", "false", true},
      {"_file_ < 'b'", "a", "unknown", false},
      {"_file_ IN ('a', 'b')", "b", "true", true},
      {"_file_ NOT IN ('a', 'b')", "b", "false", true},
      {"_file_ IN ('a', step_id)", "a", "unknown", false},
      {"_file_ LIKE 'a/%'", "a/x.json", "true", true},
      {"_file_ LIKE 'a/_.json'", "a/xy.json", "false", true},
      {"_file_ NOT LIKE 'a/%'", "a/x.json", "false", true},
      {"_file_ ILIKE 'A/%'", "a/x.json", "unknown", false},
      {"_file_ LIKE 'a!_b' ESCAPE '!'", "a_b", "true", true},
      {"_file_ LIKE 'a!_b' ESCAPE '!'", "axb", "false", true},
      {"_file_ LIKE 'a!' ESCAPE '!'", "a", "unknown", false},
      {"_file_ LIKE 'é_'", "éx", "true", true},
      {"_file_ = 'a' AND step_id > 1", "a", "unknown", false},
      {"_file_ = 'a' AND step_id > 1", "b", "false", false},
      {"_file_ = 'a' OR step_id > 1", "b", "unknown", false},
      {"NOT _file_ = 'a'", "b", "true", false},
      {"NOT (_file_ = 'a' AND step_id = 1)", "b", "true", false},
      {"true", "x", "true", false},
      {"step_id = 1", "x", "unknown", false},
  };
  for (const Case& c : cases) {
    const sql::Expr e = parse(c.filter);
    EXPECT_EQ(answer(evaluate_file_filter(e, c.file)), c.expected) << c.filter << " on " << c.file;
    EXPECT_EQ(is_deciding_file_filter(e), c.deciding) << c.filter;
  }
  EXPECT_TRUE(is_non_null_text_literal(parse("'x'")));
  EXPECT_FALSE(is_non_null_text_literal(parse("NULL")));
  EXPECT_FALSE(is_non_null_text_literal(parse("1")));
}

// Writes each pushed condition as "table: condition", joined by a bar. An empty result means that
// nothing was pushed down.
std::string pushed(std::string_view filter, SourceFormat format) {
  std::string out;
  // Indexed by the numeric value of the table enumerator, so the order of these names must match
  // the order of the enumerators.
  static constexpr std::string_view kTables[] = {"runs", "steps", "tool_calls"};
  for (const auto& c : push_down_virtual_document_filters(parse(filter), format)) {
    if (!out.empty()) out += " | ";
    out += std::string(kTables[static_cast<int>(c.table)]) + ": " + sql::render_expr(c.condition);
  }
  return out;
}

TEST(FilesFilters, JsonFilterPushDown) {
  struct Case {
    std::string filter;
    SourceFormat format;
    std::string expected;
  };
  // json_extract compares JSON text, so the literal '"x"' turns into the plain value 'x' and '7'
  // into the number 7. A literal on the left flips the operator: 'abc' < value becomes value >
  // 'abc'. A path such as $.steps[0].tool_calls[1].fn yields one condition on steps and one on
  // tool_calls. Nothing is pushed for an OR, for a step id of 1.5, or for 99999999999999999999,
  // which does not fit in 64 bits. An AND is split, and each side is pushed by itself.
  const std::vector<Case> cases = {
      {"json_get_string(data, 'session_id') = 'abc'", SourceFormat::atif, "runs: session_id = 'abc'"},
      {"json_get_string(data, '$.session_id') = 'abc'", SourceFormat::codex, "runs: session_id = 'abc'"},
      {"'abc' = json_get_string(data, 'session_id')", SourceFormat::atif, "runs: session_id = 'abc'"},
      {"'abc' < json_get_string(data, 'session_id')", SourceFormat::atif, "runs: session_id > 'abc'"},
      {"json_get_string(data, '$.agent.name') = 'x'", SourceFormat::atif, ""},
      {"json_extract(data, '$.agent.name') = '\"x\"'", SourceFormat::atif, "runs: agent_name = 'x'"},
      {"json_extract(data, '$.trajectory_id') = '\"t\"'", SourceFormat::atif,
       "runs: trajectory_id_explicit = TRUE AND document_id = 't'"},
      {"json_extract(data, '$.trajectory_id') <> '\"t\"'", SourceFormat::atif, ""},
      {"json_extract(data, '$.steps[3].source') = '\"user\"'", SourceFormat::atif,
       "steps: turn_ordinal = 3 AND source = 'user'"},
      {"json_extract(data, '$.steps[3].source') = '\"user\"'", SourceFormat::codex, ""},
      {"json_extract(data, 'steps/2/step_id') = '7'", SourceFormat::storyline,
       "steps: turn_ordinal = 2 AND step_id = 7"},
      {"json_extract(data, '$.steps[0].tool_calls[1].fn') = '\"bash\"'", SourceFormat::atif,
       "steps: turn_ordinal = 0 | tool_calls: call_index = 1 AND function_name = 'bash'"},
      {"json_extract(data, '$.session_id') = '[1]'", SourceFormat::atif, ""},
      {"json_extract(data, '$.steps[0].step_id') = '1.5'", SourceFormat::atif, ""},
      {"json_extract(data, '$.steps[0].step_id') = '99999999999999999999'", SourceFormat::atif, ""},
      {"json_get_string(data, 'session_id') = 'a' OR json_get_string(data, 'run_id') = 'b'", SourceFormat::atif, ""},
      {"json_get_string(data, 'session_id') = 'a' AND json_get_string(data, 'run_id') = 'b'", SourceFormat::atif,
       "runs: session_id = 'a' | runs: run_id = 'b'"},
      {"json_get_string(other, 'session_id') = 'a'", SourceFormat::atif, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(pushed(c.filter, c.format), c.expected) << c.filter;
}

}  // namespace files_filters_test
}  // namespace corvane::tessaly
