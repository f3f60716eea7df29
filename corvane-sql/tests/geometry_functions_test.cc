/*
 * Runs the SQL geometry functions through a session and compares the JSON lines that come back, or
 * the error text. Geometries reach the functions in two forms: as WKT literals written into the
 * SELECT, and as WKB bytes in the shape column of a small table registered for these tests. A NULL
 * result shows up as a missing key, so a lone NULL column gives {}. The error cases end with one
 * more good query on the same session.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane-arrow/src/builder/builder.h"
#include "corvane-sql/src/engine/provider.h"
#include "corvane-sql/src/engine/session.h"
#include "corvane-sql/tests/engine_fixture.h"

namespace corvane::sql {
namespace {

constexpr const char* kSquare = "'POLYGON((0 0, 2 0, 2 2, 0 2, 0 0))'";
// The outer ring has area 100 and the 2 by 2 hole takes away 4, which is where the 96.0 of the
// st_area case comes from. POINT(5 5) lies in the hole, so it is not contained although the outer
// ring surrounds it.
constexpr const char* kHoled = "'POLYGON((0 0, 10 0, 10 10, 0 10, 0 0), (4 4, 6 4, 6 6, 4 6, 4 4))'";

// Little-endian WKB of POINT(1 2) and of LINESTRING(0 0, 3 4).
std::string wkb_point_1_2() {
  // The explicit lengths are needed because the bytes include zeros, at which a plain C string
  // conversion would stop. The first five bytes are the byte order mark 1 and the 32-bit type 1
  // (point); the two doubles 1.0 and 2.0 follow.
  return std::string("\x01\x01\x00\x00\x00", 5) + std::string("\x00\x00\x00\x00\x00\x00\xf0\x3f", 8) +
         std::string("\x00\x00\x00\x00\x00\x00\x00\x40", 8);
}
std::string wkb_line_0_0_3_4() {
  // After the byte order mark come type 2 (line string) and a point count of 2. The 16 zero bytes
  // are the doubles of (0, 0), followed by 3.0 and 4.0.
  return std::string("\x01\x02\x00\x00\x00\x02\x00\x00\x00", 9) + std::string(16, '\0') +
         std::string("\x00\x00\x00\x00\x00\x00\x08\x40", 8) + std::string("\x00\x00\x00\x00\x00\x00\x10\x40", 8);
}

// Ids 1 to 4 carry, in this order, the point, the line, the truncated bytes and NULL. The tests
// pick rows by id, so the append order and the id list must stay in step. Failures throw because
// gtest's ASSERT macros can only be used in functions returning void.
SessionPtr session_with_shapes() {
  auto session = testing::make_session();
  arrow::BinaryBuilder wkb;
  wkb.append(wkb_point_1_2());
  wkb.append(wkb_line_0_0_3_4());
  wkb.append(std::string_view("\x01\x01\x00", 3));  // cut short
  wkb.append_null();
  auto shape = wkb.finish();
  if (!shape) throw std::runtime_error(shape.error().to_string());
  auto table = testing::table({arrow::field("id", arrow::int64(), false), arrow::field("shape", arrow::binary())},
                              {testing::ints({1, 2, 3, 4}), *shape});
  auto registered = session->register_table("public", "shapes", table);
  if (!registered) throw std::runtime_error(registered.error().to_string());
  return session;
}

// Returns the whole output, including the newline that ends the row, so callers add "\n" to what
// they expect. After a failed statement it records the failure and returns a text no case expects,
// which lets the remaining cases run.
std::string one_row(const SessionPtr& s, const std::string& select) {
  auto out = s->to_jsonl("SELECT " + select + " AS v");
  EXPECT_TRUE(out.has_value()) << select << "\n" << (out ? "" : out.error().to_string());
  return out ? *out : "<error>";
}

// Fills the {} marks from left to right, one for each argument. There must be at least as many
// marks as arguments: with none left, find gives npos and replace throws std::out_of_range.
std::string with(const char* pattern, std::initializer_list<const char*> args) {
  std::string out = pattern;
  for (const char* a : args) {
    const auto at = out.find("{}");
    out.replace(at, 2, a);
  }
  return out;
}

TEST(SqlGeometry, FunctionsOverWkt) {
  auto s = session_with_shapes();
  struct Case {
    std::string select;
    std::string expected;
  };
  // Boundary points tell the predicates apart: the corner POINT(0 0) is covered by the square but
  // not contained in it. Two equal squares do not overlap, since neither has a part outside the
  // other.
  const std::vector<Case> cases = {
      {with("st_intersects('POINT(1 1)', {})", {kSquare}), R"({"v":true})"},
      {with("st_intersects('POINT(3 3)', {})", {kSquare}), R"({"v":false})"},
      {with("st_contains({}, 'POINT(1 1)')", {kSquare}), R"({"v":true})"},
      {with("st_contains({}, 'POINT(0 0)')", {kSquare}), R"({"v":false})"},
      {with("st_covers({}, 'POINT(0 0)')", {kSquare}), R"({"v":true})"},
      {with("st_coveredby('POINT(0 0)', {})", {kSquare}), R"({"v":true})"},
      {with("st_within('POINT(1 1)', {})", {kSquare}), R"({"v":true})"},
      {with("st_contains({}, 'POINT(5 5)')", {kHoled}), R"({"v":false})"},
      {with("st_contains({}, 'POINT(1 1)')", {kHoled}), R"({"v":true})"},
      {with("st_area({})", {kHoled}), R"({"v":96.0})"},
      {"st_touches('LINESTRING(0 0, 1 1)', 'POINT(1 1)')", R"({"v":true})"},
      {"st_crosses('LINESTRING(0 0, 2 2)', 'LINESTRING(0 2, 2 0)')", R"({"v":true})"},
      {with("st_overlaps({}, 'POLYGON((1 1, 3 1, 3 3, 1 3, 1 1))')", {kSquare}), R"({"v":true})"},
      {with("st_overlaps({}, {})", {kSquare, kSquare}), R"({"v":false})"},
      {"st_distance('POINT(0 0)', 'POINT(3 4)')", R"({"v":5.0})"},
      {"st_length('LINESTRING(0 0, 3 4)')", R"({"v":5.0})"},
      {"st_length('POINT(1 1)')", R"({"v":0.0})"},
      // Empty geometries: no area, no length, nothing intersects, no distance.
      {"st_area('POLYGON EMPTY')", R"({"v":0.0})"},
      {"st_length('LINESTRING EMPTY')", R"({"v":0.0})"},
      {with("st_intersects('POINT EMPTY', {})", {kSquare}), R"({"v":false})"},
      {"st_distance('POINT EMPTY', 'POINT(1 1)')", "{}"},
      // NULL in, NULL out.
      {"st_area(NULL)", "{}"},
      {with("st_contains({}, NULL)", {kSquare}), "{}"},
      {"st_distance(NULL, 'POINT(1 1)')", "{}"},
  };
  for (const Case& c : cases) EXPECT_EQ(one_row(s, c.select), c.expected + "\n") << c.select;
}

TEST(SqlGeometry, FunctionsOverWkbColumns) {
  auto s = session_with_shapes();
  // Row 3 is left out because its bytes would turn the whole statement into an error. For row 2
  // the distance from (1, 0) to the line through (0, 0) and (3, 4) is |3*0 - 4*1| / 5 = 0.8, and
  // its end (3, 4) lies outside the square. Row 4 keeps only its id, as each function returns NULL
  // for a NULL shape.
  auto out = s->to_jsonl(
      std::string("SELECT id, st_length(shape) AS len, st_coveredby(shape, ") + kSquare +
      ") AS inside, st_distance(shape, 'POINT(1 0)') AS d FROM shapes WHERE id IN (1, 2, 4) ORDER BY id");
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(*out,
            "{\"id\":1,\"len\":0.0,\"inside\":true,\"d\":2.0}\n"
            "{\"id\":2,\"len\":5.0,\"inside\":false,\"d\":0.8}\n"
            "{\"id\":4}\n");
}

TEST(SqlGeometry, BadGeometriesAreClearErrors) {
  auto s = session_with_shapes();
  struct Case {
    std::string sql;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"SELECT st_area('POLYGON((0 0, 1 1') AS v", "st_area: invalid WKT geometry 'POLYGON((0 0, 1 1'"},
      {"SELECT st_intersects('POINT(1 1)', 'not a shape') AS v", "st_intersects: invalid WKT geometry 'not a shape'"},
      {"SELECT st_length(42) AS v", "st_length: expected WKT text or WKB bytes, got an integer"},
      {"SELECT st_distance('POINT(0 0)', 1.5) AS v", "st_distance: expected WKT text or WKB bytes, got a number"},
      {"SELECT st_area(shape) AS v FROM shapes WHERE id = 3", "st_area: invalid WKB geometry of 3 bytes"},
  };
  for (const Case& c : cases) {
    auto out = s->to_jsonl(c.sql);
    ASSERT_FALSE(out.has_value()) << c.sql;
    EXPECT_EQ(out.error().kind(), ErrorKind::invalid_request) << c.sql << "\n" << out.error().to_string();
    // Searches for the message as a part of the error text, so words added around it by the engine
    // do not matter. The function name at its start is still checked.
    EXPECT_NE(out.error().to_string().find(c.message), std::string::npos) << c.sql << "\n" << out.error().to_string();
  }
  // The session keeps answering after the failures.
  EXPECT_EQ(one_row(s, "st_area('POLYGON((0 0, 1 0, 1 1, 0 1, 0 0))')"), "{\"v\":1.0}\n");
}

}  // namespace
}  // namespace corvane::sql
