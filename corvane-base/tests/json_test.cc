#include <gtest/gtest.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/pointer.h"
#include "corvane-base/src/json/write.h"

namespace corvane::json {
namespace {

TEST(JsonParse, RoundTripKeepsNumberTextAndSortsKeys) {
  struct Case {
    const char* input;
    const char* compact;
  };
  const Case cases[] = {
      {R"({"b":1.50,"a":[1E3,-0,123456789012345678901234567890]})",
       R"({"a":[1E3,0,123456789012345678901234567890],"b":1.50})"},
      {R"(  {"z":{"y":true,"x":null},"é":"\u00e9\n\t\"\\\/"} )", R"({"z":{"x":null,"y":true},"é":"é\n\t\"\\/"})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {R"("\u0001\u001f")", R"("\u0001\u001f")"},
      {"[]", "[]"},
      {"{}", "{}"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.input);
    ASSERT_TRUE(v) << c.input << ": " << v.error().to_string();
    EXPECT_EQ(to_string(*v), c.compact) << c.input;
  }
}

TEST(JsonParse, ErrorsNameTheFailureAndPosition) {
  struct Case {
    std::string input;
    const char* message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"[\"abc", "EOF while parsing a string at line 1 column 5"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\n\n  @", "expected value at line 3 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"\"\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"\\ud800x\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trUe", "expected ident at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.input);
    ASSERT_FALSE(v) << c.input;
    EXPECT_EQ(v.error().message(), c.message) << c.input;
  }
}

TEST(JsonParse, NestingBudgetAdmits127Levels) {
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_TRUE(parse(nested(127)));
  auto deep = parse(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonParse, EndOfInputIsTaggedForCallers) {
  EXPECT_EQ(parse("[1,").error().detail(), Detail::unexpected_eof);
  EXPECT_EQ(parse("[1,x").error().detail(), Detail::invalid_data);
}

TEST(JsonParse, DuplicateKeysCanBeRejected) {
  ParseOptions options;
  options.reject_duplicate_keys = true;
  auto v = parse(R"({"a":1,"a":2})", options);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "duplicate key `a` at line 1 column 11");
}

TEST(JsonWrite, PrettyFormMatchesByteForByte) {
  auto v = parse(R"({"b":[1,{"c":[]}],"a":{},"d":"x"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_pretty_string(*v),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": []\n"
            "    }\n"
            "  ],\n"
            "  \"d\": \"x\"\n"
            "}");
}

TEST(JsonWrite, WriterKeepsDeclarationOrderInBothForms) {
  for (bool pretty : {false, true}) {
    Writer w(pretty);
    w.begin_object();
    w.key("z");
    w.u64(1);
    w.key("a");
    w.begin_array();
    w.string("x");
    w.null();
    w.end_array();
    w.key("e");
    w.begin_object();
    w.end_object();
    w.end_object();
    if (pretty) {
      EXPECT_EQ(w.str(), "{\n  \"z\": 1,\n  \"a\": [\n    \"x\",\n    null\n  ],\n  \"e\": {}\n}");
    } else {
      EXPECT_EQ(w.str(), R"({"z":1,"a":["x",null],"e":{}})");
    }
  }
}

TEST(JsonValue, DoublesUseShortestRoundTripText) {
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {
      {18.0, "18.0"}, {1.5e-7, "1.5e-7"}, {0.25, "0.25"}, {1e16, "1e16"}, {1e15, "1000000000000000.0"},
      {-2.5, "-2.5"}, {0.0001, "0.0001"}, {1e-5, "0.00001"}, {1e-6, "1e-6"}, {123.456, "123.456"},
      {0.1 + 0.2, "0.30000000000000004"}, {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(Value(c.v)), c.text);
  EXPECT_TRUE(Value(std::numeric_limits<double>::quiet_NaN()).is_null());
}

TEST(JsonValue, IntegerAccessorsRespectRange) {
  EXPECT_EQ(Value::number_text("18446744073709551615").get_u64(), 18446744073709551615ull);
  EXPECT_FALSE(Value::number_text("18446744073709551616").get_u64());
  EXPECT_FALSE(Value::number_text("-1").get_u64());
  EXPECT_EQ(Value::number_text("-9223372036854775808").get_i64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(Value::number_text("2.0").get_i64());
  EXPECT_FALSE(Value::number_text("2e0").get_i64());
  EXPECT_EQ(Value::number_text("1E3").get_f64(), 1000.0);
  EXPECT_NE(Value::number_text("1"), Value::number_text("1.0"));
}

TEST(JsonPointer, GetAndInsertWithEscapes) {
  auto doc = parse(R"({"a/b":{"c~d":[10,20]}})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(pointer_append("", "a/b"), "/a~1b");
  EXPECT_EQ(pointer_append("/a~1b", "c~d"), "/a~1b/c~0d");
  const Value* v = pointer_get(*doc, "/a~1b/c~0d/1");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(to_string(*v), "20");
  EXPECT_EQ(pointer_get(*doc, "/a~1b/c~0d/2"), nullptr);
  EXPECT_EQ(pointer_get(*doc, "/x~2"), nullptr);
  EXPECT_EQ(pointer_get(*doc, ""), &*doc);

  ASSERT_TRUE(pointer_insert(*doc, "/new/deep", Value("x")));
  ASSERT_TRUE(pointer_insert(*doc, "/a~1b/c~0d/-", Value(30)));
  ASSERT_TRUE(pointer_insert(*doc, "/a~1b/c~0d/0", Value(11)));
  EXPECT_EQ(to_string(*doc), R"({"a/b":{"c~d":[11,20,30]},"new":{"deep":"x"}})");
  EXPECT_FALSE(pointer_insert(*doc, "/new/deep/more", Value(1)));
  EXPECT_FALSE(pointer_insert(*doc, "/a~1b/c~0d/7", Value(1)));
  EXPECT_FALSE(pointer_tokens("a/b"));
}

}  // namespace
}  // namespace corvane::json
