/*
 * Tests the path from JSON text to record batches and back, both for whole inputs and for single
 * cells. One wide schema with many column kinds serves the round trip and the error table. Reading
 * yields batches, writing them gives normalised text, and reading that text must reproduce the
 * same batches. Cell tests cover conversions that depend on field metadata or on the bytes
 * themselves.
 */
#include <gtest/gtest.h>

#include "corvane-arrow/src/builder/builder.h"
#include "corvane-arrow/src/json/json_cells.h"
#include "corvane-arrow/src/json/json_lines.h"
#include "corvane-base/src/json/parse.h"

namespace corvane::arrow {
namespace {

// Only `id` and the nested `line` are required. That lets the tests write rows as short as one
// `id` and still provoke a missing-value error by leaving it out.
SchemaPtr wide_schema() {
  return make_schema({
      field("id", utf8(), false),
      field("n", int64()),
      field("small", uint8()),
      field("x", float64()),
      field("ok", boolean()),
      field("ts", timestamp(TimeUnit::nanosecond, "UTC")),
      field("day", date32()),
      field("tags", list_of(utf8())),
      field("pos", struct_({field("line", int32(), false), field("col", int32())})),
      arrow_json_field("doc"),
      field("raw", large_binary()),
      field("big", large_utf8()),
  });
}

TEST(JsonLinesTest, RoundTripAllColumnKinds) {
  const std::string text =
      "{\"id\":\"a\",\"n\":-5,\"small\":255,\"x\":1.5,\"ok\":true,\"ts\":\"2024-03-01T12:00:00.5Z\","
      "\"day\":\"2024-03-01\",\"tags\":[\"p\",null],\"pos\":{\"line\":3,\"col\":7},"
      "\"doc\":{\"k\":[1,2.50,\"s\"]},\"raw\":\"bytes\",\"big\":\"ünïcode\"}\n"
      "{\"id\":\"b\"}\n"
      "\n"
      "{\"id\":\"c\",\"n\":9007199254740993,\"tags\":[],\"pos\":{\"line\":1},\"doc\":\"just text\"}\n";
  // The blank line produces no row, so three rows at a batch size of 2 give batches of 2 and 1.
  auto batches = read_json_lines(text, wide_schema(), {.batch_size = 2});
  ASSERT_TRUE(batches) << batches.error().to_string();
  ASSERT_EQ(batches->size(), 2u);
  EXPECT_EQ((*batches)[0].num_rows(), 2);
  EXPECT_EQ((*batches)[1].num_rows(), 1);
  const RecordBatch& first = (*batches)[0];
  // The half second becomes 500,000,000 ns on top of 1,709,294,400 s.
  EXPECT_EQ(first.column_by_name("ts")->as<TimestampArray>()->value(0),
            1'709'294'400'500'000'000);
  EXPECT_EQ(first.column_by_name("day")->as<Date32Array>()->value(0), 19783);
  // A document column keeps the source text of its value: 2.50 is not shortened to 2.5.
  EXPECT_EQ(first.column_by_name("doc")->as<StringArray>()->view(0), "{\"k\":[1,2.50,\"s\"]}");
  EXPECT_EQ(first.column_by_name("n")->null_count(), 1);
  // A bare JSON string is stored with its quotes, since the cell must itself be valid JSON.
  EXPECT_EQ((*batches)[1].column_by_name("doc")->as<StringArray>()->view(0), "\"just text\"");

  auto out = to_json_lines(*batches);
  ASSERT_TRUE(out) << out.error().to_string();
  // The output differs from the input in form only: null columns are omitted, struct members come
  // out as `col` before `line`, and the fraction .5 is written as .500. The null inside `tags`
  // stays, because dropping it would change the list. 9007199254740993 is 2^53 + 1, which a detour
  // through a double would alter.
  const std::string expected =
      "{\"id\":\"a\",\"n\":-5,\"small\":255,\"x\":1.5,\"ok\":true,\"ts\":\"2024-03-01T12:00:00.500Z\","
      "\"day\":\"2024-03-01\",\"tags\":[\"p\",null],\"pos\":{\"col\":7,\"line\":3},"
      "\"doc\":{\"k\":[1,2.50,\"s\"]},\"raw\":\"bytes\",\"big\":\"ünïcode\"}\n"
      "{\"id\":\"b\"}\n"
      "{\"id\":\"c\",\"n\":9007199254740993,\"tags\":[],\"pos\":{\"line\":1},\"doc\":\"just text\"}\n";
  EXPECT_EQ(*out, expected);

  // Reading the written text gives equal batches.
  auto again = read_json_lines(*out, wide_schema(), {.batch_size = 2});
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 2u);
  // Compares the batches themselves, which also shows that leaving out null members loses nothing.
  for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE((*again)[i].equals((*batches)[i]));
}

struct JsonErrorCase {
  std::string text;
  std::string error;  // full chain
};

TEST(JsonLinesTest, ErrorsNameLineAndColumn) {
  // Each message reads from the outside in: the line, the column, then the nested field or list
  // item, and last the cause. List items count from 0, so the bad second tag is "item 1", while
  // lines count from 1. Range errors quote the number as it was written, even when it exceeds 64
  // bits.
  std::vector<JsonErrorCase> cases = {
      {"{\"id\":\"a\"}\n{\"id\":\"b\",\"n\":\"x\"}\n",
       "line 2: column 'n': expected Int64 value, found string \"x\""},
      {"{\"id\":\"a\",\"small\":256}\n", "line 1: column 'small': value 256 is out of range for UInt8"},
      {"{\"id\":\"a\",\"small\":-1}\n", "line 1: column 'small': value -1 is out of range for UInt8"},
      {"{\"id\":\"a\",\"n\":99999999999999999999}\n",
       "line 1: column 'n': value 99999999999999999999 is out of range for Int64"},
      {"{\"id\":\"a\",\"n\":1.5}\n", "line 1: column 'n': expected Int64 value, found floating point `1.5`"},
      {"{\"n\":1}\n", "line 1: column 'id' is not nullable but the value is missing"},
      {"[1]\n", "line 1: expected a JSON object, found sequence"},
      {"{\"id\":\"a\",\n", "line 1: EOF while parsing a value at line 1 column 10"},
      {"{\"id\":\"a\",\"ts\":\"yesterday\"}\n", "line 1: column 'ts': invalid timestamp 'yesterday'"},
      {"{\"id\":\"a\",\"pos\":{\"line\":\"x\"}}\n",
       "line 1: column 'pos': field 'line': expected Int32 value, found string \"x\""},
      {"{\"id\":\"a\",\"tags\":[\"ok\",5]}\n",
       "line 1: column 'tags': item 1: expected Utf8 value, found integer `5`"},
      {"{\"id\":\"a\",\"big\":{}}\n", "line 1: column 'big': expected LargeUtf8 value, found map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_json_lines(c.text, wide_schema());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }

  // Strict mode turns an unknown member into an error; by default the same line is read and the
  // member ignored.
  auto strict = read_json_lines("{\"id\":\"a\",\"extra\":1}\n", wide_schema(), {.strict = true});
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().to_string(), "line 1: member 'extra' is not a column of the schema");
  EXPECT_TRUE(read_json_lines("{\"id\":\"a\",\"extra\":1}\n", wide_schema()));
}

TEST(JsonLinesTest, StreamingReader) {
  std::string text;
  for (int i = 0; i < 10; ++i) text += "{\"id\":\"r" + std::to_string(i) + "\"}\n";
  JsonLinesReader reader(text, make_schema({field("id", utf8(), false)}), {.batch_size = 4});
  std::vector<std::int64_t> sizes;
  while (true) {
    // The result has two layers: the outer one tells whether reading failed, the inner one is
    // empty once the input is used up.
    auto b = reader.next();
    ASSERT_TRUE(b);
    if (!*b) break;
    sizes.push_back((*b)->num_rows());
  }
  // Ten rows at a batch size of 4 leave a last batch of 2, which must be delivered and not
  // dropped.
  EXPECT_EQ(sizes, (std::vector<std::int64_t>{4, 4, 2}));
}

TEST(JsonCellsTest, CellConversions) {
  // Binary cells under an extension type are the defining library's business.
  Field ext = field("doc", large_binary(), true, {{std::string(kExtensionNameKey), "example.ext"}});
  LargeBinaryBuilder lb;
  // Both directions refuse the cell as unsupported, and the read error names the extension so that
  // a user can tell which encoding is involved.
  auto st = append_json(ext, lb, *json::parse("{\"a\":1}"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::unsupported);
  lb.append(std::string_view("x"));
  auto ext_cells = lb.finish();
  ASSERT_TRUE(ext_cells);
  auto ext_json = cell_to_json(ext, *ext_cells, 0);
  ASSERT_FALSE(ext_json);
  EXPECT_EQ(ext_json.error().kind(), ErrorKind::unsupported);
  EXPECT_NE(ext_json.error().message().find("example.ext"), std::string::npos);

  Field raw = field("raw", binary());
  BinaryBuilder bb;
  // Byte ff cannot occur in UTF-8, so the cell is written as hex. The `raw` column of the round
  // trip holds readable text and comes out unchanged.
  bb.append(std::string_view("\xff\x01", 2));
  auto a = bb.finish();
  ASSERT_TRUE(a);
  auto v = cell_to_json(raw, *a, 0);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, json::Value("ff01"));

  Float32Builder fb;
  fb.append(0.1f);
  auto fa = fb.finish();
  auto fv = cell_to_json(field("f", float32()), *fa, 0);
  ASSERT_TRUE(fv);
  // The text must be the shortest one for a 32-bit float; widening 0.1f to a double first would
  // print 0.10000000149011612.
  EXPECT_EQ(fv->as_number().text, "0.1");

  // Timestamps accept epoch integers too.
  TimestampBuilder tb(timestamp(TimeUnit::millisecond, "UTC"));
  // The integer is taken in the column's own unit, so 1500 means 1.5 seconds here.
  ASSERT_TRUE(append_json(field("t", tb.type()), tb, json::Value(1500)));
  auto ta = tb.finish();
  auto tv = cell_to_json(field("t", ta->type()), *ta, 0);
  ASSERT_TRUE(tv);
  EXPECT_EQ(*tv, json::Value("1970-01-01T00:00:01.500Z"));

  // Invalid JSON text in an Arrow JSON column is reported, not passed through.
  Array bad_doc = make_string_array({"{nope"});
  auto bad = cell_to_json(arrow_json_field("doc"), bad_doc, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid JSON in Arrow JSON column 'doc'");
}

}  // namespace
}  // namespace corvane::arrow
