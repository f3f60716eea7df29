/*
 * Checks how fields with no place in the known schema are located, stored, limited, counted and
 * written back. JSON Pointers come first, since the store keys its fields by pointer and the later
 * tests build on that. The store then passes through measuring, limits, reduction of pointers to
 * patterns, merged counts and its own JSON form. Most tests are tables in which a failed result
 * becomes the text "error: ...", so one expected string covers both success and failure. The
 * digest tests stand apart and need no store.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "corvane-base/src/hash/blake3.h"
#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/write.h"
#include "corvane-tessaly/src/formats/unknown_fields.h"

namespace corvane::tessaly {
namespace {

// Uses EXPECT rather than ASSERT because ASSERT can only be used in functions that return void.
// Bad text therefore records a failure and the test goes on with a default Value.
json::Value uf_parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Puts each decoded token in brackets so that empty tokens stay visible: "/a/" has two tokens and
// gives "[a][]", while the empty pointer has none and gives "".
std::string uf_tokens(std::string_view pointer) {
  auto t = json::pointer_tokens(pointer);
  if (!t) return "error: " + t.error().message();
  std::string out;
  for (const auto& s : *t) out += "[" + s + "]";
  return out;
}

TEST(UnknownFields, PointerParsing) {
  struct Case {
    const char* pointer;
    const char* tokens;
  };
  // "/m~0n~01" pins the order of decoding. "~0" gives "~" and "~01" gives "~1"; replacing "~0"
  // first and "~1" afterwards would wrongly turn the end into "/". A "~" followed by anything but
  // 0 or 1, or by nothing, is an error.
  const Case cases[] = {
      {"", ""},
      {"/", "[]"},
      {"/a/", "[a][]"},
      {"/a~1b", "[a/b]"},
      {"/m~0n~01", "[m~n~1]"},
      {"/a~2", "error: JSON Pointer contains an invalid '~' escape"},
      {"/a~", "error: JSON Pointer contains an invalid '~' escape"},
      {"a/b", "error: JSON Pointer must be empty or start with '/'"},
  };
  for (const auto& c : cases) EXPECT_EQ(uf_tokens(c.pointer), c.tokens) << c.pointer;
  // Appending and joining take raw tokens and escape them, the reverse of the parsing above. A raw
  // "~1" must become "~01", or it would be read back as "/".
  EXPECT_EQ(json::pointer_append("/x", "a/b~c"), "/x/a~1b~0c");
  EXPECT_EQ(json::pointer_join({"a/b", "~1"}), "/a~1b/~01");
  EXPECT_EQ(json::pointer_join({}), "");
}

TEST(UnknownFields, InsertAtPointer) {
  struct Case {
    const char* pointer;
    bool replace;
    const char* result;  // document after, or the error
  };
  // Written in the same compact form that to_string produces, because the failure branch below
  // compares the document's text with this string.
  const char* base = R"({"a":{"k":1},"list":[1,2,3],"s":"x"})";
  // The replace flag only permits overwriting something that exists. It doesn't create a parent,
  // as "/b/c" shows, and with it set "/list/3", one past the end of three elements, still fails.
  // Without it an occupied array slot is a collision, not a shift of the later elements. The root
  // can be replaced but not inserted at.
  const Case cases[] = {
      {"/a/new", false, R"({"a":{"k":1,"new":true},"list":[1,2,3],"s":"x"})"},
      {"/a/k", false, "error: JSON Pointer '/a/k' collides with a canonical value"},
      {"/a/k", true, R"({"a":{"k":true},"list":[1,2,3],"s":"x"})"},
      {"/b/c", false, "error: JSON Pointer '/b/c' has a missing object parent"},
      {"/list/3", true, "error: JSON Pointer '/list/3' references a missing array slot"},
      {"/list/01", true, "error: JSON Pointer '/list/01' has an invalid array index '01'"},
      {"/list/1", false, "error: JSON Pointer '/list/1' collides with an existing array value"},
      {"/list/1", true, R"({"a":{"k":1},"list":[1,true,3],"s":"x"})"},
      {"/s/x", false, "error: JSON Pointer '/s/x' has a non-container parent"},
      {"/s/x/y", false, "error: JSON Pointer '/s/x/y' has a non-container parent"},
      {"", false, "error: cannot insert unknown field at existing root JSON Pointer ''"},
      {"", true, "true"},
      {"x", false, "error: JSON Pointer must be empty or start with '/'"},
  };
  for (const auto& c : cases) {
    // Parsed again for each case, because a successful insert changes the document and would alter
    // what the next case starts from.
    json::Value doc = uf_parse(base);
    auto st = insert_at_json_pointer(doc, c.pointer, json::Value(true), c.replace);
    if (!st) {
      EXPECT_EQ("error: " + st.error().message(), c.result) << c.pointer;
      // A failed insert must leave the document exactly as it was, with no half-made change on the
      // way to the error.
      EXPECT_EQ(json::to_string(doc), base) << "unchanged after failure: " << c.pointer;
    } else {
      EXPECT_EQ(json::to_string(doc), c.result) << c.pointer;
    }
  }
}

TEST(UnknownFields, StoreInsertAndLimits) {
  StorylineUnknownFields store;
  ASSERT_TRUE(unknown_fields_insert(store, "atif", "d1", "/x", json::Value(1)));
  // The same pointer under the same document id overwrites: the checks below find one field,
  // holding 2.
  ASSERT_TRUE(unknown_fields_insert(store, "atif", "d1", "/x", json::Value(2)));
  // A source is bound to the document id of its first insert. Another id is refused and its field
  // isn't added, so fields of two documents can't mix under one source.
  auto other = unknown_fields_insert(store, "atif", "d2", "/y", json::Value(3));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "unknown fields source 'atif' cannot change source_document_id");
  EXPECT_EQ(store.sources["atif"].fields.size(), 1u);
  EXPECT_EQ(store.sources["atif"].fields["/x"], json::Value(2));
  EXPECT_FALSE(unknown_fields_insert(store, "atif", "d1", "bad", json::Value(1)));

  // Each member name is escaped as one token before it is joined to the base pointer, so "a/x"
  // lands at "/events/0/a~1x" and not one level deeper.
  ASSERT_TRUE(unknown_fields_insert_object_entries(store, "codex", "c", "/events/0",
                                                   uf_parse(R"({"b":1,"a/x":2})").as_object()));
  EXPECT_TRUE(store.sources["codex"].fields.contains("/events/0/a~1x"));
  EXPECT_EQ(store.sources["codex"].fields.size(), 2u);

  // Three fields pass a limit of three and fail a limit of two.
  EXPECT_TRUE(collect_unknown_fields(store, 3, kNoUnknownFieldLimit));
  auto over = collect_unknown_fields(store, 2, kNoUnknownFieldLimit);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "unknown field count 3 exceeds configured limit 2");
  // A limit of zero is an error of its own, not a limit that was exceeded, and it isn't a way to
  // ask for no limit; kNoUnknownFieldLimit does that.
  EXPECT_EQ(collect_unknown_fields(store, 0, 1).error().message(), "unknown field limit must be positive");
  EXPECT_EQ(collect_unknown_fields(store, 5, 0).error().message(), "unknown byte limit must be positive");
}

TEST(UnknownFields, Measurement) {
  StorylineUnknownFields store;
  ASSERT_TRUE(unknown_fields_insert(store, "atif", "abc", "/k", json::Value(true)));
  auto m = measure_unknown_fields(store);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->count, 1u);
  // Nine bytes are the document id "abc" (3), the pointer "/k" (2) and the value true as JSON text
  // (4). The source name isn't counted.
  EXPECT_EQ(m->bytes, 9u);
  // The byte limit is inclusive: nine bytes pass a limit of nine and fail one of eight.
  EXPECT_TRUE(collect_unknown_fields(store, 1, 9));
  EXPECT_EQ(collect_unknown_fields(store, 1, 8).error().message(), "unknown field byte size 9 exceeds configured limit 8");
  ASSERT_TRUE(unknown_fields_insert(store, "atif", "abc", "/k", json::Value("a\"b")));
  // The value is measured as written, with its quotes and the backslash: "a\"b" takes 6 bytes, for
  // 11 in all. The old value at "/k" no longer counts.
  EXPECT_EQ(measure_unknown_fields(store)->bytes, 3u + 2u + 6u);
}

TEST(UnknownFields, KeyPatterns) {
  struct Case {
    const char* source;
    const char* pointer;
    const char* pattern;
  };
  // An index becomes "*" only where the source's known layout has a list, so an equal name deeper
  // down, such as the second "steps" after "a", keeps its number. What passes as an index differs
  // by source: atif takes "+3", while agenticmd keeps "01" and codex keeps "07". Attempt numbers
  // in actf stay, and an unlisted source keeps its pointer whole. Escapes are carried over
  // undecoded.
  const Case cases[] = {
      {"atif", "/subagent_trajectories/1/subagent_trajectories/0/steps/4/tool_calls/2/extra",
       "/subagent_trajectories/*/subagent_trajectories/*/steps/*/tool_calls/*/extra"},
      {"atif", "/steps/x/tool_calls/0/y", "/steps/x/tool_calls/0/y"},
      {"atif", "/steps/+3/z", "/steps/*/z"},
      {"atif", "/steps/3/tool_calls/1/a/steps/2", "/steps/*/tool_calls/*/a/steps/2"},
      {"actf", "/attempts/0/trajectory/steps/12/tools/3/x", "/attempts/0/trajectory/steps/*/tools/*/x"},
      {"actf", "/attempts/0/trajectory/steps/12/assistant_content/tool_calls/1",
       "/attempts/0/trajectory/steps/*/assistant_content/tool_calls/*"},
      {"openai-msg", "/session_steps/2/messages/0/tool_calls/1/x", "/session_steps/*/messages/*/tool_calls/*/x"},
      {"openai-msg", "/session_steps/2/response/tool_calls/5", "/session_steps/*/response/tool_calls/*"},
      {"agenticmd", "/blocks/01/x", "/blocks/01/x"},
      {"agenticmd", "/blocks/0/x", "/blocks/*/x"},
      {"codex", "/events/07/content/1/y", "/events/07/content/1/y"},
      {"claude-code", "/events/7/content/1/y", "/events/*/content/*/y"},
      {"other", "/a~1b/0", "/a~1b/0"},
      {"atif", "/a~1b/~0", "/a~1b/~0"},
      {"claude-code", "/events/3/a~1b~0c/", "/events/*/a~1b~0c/"},
      {"claude-code", "/events/2", "/events/*"},
      {"claude-code", "/events~1/2", "/events~1/2"},
      {"atif", "", ""},
      {"atif", "/", "/"},
      {"atif", "//steps/1", "//steps/1"},
      // Deeper than the tokens held in place: the rest spill over intact.
      {"atif",
       "/subagent_trajectories/1/subagent_trajectories/2/subagent_trajectories/3/subagent_trajectories/4/"
       "subagent_trajectories/5/subagent_trajectories/6/subagent_trajectories/7/subagent_trajectories/8/"
       "subagent_trajectories/9/steps/10/tool_calls/11/a~1b",
       "/subagent_trajectories/*/subagent_trajectories/*/subagent_trajectories/*/subagent_trajectories/*/"
       "subagent_trajectories/*/subagent_trajectories/*/subagent_trajectories/*/subagent_trajectories/*/"
       "subagent_trajectories/*/steps/*/tool_calls/*/a~1b"},
  };
  for (const auto& c : cases) {
    auto p = unknown_key_pattern(c.source, c.pointer);
    ASSERT_TRUE(p) << c.pointer;
    EXPECT_EQ(*p, c.pattern) << c.source << " " << c.pointer;
  }
  // The pointer is validated even for a source without patterns, and a bad escape is found even
  // when it comes after the part that matched.
  EXPECT_FALSE(unknown_key_pattern("other", "x"));
  EXPECT_EQ(unknown_key_pattern("claude-code", "/events/1/~2").error().message(),
            "JSON Pointer contains an invalid '~' escape");

  // Steps 1 and 2 of attempt 0 fall into one pattern and count 2, while attempt 1 keeps a pattern
  // of its own because its number isn't collapsed.
  StorylineUnknownFields store;
  ASSERT_TRUE(unknown_fields_insert(store, "actf", "d", "/attempts/0/trajectory/steps/1/foo", json::Value(1)));
  ASSERT_TRUE(unknown_fields_insert(store, "actf", "d", "/attempts/0/trajectory/steps/2/foo", json::Value(1)));
  ASSERT_TRUE(unknown_fields_insert(store, "actf", "d", "/attempts/1/trajectory/steps/2/foo", json::Value(1)));
  auto counts = collect_unknown_fields(store);
  ASSERT_TRUE(counts);
  EXPECT_EQ((*counts)["actf"]["/attempts/0/trajectory/steps/*/foo"], 2u);
  EXPECT_EQ((*counts)["actf"]["/attempts/1/trajectory/steps/*/foo"], 1u);
}

TEST(UnknownFields, SourceDocumentIdentity) {
  // The digest ignores the order of members and leaves out a top-level `_storyline`, so both texts
  // name the same document. Numbers count as written: 1 and 1.0 give different ids.
  auto a = source_document_id_of(uf_parse(R"({"b":1,"a":2,"_storyline":{}})"));
  auto b = source_document_id_of(uf_parse(R"({"a":2,"b":1})"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_NE(*a, *source_document_id_of(uf_parse(R"({"a":2,"b":1.0})")));
  // BLAKE3 of the text "{}".
  EXPECT_EQ(*source_document_id_of(uf_parse("{}")), *source_document_id_of(uf_parse(R"({"_storyline":1})")));
}

// A document whose text is many times the digest's write window (long
// escaped strings cut across windows) has the digest of its whole compact
// text, with and without a `_storyline` member to leave out.
TEST(UnknownFields, SourceDocumentIdentityOfALargeDocument) {
  std::string text;
  // Every fifth piece is a quote, a tab and a control character, all of which grow when escaped.
  // The text comes to 408,000 characters before escaping and is used for four members.
  for (int i = 0; i < 40000; ++i) text += i % 5 == 0 ? "\"\t\x02" : "step output ";
  json::Object members;
  for (int i = 0; i < 4; ++i) members.set("key" + std::to_string(i), json::Value(std::string_view(text)));
  const json::Value plain{members};
  // The reference digest is taken over the whole text in memory, independent of any windowing. The
  // keys are added in sorted order, so to_string already gives the order that the digest needs.
  const std::string expected = hash::blake3_hex(json::to_string(plain));
  EXPECT_EQ(source_document_id_of(plain).value(), expected);
  members.set("_storyline", json::Value(std::string_view(text)));
  EXPECT_EQ(source_document_id_of(json::Value(members)).value(), expected);
  // The top level is an array here, so there is no member to leave out and the digest covers the
  // full text.
  const json::Value listed{json::Array{plain, plain}};
  EXPECT_EQ(source_document_id_of(listed).value(), hash::blake3_hex(json::to_string(listed)));
}

TEST(UnknownFields, CountTotalsAndWarnings) {
  UnknownKeyCounts total;
  // Adding 3 to the largest count must stay at the maximum; plain unsigned addition would wrap
  // round to 2.
  total["atif"]["/x"] = std::numeric_limits<std::uint64_t>::max();
  UnknownKeyCounts add;
  add["atif"]["/x"] = 3;
  add["codex"]["/events/*"] = 2;
  merge_unknown_field_counts(total, add);
  EXPECT_EQ(total["atif"]["/x"], std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(total["codex"]["/events/*"], 2u);
  UnknownKeyCounts empty;
  merge_unknown_field_counts(empty, add);
  EXPECT_EQ(empty, add);

  UnknownKeyCounts warn;
  // A count of zero yields no warning, which is why only one line is expected from two entries.
  warn["atif"]["/c"] = 0;
  warn["atif"]["/a\"b"] = 2;
  auto lines = unknown_field_warning_lines(warn);
  ASSERT_EQ(lines.size(), 1u);
  // The key is escaped as in JSON but without surrounding quotes, so a quote or newline inside a
  // key can't break up the line.
  EXPECT_EQ(lines[0], "warning: unknown field source=atif key=/a\\\"b occurrences=2");
  EXPECT_TRUE(unknown_field_warning_lines({}).empty());
  EXPECT_EQ(json_escape_unquoted("a\n\"b"), "a\\n\\\"b");
}

TEST(UnknownFields, StoreRecordsJson) {
  struct Case {
    const char* input;
    const char* output;
  };
  // Output is in a fixed form whatever the input order: sources and pointers sorted, the document
  // id before the fields, unknown members dropped. Error columns are those of the closing bracket:
  // in the fifth case column 29 is the brace that ends the record "a". Records may also come as
  // arrays, with members given by position.
  const Case cases[] = {
      {R"({"sources":{}})", R"({"sources":{}})"},
      {R"({"sources":{"codex":{"source_document_id":"c","fields":{}},"atif":{"x":1,"fields":{"/b":1,"/a":[2]},"source_document_id":"d"}}})",
       R"({"sources":{"atif":{"source_document_id":"d","fields":{"/a":[2],"/b":1}},"codex":{"source_document_id":"c","fields":{}}}})"},
      {R"({})", "error: missing field `sources` at line 1 column 2"},
      {R"({"sources":{},"extra":1})", R"({"sources":{}})"},
      {R"({"sources":{"a":{"fields":{}}}})", "error: missing field `source_document_id` at line 1 column 29"},
      {R"({"sources":{"a":{"source_document_id":"x"}}})", "error: missing field `fields` at line 1 column 42"},
      {R"(true)", "error: invalid type: boolean `true`, expected struct StorylineUnknownFields at line 1 column 4"},
      {R"([{"a":["d",{}]}])", R"({"sources":{"a":{"source_document_id":"d","fields":{}}}})"},
      {R"([])", "error: invalid length 0, expected struct StorylineUnknownFields with 1 element at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto r = read_storyline_unknown_fields(c.input);
    EXPECT_EQ(r ? write_storyline_unknown_fields(*r) : "error: " + r.error().message(), c.output) << c.input;
  }
  // A source that has a document id but no fields still counts as empty.
  StorylineUnknownFields only_empty;
  only_empty.sources["atif"].source_document_id = "d";
  EXPECT_TRUE(unknown_fields_empty(only_empty));
}

}  // namespace
}  // namespace corvane::tessaly
