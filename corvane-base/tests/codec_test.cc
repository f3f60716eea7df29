/*
 * Tests the JSON codec on small sample types. The structs, enum and variant come first, then the
 * specializations that describe them to the codec, then the tests that decode and encode them.
 * There are two ways in: decode_text reads JSON text directly, while decode_value takes an already
 * parsed Value, and their error messages differ. Expected errors are compared as whole strings, so
 * a change of wording or column breaks these tests.
 */
#include <gtest/gtest.h>

#include "corvane-base/src/json/codec.h"
#include "corvane-base/src/json/parse.h"

namespace codec_test {

// Both fields are mandatory, and unknown keys are skipped because its description sets no policy
// for them.
struct Step {
  std::int64_t step_id = 0;
  std::string source;
};

// Mixes the three kinds of presence: `psid` must be given, the optionals may be missing, and `rel`
// falls back to its initializer.
struct Link {
  std::string psid;
  std::optional<std::string> scid;
  std::optional<std::int64_t> ptid;
  std::string rel = "spawn";
};

// `other` receives the keys that match no described field, so they survive a decode and encode
// round trip.
struct Attempt {
  bool correct = false;
  corvane::json::Value final_answer;
  std::string status;
  corvane::json::Object other;
};

// The counterpart of Attempt: an unknown key is an error here. The 32-bit field is there for range
// checks.
struct Strict {
  std::string a;
  std::optional<std::uint32_t> b;
};

struct Metrics {
  std::optional<corvane::json::Number> latency_ms;
  std::optional<corvane::json::Number> ttft_ms;
};

// Holds arbitrary JSON, which lets a test nest as deeply as it likes below a record.
struct Holder {
  corvane::json::Value any;
};

// Two optionals that differ only in how an empty one is written: `shown` as null, `hidden` not at
// all.
struct Shown {
  std::optional<std::string> shown;
  std::optional<std::uint64_t> hidden;
};

enum class Role { system, user, assistant };

struct Lease {
  std::string run_id;
  std::uint64_t epoch = 0;
};
struct Commit {
  std::string digest;
};
using Outcome = std::variant<Lease, Commit, corvane::json::Unit>;
struct Internal {
  Outcome outcome;
};

}  // namespace codec_test

namespace corvane::json {
using namespace codec_test;

// Specializations must be declared in a namespace that encloses the template, hence the return to
// corvane::json after the sample types.
template <>
struct Record<Step> {
  static constexpr std::string_view name = "Step";
  // The order of the fields is also the order of the array form: `[3,"agent"]` sets step_id to 3
  // and source to "agent". Reordering them changes which arrays decode.
  static constexpr auto fields() { return std::make_tuple(field("step_id", &Step::step_id), field("source", &Step::source)); }
};
template <>
struct Record<Link> {
  static constexpr std::string_view name = "Link";
  static constexpr auto fields() {
    // Optional members need no mark to be left out, but a plain string does. The mark covers only
    // absence: an explicit null for `rel` is still a type error.
    return std::make_tuple(field("psid", &Link::psid), field("scid", &Link::scid), field("ptid", &Link::ptid),
                           field("rel", &Link::rel, Presence::defaulted));
  }
};
template <>
struct Record<Attempt> {
  static constexpr std::string_view name = "Attempt";
  // Collecting needs a place to put the keys, which `extra` names. A record described this way has
  // no array form: `[true]` is refused as a sequence.
  static constexpr Unknown unknown = Unknown::collect;
  static constexpr auto extra = &Attempt::other;
  static constexpr auto fields() {
    // An unset `final_answer` is still written as null, whereas an empty `status` is dropped from
    // the output.
    return std::make_tuple(field("correct", &Attempt::correct),
                           field("final_answer", &Attempt::final_answer, Presence::defaulted),
                           field("status", &Attempt::status, Presence::defaulted).omit_when(omit_empty_string));
  }
};
template <>
struct Record<Strict> {
  static constexpr std::string_view name = "Strict";
  static constexpr Unknown unknown = Unknown::reject;
  static constexpr auto fields() { return std::make_tuple(field("a", &Strict::a), field("b", &Strict::b)); }
};
template <>
struct Record<Metrics> {
  static constexpr std::string_view name = "Metrics";
  static constexpr auto fields() {
    // In an object either key may be missing, but the array form needs both elements: `[1]` fails
    // with invalid length 1.
    return std::make_tuple(field("latency_ms", &Metrics::latency_ms).required_in_array(),
                           field("ttft_ms", &Metrics::ttft_ms).required_in_array());
  }
};
template <>
struct Record<Holder> {
  static constexpr std::string_view name = "Holder";
  static constexpr auto fields() { return std::make_tuple(field("any", &Holder::any)); }
};
template <>
struct Record<Shown> {
  static constexpr std::string_view name = "Shown";
  static constexpr auto fields() {
    return std::make_tuple(field("shown", &Shown::shown).write_null(), field("hidden", &Shown::hidden));
  }
};
template <>
struct EnumNames<Role> {
  static constexpr std::string_view name = "Role";
  // Matched to the enumerators by position, so this list must keep the order of Role: index 1 is
  // "user" and Role::user.
  static constexpr std::array<std::string_view, 3> names = {"system", "user", "assistant"};
};
template <>
struct Record<Lease> {
  static constexpr std::string_view name = "Lease";
  static constexpr auto fields() { return std::make_tuple(field("run_id", &Lease::run_id), field("epoch", &Lease::epoch)); }
};
template <>
struct Record<Commit> {
  static constexpr std::string_view name = "Commit";
  static constexpr auto fields() { return std::make_tuple(field("digest", &Commit::digest)); }
};
template <>
struct Variant<Outcome> {
  static constexpr std::string_view name = "Outcome";
  static constexpr Tagging tagging = Tagging::external;
  // Matched by position to the variant's alternatives: Lease, Commit, Unit. The tag is the single
  // key around the payload, as in `{"Acquired":{...}}`, and the Unit case is the bare string
  // "Nothing".
  static constexpr std::array<std::string_view, 3> names = {"Acquired", "Committed", "Nothing"};
};

}  // namespace corvane::json

namespace corvane::json {
namespace {

// Turns the outcome into a string, so a case that decodes by mistake shows as "<ok>" against the
// expected message.
template <class T>
std::string text_error(std::string_view text) {
  auto r = decode_text<T>(text);
  return r ? std::string("<ok>") : r.error().message();
}

// Parses first and then decodes the tree, where text positions are gone. Its own marker for
// unparsable input keeps a typo in a test from passing as a codec error.
template <class T>
std::string value_error(std::string_view text) {
  auto v = parse(text);
  if (!v) return "<bad test json>";
  auto r = decode_value<T>(std::move(*v));
  return r ? std::string("<ok>") : r.error().message();
}

TEST(Codec, ObjectAndArrayFormsDecodeAlike) {
  // The extra `message` key, with nested content, must be skipped without disturbing the known
  // fields.
  auto a = decode_text<Step>(R"({"step_id":3,"source":"agent","message":{"x":[1]}})");
  auto b = decode_text<Step>(R"([3,"agent"])");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->step_id, 3);
  EXPECT_EQ(b->source, "agent");
  auto neg = decode_text<Step>(R"({"step_id":-4,"source":"u"})");
  ASSERT_TRUE(neg);
  EXPECT_EQ(neg->step_id, -4);
}

TEST(Codec, TextErrorsCarryPositions) {
  struct Case {
    std::string (*decode)(std::string_view);
    const char* input;
    const char* message;
  };
  // Columns count from 1 and mostly point at the last character read: `{"step_id":3}` is 13
  // characters long and its missing field is noticed at the closing brace, column 13. Unknown and
  // duplicate keys are reported at the colon after the key, also column 13 for `c` in
  // `{"a":"x","c":1}`. Empty input gives column 0.
  const Case cases[] = {
      {text_error<Step>, R"({"step_id":3})", "missing field `source` at line 1 column 13"},
      {text_error<Step>, R"({"step_id":1,"step_id":1,"source":"s"})", "duplicate field `step_id` at line 1 column 23"},
      {text_error<Step>, R"({"step_id":9223372036854775808,"source":"s"})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 30"},
      {text_error<Step>, R"({"step_id":1.5,"source":"s"})", "invalid type: floating point `1.5`, expected i64 at line 1 column 14"},
      {text_error<Step>, R"({"step_id":"1","source":"s"})", "invalid type: string \"1\", expected i64 at line 1 column 14"},
      {text_error<Step>, R"([3])", "invalid length 1, expected struct Step with 2 elements at line 1 column 3"},
      {text_error<Step>, R"([3,"a",null])", "trailing characters at line 1 column 8"},
      {text_error<Step>, R"("x")", "invalid type: string \"x\", expected struct Step at line 1 column 3"},
      {text_error<Step>, R"({"step_id":1,"source":"s"} {})", "trailing characters at line 1 column 28"},
      {text_error<Step>, "", "EOF while parsing a value at line 1 column 0"},
      {text_error<Strict>, R"({"a":"x","c":1})", "unknown field `c`, expected `a` or `b` at line 1 column 13"},
      {text_error<Strict>, R"({"a":"x","b":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 15"},
      {text_error<Strict>, R"({"a":"x","b":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 23"},
      {text_error<Strict>, R"({"a":null})", "invalid type: null, expected a string at line 1 column 9"},
      {text_error<Attempt>, R"([true])", "invalid type: sequence, expected struct Attempt at line 1 column 1"},
      {text_error<Metrics>, R"([1])", "invalid length 1, expected struct Metrics with 2 elements at line 1 column 3"},
      {text_error<Link>, R"({"psid":"p","rel":null})", "invalid type: null, expected a string at line 1 column 22"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.input), c.message) << c.input;
}

TEST(Codec, ValueErrorsHaveNoPositionAndReportInvalidNumber) {
  struct Case {
    std::string (*decode)(std::string_view);
    const char* input;
    const char* message;
  };
  // A number that does not fit its field gives a plain "invalid number" here, where text decoding
  // names the value and the expected type. An array may be too short or too long, and each has its
  // own message.
  const Case cases[] = {
      {value_error<Link>, R"([])", "invalid length 0, expected struct Link with 4 elements"},
      {value_error<Link>, R"(["p",null,null,null])", "invalid type: null, expected a string"},
      {value_error<Link>, R"(["p",null,null,"spawn","extra"])", "invalid length 5, expected fewer elements in array"},
      {value_error<Link>, R"(["p",null,[1]])", "invalid type: sequence, expected i64"},
      {value_error<Link>, R"(["p",null,2.5])", "invalid number"},
      {value_error<Link>, R"(7)", "invalid type: integer `7`, expected struct Link"},
      {value_error<Strict>, R"({"a":"x","b":4294967296})", "invalid number"},
      {value_error<Strict>, R"({"a":"x","b":1.5})", "invalid number"},
      {value_error<Strict>, R"({"a":"x","b":-1})", "invalid number"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.input), c.message) << c.input;

  // One element is enough, since the other three fields are optional or defaulted.
  auto link = decode_value<Link>(*parse(R"(["p1"])"));
  ASSERT_TRUE(link);
  EXPECT_EQ(link->psid, "p1");
  EXPECT_FALSE(link->scid);
  EXPECT_EQ(link->rel, "spawn");
  auto three = decode_value<Link>(*parse(R"(["p1",null,null])"));
  ASSERT_TRUE(three);
  EXPECT_EQ(three->rel, "spawn");
}

TEST(Codec, CollectKeepsUnknownKeysSortedAndWritesThemLast) {
  // Keys arrive as zeta, alpha and, inside, b, a, to show that the collected object and those
  // nested in it come out sorted.
  auto a = decode_text<Attempt>(R"({"zeta":1,"correct":true,"alpha":{"b":2,"a":1}})");
  ASSERT_TRUE(a);
  // The key was absent, so the member keeps its null default and is written as null below.
  EXPECT_TRUE(a->final_answer.is_null());
  ASSERT_EQ(a->other.size(), 2u);
  EXPECT_EQ(a->other.begin()->first, "alpha");
  EXPECT_EQ(encode_text(*a), R"({"correct":true,"final_answer":null,"alpha":{"a":1,"b":2},"zeta":1})");
  // Once filled, `status` appears in its described place, ahead of the collected keys. The second
  // argument switches to output indented by two spaces.
  a->status = "done";
  EXPECT_EQ(encode_text(*a, true),
            "{\n  \"correct\": true,\n  \"final_answer\": null,\n  \"status\": \"done\",\n  \"alpha\": {\n"
            "    \"a\": 1,\n    \"b\": 2\n  },\n  \"zeta\": 1\n}");
}

TEST(Codec, OptionalFieldsAreOmittedAndNullReadsAsAbsent) {
  auto link = decode_text<Link>(R"({"psid":"p","scid":null,"ptid":7})");
  ASSERT_TRUE(link);
  EXPECT_FALSE(link->scid);
  // `scid` was null in the input and vanishes from the output, so a round trip keeps the meaning
  // but not the exact text. The default `rel` is written even though the input lacked it.
  EXPECT_EQ(encode_text(*link), R"({"psid":"p","ptid":7,"rel":"spawn"})");
}

TEST(Codec, FieldsMarkedWriteNullAreWrittenAsNull) {
  EXPECT_EQ(encode_text(Shown{}), R"({"shown":null})");
  // With both values set the two fields are written alike; the difference exists only for empty
  // ones.
  EXPECT_EQ(encode_text(Shown{"x", 1}), R"({"shown":"x","hidden":1})");
  auto back = decode_text<Shown>(R"({"shown":null,"hidden":null})");
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->shown.has_value());
  EXPECT_FALSE(back->hidden.has_value());
}

TEST(Codec, DecodedTextReplacesAFieldDefault) {
  auto from_text = decode_text<Link>(R"({"psid":"p","rel":"child"})");
  auto from_value = decode_value<Link>(*parse(R"({"psid":"p","rel":"child"})"));
  ASSERT_TRUE(from_text && from_value);
  // A non-empty default is the point: the decoded string must replace "spawn", not be added to it,
  // on both decoding paths.
  EXPECT_EQ(from_text->rel, "child");
  EXPECT_EQ(from_value->rel, "child");
}

TEST(Codec, NestingBudgetCountsTheRecordItself) {
  auto nested = [](int levels) {
    return std::string(R"({"any":)") + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  // The record's own object takes one level: 126 arrays plus 1 make 127, which passes, and 127
  // plus 1 make 128, which does not.
  EXPECT_TRUE(decode_text<Holder>(nested(126)));
  auto deep = decode_text<Holder>(nested(127));
  ASSERT_FALSE(deep);
  // Compares just the 24 characters of the phrase and leaves out the position after it.
  EXPECT_EQ(deep.error().message().substr(0, 24), "recursion limit exceeded");
}

TEST(Codec, EnumsAcceptStringOrUnitMap) {
  EXPECT_EQ(*decode_text<Role>(R"("user")"), Role::user);
  // A unit variant may also be written as a map with its name as the key, but the value must then
  // be null; 1 is refused below.
  EXPECT_EQ(*decode_text<Role>(R"({"assistant":null})"), Role::assistant);
  // Names are case sensitive.
  EXPECT_EQ(text_error<Role>(R"("User")"),
            "unknown variant `User`, expected one of `system`, `user`, `assistant` at line 1 column 6");
  EXPECT_EQ(text_error<Role>(R"({"user":1})"), "invalid type: integer `1`, expected unit at line 1 column 9");
  EXPECT_EQ(value_error<Role>(R"(5)"), "invalid type: integer `5`, expected string or map");
  EXPECT_EQ(encode_text(Role::system), R"("system")");
}

TEST(Codec, ExternallyTaggedVariants) {
  auto acquired = decode_text<Outcome>(R"({"Acquired":{"run_id":"r","epoch":2}})");
  ASSERT_TRUE(acquired);
  // Checked before std::get, which would throw on another alternative.
  ASSERT_TRUE(std::holds_alternative<Lease>(*acquired));
  EXPECT_EQ(std::get<Lease>(*acquired).epoch, 2u);
  EXPECT_EQ(encode_text(*acquired), R"({"Acquired":{"run_id":"r","epoch":2}})");
  auto nothing = decode_text<Outcome>(R"("Nothing")");
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(std::holds_alternative<Unit>(*nothing));
  EXPECT_EQ(encode_text(*nothing), R"("Nothing")");
  EXPECT_EQ(text_error<Outcome>(R"({"Held":{}})"),
            "unknown variant `Held`, expected one of `Acquired`, `Committed`, `Nothing` at line 1 column 8");
  // The tag is known, so the error comes from the payload: column 15 is the inner closing brace,
  // where `digest` is still missing.
  EXPECT_EQ(text_error<Outcome>(R"({"Committed":{}})"), "missing field `digest` at line 1 column 15");
}

}  // namespace
}  // namespace corvane::json
