/*
 * Exercises the array kernels, the casts and the text formatting mostly by comparing display
 * texts. `col` turns JSON lines into an array, the kernel or cast under test runs on it, and
 * `texts` renders the result so that one string comparison covers values and nulls for any type.
 * The JSON reader and the formatter are therefore part of most checks, and a fault in either can
 * fail a kernel test. Errors are compared by their exact message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "corvane-arrow/src/builder/builder.h"
#include "corvane-arrow/src/compute/cast.h"
#include "corvane-arrow/src/compute/display.h"
#include "corvane-arrow/src/compute/kernels.h"
#include "corvane-arrow/src/json/json_lines.h"

namespace corvane::arrow {
namespace {

// Arrays from JSON lines of a single column "v", so cases stay one-liners.
Array col(const DataType& type, std::string_view jsonl) {
  // The reader may split its input into several batches, so the single column is collected from
  // each and joined again.
  auto batches = read_json_lines(jsonl, make_schema({field("v", type)}));
  EXPECT_TRUE(batches) << batches.error().to_string();
  std::vector<Array> parts;
  for (const auto& b : *batches) parts.push_back(b.column(0));
  // Without any batch there is nothing to concatenate, and an empty array of the requested type is
  // returned instead.
  if (parts.empty()) return *make_array_of_nulls(type, 0);
  return *concatenate(parts);
}

// Null slots come out as the text "null", which is what the expected lists contain.
std::vector<std::string> texts(const Array& a) {
  std::vector<std::string> out;
  for (std::int64_t i = 0; i < a.length(); ++i) out.push_back(format_value(a, i));
  return out;
}

// Six rows with nulls at positions 1 and 4, one from a missing member and one from an explicit
// null. Both spellings have to read as null.
const char* kRows = "{\"v\":1}\n{}\n{\"v\":3}\n{\"v\":4}\n{\"v\":null}\n{\"v\":6}\n";

TEST(KernelsTest, TakeFilterConcatOverTypes) {
  struct Case {
    DataType type;
    std::string jsonl;
  };
  // Each input has six rows with nulls at positions 1 and 4, because the checks below use fixed
  // row numbers for all types. A new case must keep that shape. Empty strings and empty lists sit
  // next to nulls so that the two cannot be confused.
  std::vector<Case> cases = {
      {int64(), kRows},
      {uint8(), kRows},
      {float32(), kRows},
      {boolean(), "{\"v\":true}\n{}\n{\"v\":false}\n{\"v\":true}\n{}\n{\"v\":false}\n"},
      {utf8(), "{\"v\":\"a\"}\n{}\n{\"v\":\"ccc\"}\n{\"v\":\"\"}\n{}\n{\"v\":\"ffffff\"}\n"},
      {large_binary(), "{\"v\":\"a\"}\n{}\n{\"v\":\"ccc\"}\n{\"v\":\"\"}\n{}\n{\"v\":\"ffffff\"}\n"},
      {timestamp(TimeUnit::millisecond, "UTC"), kRows},
      {list_of(int32()), "{\"v\":[1,2]}\n{}\n{\"v\":[]}\n{\"v\":[null]}\n{}\n{\"v\":[6,6,6]}\n"},
      {struct_({field("a", utf8()), field("b", int64(), false)}),
       "{\"v\":{\"a\":\"x\",\"b\":1}}\n{}\n{\"v\":{\"b\":3}}\n{\"v\":{\"a\":\"y\",\"b\":4}}\n{}\n"
       "{\"v\":{\"a\":\"z\",\"b\":6}}\n"},
      {fixed_size_list_of(int64(), 2), "{\"v\":[1,1]}\n{}\n{\"v\":[3,null]}\n{\"v\":[4,4]}\n{}\n{\"v\":[6,6]}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type.to_string());
    Array a = col(c.type, c.jsonl);
    ASSERT_EQ(a.length(), 6);
    ASSERT_EQ(a.null_count(), 2);
    // Expected results are picked from these source texts by row number, so no type needs its own
    // expectations.
    std::vector<std::string> t = texts(a);

    // take: reorder, repeat, from a slice.
    std::vector<std::int64_t> idx = {5, 0, 1, 5, 2};
    auto taken = take(a, idx);
    ASSERT_TRUE(taken) << taken.error().to_string();
    EXPECT_EQ(texts(*taken), (std::vector<std::string>{t[5], t[0], t[1], t[5], t[2]}));
    // Of the rows 5, 0, 1, 5 and 2 only row 1 is null.
    EXPECT_EQ(taken->null_count(), 1);
    std::vector<std::int64_t> idx2 = {0, 3};
    // Indices count from the start of the slice: 0 and 3 mean rows 2 and 5 of `a`.
    auto from_slice = take(a.slice(2), idx2);
    ASSERT_TRUE(from_slice);
    EXPECT_EQ(texts(*from_slice), (std::vector<std::string>{t[2], t[5]}));
    EXPECT_TRUE(from_slice->validate_full());

    // take with an index array holding a null.
    UInt32Builder ib;
    ib.append(3);
    ib.append_null();
    // A null index yields a null row, although row 3 next to it holds a value.
    auto with_null = take(a, *ib.finish());
    ASSERT_TRUE(with_null);
    EXPECT_EQ(texts(*with_null), (std::vector<std::string>{t[3], "null"}));

    // filter: nulls in the mask drop rows.
    Array mask = make_boolean_array({true, true, std::nullopt, false, true, true});
    auto filtered = filter(a, *mask.as<BooleanArray>());
    ASSERT_TRUE(filtered);
    // Row 2 goes because its mask slot is null, row 3 because it is false. Rows 1 and 4 stay: a
    // null value is kept when its mask slot is true.
    EXPECT_EQ(texts(*filtered), (std::vector<std::string>{t[0], t[1], t[4], t[5]}));
    // The slice covers rows 3 to 5, and the mask lines up with the slice, not with the parent
    // array.
    auto filtered_slice = filter(a.slice(3, 3), *make_boolean_array({false, true, true}).as<BooleanArray>());
    ASSERT_TRUE(filtered_slice);
    EXPECT_EQ(texts(*filtered_slice), (std::vector<std::string>{t[4], t[5]}));

    // concatenate slices back into the whole.
    std::vector<Array> parts = {a.slice(0, 1), a.slice(1, 0), a.slice(1, 4), a.slice(5)};
    // The pieces have lengths 1, 0, 4 and 1; the empty one must neither add a row nor disturb the
    // offsets of those after it.
    auto joined = concatenate(parts);
    ASSERT_TRUE(joined);
    EXPECT_TRUE(joined->equals(a));
  }
}

TEST(KernelsTest, Errors) {
  Array a = make_int64_array({1, 2, 3});
  // Index 3 is the first one past the end of a three-element array.
  std::vector<std::int64_t> bad = {0, 3};
  auto t = take(a, bad);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "take index 3 is out of bounds for length 3");
  // In a plain index vector -1 marks a null row, so it is not an out-of-bounds error here.
  std::vector<std::int64_t> with_null = {-1, 0};
  auto nulled = take(a, with_null);
  ASSERT_TRUE(nulled);
  EXPECT_EQ(texts(*nulled), (std::vector<std::string>{"null", "1"}));
  auto batch = RecordBatch::make(make_schema({field("n", int64())}), {a});
  ASSERT_TRUE(batch);
  // The batch version refuses the same -1 index that `take` turned into a null.
  EXPECT_FALSE(take_batch(*batch, with_null));
  // Below zero only -1 has a meaning in these cases; -2 is reported as out of bounds.
  auto neg = take(a, make_int64_array({-2}));
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().message(), "take index -2 is out of bounds for length 3");
  auto strings = take(a, make_string_array({"0"}));
  ASSERT_FALSE(strings);
  EXPECT_EQ(strings.error().message(), "take indices must be integers, got Utf8");

  std::vector<Array> mixed = {a, make_string_array({"x"})};
  auto c = concatenate(mixed);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "cannot concatenate arrays of different types: Int64 and Utf8");
  // With no arrays at all there is no element to take the result type from, so this fails rather
  // than returning an empty array.
  EXPECT_FALSE(concatenate(std::span<const Array>()));

  // The mask must have one slot per row; a short mask is not padded.
  auto f = filter(a, *make_boolean_array({true}).as<BooleanArray>());
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "filter mask has 1 slots, the array has 3");
}

TEST(KernelsTest, Batches) {
  auto schema = make_schema({field("id", utf8(), false), field("n", int64())});
  auto b1 = RecordBatch::make(schema, {make_string_array({"a", "b"}), make_int64_array({1, std::nullopt})});
  auto b2 = RecordBatch::make(schema, {make_string_array({"c"}), make_int64_array({3})});
  ASSERT_TRUE(b1 && b2);
  std::vector<RecordBatch> batches = {*b1, *b2};
  auto all = concatenate_batches(schema, batches);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->num_rows(), 3);
  EXPECT_EQ(all->column(0).as<StringArray>()->view(2), "c");

  // Keeps rows 1 and 2, so the null `n` of row "b" moves to position 0.
  auto kept = filter_batch(*all, *make_boolean_array({false, true, true}).as<BooleanArray>());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->num_rows(), 2);
  EXPECT_TRUE(kept->column(1).is_null(0));
  // Row 2 comes first in the result, which proves that the index order decides the row order.
  std::vector<std::int64_t> order = {2, 0};
  auto reordered = take_batch(*all, order);
  ASSERT_TRUE(reordered);
  EXPECT_EQ(format_value(reordered->column(0), 0), "c");

  auto other = make_schema({field("id", utf8(), false)});
  auto b3 = RecordBatch::make(other, {make_string_array({"z"})});
  // The second batch lacks column `n`, so it does not fit the schema passed in.
  std::vector<RecordBatch> wrong = {*b1, *b3};
  EXPECT_FALSE(concatenate_batches(schema, wrong));
  // Unlike joining plain arrays, joining zero batches works, since the schema supplies the column
  // types.
  auto none = concatenate_batches(schema, std::span<const RecordBatch>());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->num_rows(), 0);
}

// One cast to try. A non-empty `error` selects the failure path and is matched in full; otherwise
// `expected` holds one text per row.
struct CastCase {
  DataType from;
  std::string jsonl;  // column "v"
  DataType to;
  std::vector<std::string> expected;  // display texts; empty: expect failure
  std::string error;
};

TEST(CastTest, Table) {
  const std::string ints = "{\"v\":1}\n{}\n{\"v\":-3}\n";
  // Casts must not lose a value silently: 300 does not fit UInt8 and 1.5 has no exact Int64 form,
  // so both fail. Float64 to Float32 is looser, as 0.1 is accepted and still prints as 0.1.
  // Coarser timestamps round down: -1 ms becomes second -1 (23:59:59), where rounding toward zero
  // would give the epoch. Going finer can overflow, as 9223372036854775 s times 10^9 exceeds 64
  // bits. Text cast to binary displays as hex, "ab" being 6162.
  std::vector<CastCase> cases = {
      {int64(), ints, int8(), {"1", "null", "-3"}, ""},
      {int64(), ints, float64(), {"1.0", "null", "-3.0"}, ""},
      {int64(), ints, uint8(), {}, "value -3 is out of range for UInt8"},
      {int64(), "{\"v\":300}\n", uint8(), {}, "value 300 is out of range for UInt8"},
      {uint64(), "{\"v\":18446744073709551615}\n", int64(), {},
       "value 18446744073709551615 is out of range for Int64"},
      {int32(), "{\"v\":2147483647}\n", uint32(), {"2147483647"}, ""},
      {float64(), "{\"v\":2.0}\n{\"v\":-7}\n", int32(), {"2", "-7"}, ""},
      {float64(), "{\"v\":1.5}\n", int64(), {}, "value 1.5 cannot be cast to Int64 exactly"},
      {float64(), "{\"v\":1e19}\n", int64(), {}, "value 1e+19 cannot be cast to Int64 exactly"},
      {float64(), "{\"v\":0.1}\n", float32(), {"0.1"}, ""},
      {utf8(), "{\"v\":\"héllo\"}\n{}\n", large_utf8(), {"héllo", "null"}, ""},
      {large_utf8(), "{\"v\":\"x\"}\n{\"v\":\"yz\"}\n", utf8(), {"x", "yz"}, ""},
      {utf8(), "{\"v\":\"ab\"}\n", binary(), {"6162"}, ""},
      {utf8(), "{\"v\":\"ab\"}\n", large_binary(), {"6162"}, ""},
      {large_binary(), "{\"v\":\"ab\"}\n", binary(), {"6162"}, ""},
      {binary(), "{\"v\":\"ab\"}\n", utf8(), {"ab"}, ""},
      {timestamp(TimeUnit::millisecond, "UTC"), "{\"v\":1500}\n{\"v\":-1}\n",
       timestamp(TimeUnit::second, "UTC"), {"1970-01-01T00:00:01Z", "1969-12-31T23:59:59Z"}, ""},
      {timestamp(TimeUnit::millisecond, "UTC"), "{\"v\":1700000000123}\n",
       timestamp(TimeUnit::nanosecond, "UTC"), {"2023-11-14T22:13:20.123Z"}, ""},
      {timestamp(TimeUnit::second), "{\"v\":9223372036854775}\n", timestamp(TimeUnit::nanosecond),
       {}, "timestamp value 9223372036854775 is out of range for Timestamp(Nanosecond, None)"},
      {timestamp(TimeUnit::nanosecond, "UTC"), "{\"v\":5}\n", int64(), {"5"}, ""},
      {int64(), "{\"v\":1}\n", boolean(), {}, "unsupported cast from Int64 to Boolean"},
      {boolean(), "{\"v\":true}\n{}\n", utf8(), {"true", "null"}, ""},
      {date32(), "{\"v\":\"2024-02-29\"}\n", utf8(), {"2024-02-29"}, ""},
      {list_of(int64()), "{\"v\":[1,null]}\n", large_utf8(), {"[1, null]"}, ""},
      {null_type(), "{}\n{}\n", int64(), {"null", "null"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from.to_string() + " -> " + c.to.to_string() + " " + c.jsonl);
    Array a = col(c.from, c.jsonl);
    auto r = cast(a, c.to);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->type(), c.to);
    EXPECT_EQ(texts(*r), c.expected);
    // Equal texts alone would not reveal a malformed buffer layout, hence the full validation as
    // well.
    EXPECT_TRUE(r->validate_full());
    // `can_cast` looks at types only, so it is checked just for the casts that succeed; some
    // failing rows have a supported type pair and fail on the value.
    EXPECT_TRUE(can_cast(c.from, c.to));
  }
  // Casting a slice keeps the slice's values and nulls.
  Array s = make_string_array({"a", std::nullopt, "bc", "def"}).slice(1, 3);
  // The slice starts at a null in the middle of its parent, so the cast has to respect both the
  // value offsets and the validity offset.
  auto l = cast(s, large_utf8());
  ASSERT_TRUE(l);
  EXPECT_EQ(texts(*l), (std::vector<std::string>{"null", "bc", "def"}));
  auto back = cast(*l, utf8());
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->equals(s));
  // Starting at slot 7 makes the validity bits of the three remaining rows straddle a byte
  // boundary: one in the first byte, two in the second.
  auto narrowed = cast(make_int64_array({std::nullopt, 1, 2, 3, 4, 5, 6, 7, std::nullopt, 9}).slice(7), int32());
  ASSERT_TRUE(narrowed);
  EXPECT_EQ(texts(*narrowed), (std::vector<std::string>{"7", "null", "9"}));
}

TEST(DisplayTest, ValuesAndTimes) {
  EXPECT_EQ(format_timestamp(0, TimeUnit::nanosecond, true), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_timestamp(1'700'000'000'000'000'001, TimeUnit::nanosecond, false),
            "2023-11-14T22:13:20.000000001");
  // One microsecond before the epoch belongs to the previous second, with a fraction of .999999,
  // not to a negative fraction of second zero.
  EXPECT_EQ(format_timestamp(-1, TimeUnit::microsecond, true), "1969-12-31T23:59:59.999999Z");
  EXPECT_EQ(format_date32(-719162), "0001-01-01");
  struct ZoneCase {
    std::string zone;
    std::string text;
  };
  // The same instant is shown in several zones. Fixed offsets shift the clock: +02:00 crosses
  // midnight into the 15th, and -0530 gives 16:43:20 and is printed with a colon. A named region
  // is shown in UTC with a Z, and an empty zone gets no suffix.
  for (const auto& z : std::vector<ZoneCase>{{"", "2023-11-14T22:13:20"},
                                             {"UTC", "2023-11-14T22:13:20Z"},
                                             {"+00:00", "2023-11-14T22:13:20Z"},
                                             {"+02:00", "2023-11-15T00:13:20+02:00"},
                                             {"-0530", "2023-11-14T16:43:20-05:30"},
                                             {"Europe/Paris", "2023-11-14T22:13:20Z"}}) {
    TimestampBuilder tb(timestamp(TimeUnit::second, z.zone));
    tb.append(1'700'000'000);
    EXPECT_EQ(format_value(*tb.finish(), 0), z.text) << z.zone;
  }
  EXPECT_EQ(format_date32(19782), "2024-02-29");

  struct ParseCase {
    std::string text;
    TimeUnit unit;
    std::optional<std::int64_t> value;
  };
  // An offset is subtracted to reach UTC, so 23:13:20+01:00 is 22:13:20Z. Digits finer than the
  // unit are dropped, and a bare date means midnight. Rejected are a 29 February outside a leap
  // year, hour 25, trailing text, and year 9999 in nanoseconds, which overflows 64 bits.
  std::vector<ParseCase> cases = {
      {"1970-01-01T00:00:00Z", TimeUnit::second, 0},
      {"2023-11-14T22:13:20.123Z", TimeUnit::millisecond, 1'700'000'000'123},
      {"2023-11-14 23:13:20.123456789+01:00", TimeUnit::nanosecond, 1'700'000'000'123'456'789},
      {"2023-11-14T22:13:20.5", TimeUnit::second, 1'700'000'000},
      {"2024-03-01", TimeUnit::millisecond, 1'709'251'200'000},
      {"2023-02-29T00:00:00Z", TimeUnit::second, std::nullopt},
      {"2023-11-14T25:00:00Z", TimeUnit::second, std::nullopt},
      {"2023-11-14T22:13:20Zjunk", TimeUnit::second, std::nullopt},
      {"9999-12-31T00:00:00Z", TimeUnit::nanosecond, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_timestamp(c.text, c.unit);
    EXPECT_EQ(r.has_value(), c.value.has_value());
    if (r && c.value) {
      EXPECT_EQ(*r, *c.value);
    }
  }

  Float64Builder fb;
  for (double d : {1.0, 0.1, 1e20, std::nan(""), -std::numeric_limits<double>::infinity()}) fb.append(d);
  // A whole number keeps its ".0" so that it still reads as a float, and the exponent has no plus
  // sign, unlike the 1e+19 in the cast error above.
  EXPECT_EQ(texts(*fb.finish()), (std::vector<std::string>{"1.0", "0.1", "1e20", "NaN", "-inf"}));
  // The JSON escape yields byte 01 and the letter A is byte 41, giving "0141".
  EXPECT_EQ(format_value(col(binary(), "{\"v\":\"\\u0001A\"}\n"), 0), "0141");
  Array st = col(struct_({field("a", int64()), field("b", utf8())}), "{\"v\":{\"a\":1,\"b\":\"x\"}}\n");
  EXPECT_EQ(format_value(st, 0), "{a: 1, b: x}");
  // The third argument replaces the default text for nulls.
  EXPECT_EQ(format_value(make_int64_array({std::nullopt}), 0, ""), "");
}

}  // namespace
}  // namespace corvane::arrow
