/*
 * Tests that builders, arrays, slices and Array::make agree on values, nulls and buffer layout.
 * Most tests fill a builder, call finish to get an Array, and read it through a typed view
 * obtained with as. Slices are checked beside whole arrays, since a view has to apply the slice's
 * offset to values, bitmaps and child arrays alike. Builder mistakes such as a value of the wrong
 * size surface at finish, so those tests look for the message there.
 */
#include <gtest/gtest.h>

#include "corvane-arrow/src/array/array.h"
#include "corvane-arrow/src/builder/builder.h"

namespace corvane::arrow {
namespace {

// Callers name B and V explicitly because V can't be deduced from a braced list. The builder is
// passed by reference, so a test can go on using it afterwards.
template <class B, class V>
Array build(B& b, const std::vector<std::optional<V>>& values) {
  for (const auto& v : values) {
    if (v) {
      b.append(*v);
    } else {
      b.append_null();
    }
  }
  auto a = b.finish();
  EXPECT_TRUE(a) << a.error().to_string();
  return *a;
}

TEST(ArrayTest, PrimitiveValuesNullsAndSlices) {
  Int64Builder b;
  Array a = build<Int64Builder, std::int64_t>(b, {1, std::nullopt, 3, 4, std::nullopt, 6, 7, 8, 9});
  EXPECT_EQ(a.length(), 9);
  EXPECT_EQ(a.null_count(), 2);
  auto v = a.as<Int64Array>();
  ASSERT_TRUE(v);
  // Asking for a view of another type gives an empty result instead of reinterpreting the buffers.
  EXPECT_FALSE(a.as<Int32Array>());
  EXPECT_EQ(v->value(0), 1);
  EXPECT_TRUE(v->is_null(1));
  EXPECT_EQ(v->value(8), 9);

  Array s = a.slice(1, 4);  // null, 3, 4, null
  EXPECT_EQ(s.length(), 4);
  EXPECT_EQ(s.null_count(), 2);
  // Slot numbers restart at 0 in a slice, so value(1) here is slot 2 of the parent.
  auto sv = *s.as<Int64Array>();
  EXPECT_TRUE(sv.is_null(0));
  EXPECT_EQ(sv.value(1), 3);
  EXPECT_TRUE(sv.is_null(3));
  EXPECT_EQ(sv.values().size(), 4u);
  // Slices share the parent's buffers.
  EXPECT_EQ(s.data().buffers[1], a.data().buffers[1]);
  // Slices clamp to the array.
  EXPECT_EQ(a.slice(7, 100).length(), 2);
  // An offset past the end gives an empty slice, not an error.
  EXPECT_EQ(a.slice(100, 1).length(), 0);

  // The builder is reusable after finish.
  b.append(5);
  auto again = b.finish();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->length(), 1);
  EXPECT_EQ(again->null_count(), 0);
  // Without nulls no bitmap is built, so a null pointer here means that every slot is valid. It
  // also shows that the nulls of the first round were not carried over.
  EXPECT_EQ(again->validity_bitmap(), nullptr);
}

TEST(ArrayTest, StringsAndBinaries) {
  StringBuilder sb;
  Array s = build<StringBuilder, std::string_view>(sb, {"alpha", std::nullopt, "", "δέλτα"});
  auto sv = *s.as<StringArray>();
  EXPECT_EQ(sv.view(0), "alpha");
  EXPECT_TRUE(sv.is_null(1));
  // A null slot reads as an empty view, the same as the real empty string in slot 2. Only the
  // validity check tells them apart.
  EXPECT_EQ(sv.view(1), "");
  EXPECT_EQ(sv.view(2), "");
  EXPECT_TRUE(sv.is_valid(2));
  EXPECT_EQ(sv.view(3), "δέλτα");
  // Lengths count bytes, not characters: the five Greek letters take two bytes each.
  EXPECT_EQ(sv.total_values_length(), 5 + 10);
  auto tail = *s.slice(3).as<StringArray>();
  EXPECT_EQ(tail.view(0), "δέλτα");
  EXPECT_EQ(tail.total_values_length(), 10);

  LargeBinaryBuilder lb;
  // The explicit length is needed because the data starts with a zero byte, where a plain C string
  // would end.
  Array l = build<LargeBinaryBuilder, std::string_view>(lb, {std::string_view("\0\1\2", 3), std::nullopt});
  auto lv = *l.as<LargeBinaryArray>();
  EXPECT_EQ(lv.view(0).size(), 3u);
  EXPECT_EQ(lv.bytes(0)[2], 2);
  // One view for all four variable-length types.
  for (const Array& any : {s, l}) {
    // The two arrays differ in offset width, 32 bits for Utf8 and 64 for LargeBinary, and this
    // view covers both.
    auto av = any.as<AnyBinaryArray>();
    ASSERT_TRUE(av);
    EXPECT_TRUE(av->is_null(1));
  }
  EXPECT_EQ(s.as<AnyBinaryArray>()->view(3), "δέλτα");
  EXPECT_EQ(l.as<AnyBinaryArray>()->view(0), std::string_view("\0\1\2", 3));
}

// Cells handed over whole keep their order and nulls after what was already
// appended, and each string is freed once copied.
TEST(ArrayTest, AppendTakingCopiesCellsInOrderAndFreesThem) {
  // A cell is already present, so the cells handed over have to continue from a non-zero offset.
  LargeBinaryBuilder b;
  b.append("first");
  std::vector<std::optional<std::string>> cells = {std::string(300, 'x'), std::nullopt, std::string(), "tail"};
  b.append_taking(cells);
  ASSERT_EQ(cells.size(), 4u);
  // The vector keeps its four entries; an entry may end up as nullopt or as an empty string.
  for (const auto& cell : cells) EXPECT_TRUE(!cell || cell->empty());
  auto finished = b.finish();
  ASSERT_TRUE(finished) << finished.error().to_string();
  auto view = *finished->as<LargeBinaryArray>();
  ASSERT_EQ(view.length(), 5);
  EXPECT_EQ(view.view(0), "first");
  EXPECT_EQ(view.view(1), std::string(300, 'x'));
  EXPECT_TRUE(view.is_null(2));
  EXPECT_TRUE(view.is_valid(3));
  EXPECT_EQ(view.view(3), "");
  EXPECT_EQ(view.view(4), "tail");
}

TEST(ArrayTest, BooleanTimestampFixedSizeBinary) {
  BooleanBuilder bb;
  // Ten values need a second bitmap byte.
  Array b = build<BooleanBuilder, bool>(bb, {true, false, std::nullopt, true, true, false, true, false, true, true});
  auto bv = *b.as<BooleanArray>();
  EXPECT_TRUE(bv.value(0));
  EXPECT_FALSE(bv.value(1));
  EXPECT_EQ(bv.true_count(), 6);
  // Slots 3 to 8 hold true, true, false, true, false, true, which makes 4. The range starts inside
  // one byte and ends in the next.
  EXPECT_EQ(b.slice(3, 6).as<BooleanArray>()->true_count(), 4);

  TimestampBuilder tb(timestamp(TimeUnit::millisecond, "UTC"));
  tb.append(1'700'000'000'000);
  tb.append_null();
  auto t = tb.finish();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->type(), timestamp(TimeUnit::millisecond, "UTC"));
  EXPECT_EQ(t->as<TimestampArray>()->value(0), 1'700'000'000'000);

  FixedSizeBinaryBuilder fb(3);
  fb.append("abc");
  fb.append_null();
  fb.append("xyz");
  auto f = fb.finish();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->slice(2).as<FixedSizeBinaryArray>()->view(0), "xyz");

  // The append itself reports nothing here; the error is kept until finish.
  fb.append("toolong");
  auto bad = fb.finish();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "value of 7 bytes does not fit FixedSizeBinary(3)");
}

TEST(ArrayTest, ListOfStrings) {
  ListBuilder lb(list_of(utf8()), std::make_unique<StringBuilder>());
  // The child builder belongs to the list builder. Each append on the list opens a slot, and items
  // added afterwards belong to it until the next slot is opened.
  auto& items = lb.value_builder_as<StringBuilder>();
  lb.append();
  items.append("a");
  items.append_null();
  lb.append_null();
  lb.append();  // empty list
  lb.append();
  items.append("b");
  items.append("c");
  auto a = lb.finish();
  ASSERT_TRUE(a) << a.error().to_string();
  auto lv = *a->as<ListArray>();
  EXPECT_EQ(lv.length(), 4);
  EXPECT_EQ(lv.null_count(), 1);
  EXPECT_EQ(lv.value_length(0), 2);
  // The null list and the empty list both have length 0, so validity is checked separately.
  EXPECT_EQ(lv.value_length(1), 0);
  EXPECT_EQ(lv.value_length(2), 0);
  EXPECT_TRUE(lv.is_valid(2));
  // The four lists have lengths 2, 0, 0 and 2, so the last one covers child slots 2 and 3, holding
  // b and c.
  Array last = lv.value(3);
  EXPECT_EQ(last.as<StringArray>()->view(1), "c");
  auto sliced = *a->slice(3).as<ListArray>();
  EXPECT_EQ(sliced.value(0).as<StringArray>()->view(0), "b");
}

TEST(ArrayTest, StructAndFixedSizeList) {
  DataType st = struct_({field("name", utf8()), field("n", int64(), false)});
  auto b = make_builder(st);
  ASSERT_TRUE(b);
  auto& sb = static_cast<StructBuilder&>(**b);
  // Each append on the struct must be matched by one value in every child builder, or finish
  // fails.
  sb.append();
  sb.field_builder_as<StringBuilder>(0).append("x");
  sb.field_builder_as<Int64Builder>(1).append(1);
  sb.append_null();  // fills children: null name, empty (0) n
  sb.append();
  sb.field_builder_as<StringBuilder>(0).append_null();
  sb.field_builder_as<Int64Builder>(1).append(3);
  auto a = sb.finish();
  ASSERT_TRUE(a) << a.error().to_string();
  auto sv = *a->as<StructArray>();
  EXPECT_EQ(sv.null_count(), 1);
  // The null struct slot puts an empty value into n, so this non-nullable child has no nulls of
  // its own.
  EXPECT_EQ(sv.field(1).null_count(), 0);
  auto tail = *a->slice(2).as<StructArray>();
  EXPECT_TRUE(tail.field_by_name("name")->is_null(0));
  EXPECT_EQ(tail.field_by_name("n")->as<Int64Array>()->value(0), 3);
  EXPECT_FALSE(tail.field_by_name("zzz"));

  // Missing a child value is reported at finish.
  sb.append();
  sb.field_builder_as<StringBuilder>(0).append("only one");
  auto bad = sb.finish();
  ASSERT_FALSE(bad);
  // The counts start afresh after the earlier finish: one slot, and no value for n.
  EXPECT_EQ(bad.error().message(), "struct field 'n' has 0 values, the struct has 1 slots");

  FixedSizeListBuilder fl(fixed_size_list_of(float32(), 2), std::make_unique<Float32Builder>());
  fl.append();
  fl.value_builder_as<Float32Builder>().append(1.0f);
  fl.value_builder_as<Float32Builder>().append(2.0f);
  fl.append_null();
  auto f = fl.finish();
  ASSERT_TRUE(f);
  auto fv = *f->as<FixedSizeListArray>();
  EXPECT_EQ(fv.value(0).as<Float32Array>()->value(1), 2.0f);
  // A null list still takes up its 2 child slots, so two lists give 4 child values.
  EXPECT_EQ(fv.values().length(), 4);
  EXPECT_EQ(f->slice(1).as<FixedSizeListArray>()->value_offset(0), 2);
}

TEST(ArrayTest, AppendArrayRangesKeepValuesAndNulls) {
  // Each type: build a source with nulls, append a misaligned range of it,
  // and compare with the slice.
  DataType nested = list_of(struct_({field("a", int32()), field("b", large_utf8())}));
  std::vector<DataType> types = {boolean(), int8(), uint16(), int64(), float64(), utf8(),
                                 large_binary(), date32(), timestamp(TimeUnit::nanosecond, "UTC"),
                                 fixed_size_binary(2), nested, fixed_size_list_of(int64(), 3)};
  for (const auto& type : types) {
    SCOPED_TRACE(type.to_string());
    auto src_b = *make_builder(type);
    for (int i = 0; i < 21; ++i) {
      // Slots 1, 4, 7, 10, 13, 16 and 19 become null, 7 of the 21.
      if (i % 3 == 1) {
        src_b->append_null();
      } else {
        // append_empty adds a valid slot without the test having to know how to fill each type.
        src_b->append_empty();
      }
    }
    auto src = src_b->finish();
    ASSERT_TRUE(src) << src.error().to_string();
    EXPECT_EQ(src->null_count(), 7);

    auto dst_b = *make_builder(type);
    // The leading null shifts the target by one slot, so source slot 5 lands in slot 1 and
    // validity bits can't be copied byte for byte.
    dst_b->append_null();
    dst_b->append_array(*src, 5, 13);
    auto dst = dst_b->finish();
    ASSERT_TRUE(dst) << dst.error().to_string();
    EXPECT_EQ(dst->length(), 14);
    EXPECT_TRUE(dst->slice(1).equals(src->slice(5, 13)));
    // Both sides have 14 slots, but the first is null on the left and valid on the right, so equal
    // lengths alone must not pass.
    EXPECT_FALSE(dst->equals(src->slice(5, 14)));
    EXPECT_TRUE(dst->validate_full());
  }
}

TEST(ArrayTest, AppendArrayOfAnotherTypeFails) {
  Int64Builder b;
  b.append_array(make_string_array({"x"}));
  auto r = b.finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot append a Utf8 array to a Int64 builder");
}

TEST(ArrayTest, EqualityAndByteSize) {
  Array a = make_int64_array({1, 2, std::nullopt});
  Array b = make_int64_array({1, 2, std::nullopt});
  Array c = make_int64_array({1, 2, 3});
  EXPECT_TRUE(a.equals(b));
  EXPECT_FALSE(a.equals(c));
  EXPECT_FALSE(a.equals(make_string_array({"1", "2", std::nullopt})));
  // Only the first array has a validity bitmap, yet the slices are equal: a missing bitmap matches
  // one whose bits are set.
  EXPECT_TRUE(a.slice(0, 2).equals(c.slice(0, 2)));
  // 3 values * 8 bytes + a one-byte validity bitmap.
  EXPECT_EQ(a.byte_size(), 25);
  // A slice keeps the whole buffers alive, so its size is that of the parent.
  EXPECT_EQ(a.slice(1).byte_size(), 25);
  EXPECT_EQ(c.byte_size(), 24);
}

TEST(ArrayTest, ArraysOfNulls) {
  // The struct case has a non-nullable child, which must not stop the struct slots themselves from
  // being null.
  for (const auto& type : {null_type(), int64(), utf8(), list_of(int64()),
                           struct_({field("a", int64(), false), field("b", utf8())}),
                           fixed_size_list_of(boolean(), 2)}) {
    SCOPED_TRACE(type.to_string());
    auto a = make_array_of_nulls(type, 5);
    ASSERT_TRUE(a) << a.error().to_string();
    EXPECT_EQ(a->length(), 5);
    EXPECT_EQ(a->null_count(), 5);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(a->is_null(i));
    EXPECT_EQ(a->type(), type);
  }
}

struct MakeCase {
  std::string name;
  ArrayData data;
  std::string error;  // empty: valid
};

TEST(ArrayTest, MakeValidatesLayout) {
  auto offsets32 = [](std::vector<std::int32_t> v) { return Buffer::from_vector(std::move(v)); };
  auto bytes = [](std::string s) {
    // The bytes are copied because the string parameter is gone once the lambda returns.
    return Buffer::copy({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  };
  // Offsets need one entry more than there are slots: 3 slots need 4 offsets of 4 bytes, 16 in
  // all, while three offsets hold 12. Nine slots need nine validity bits, so a one-byte bitmap is
  // too short. An empty array may have null buffers, but their number must still fit the type.
  std::vector<MakeCase> cases = {
      {"good utf8", {utf8(), 2, 0, -1, {nullptr, offsets32({0, 1, 3}), bytes("abc")}, {}}, ""},
      {"empty utf8 without buffers", {utf8(), 0, 0, -1, {nullptr, nullptr, nullptr}, {}}, ""},
      {"offsets past data",
       {utf8(), 2, 0, -1, {nullptr, offsets32({0, 1, 4}), bytes("abc")}, {}},
       "invalid Utf8 array: offset 4 is past the end of the values (3)"},
      {"decreasing offsets",
       {utf8(), 2, 0, -1, {nullptr, offsets32({0, 2, 1}), bytes("abc")}, {}},
       "invalid Utf8 array: offsets decrease at slot 1"},
      {"short offsets",
       {utf8(), 3, 0, -1, {nullptr, offsets32({0, 1, 3}), bytes("abc")}, {}},
       "invalid Utf8 array: offsets buffer holds 12 bytes, needs 16"},
      {"short values",
       {int64(), 2, 0, -1, {nullptr, Buffer::zeroed(8)}, {}},
       "invalid Int64 array: values buffer holds 8 bytes, needs 16"},
      {"wrong buffer count", {int64(), 0, 0, -1, {nullptr}, {}},
       "invalid Int64 array: has 1 buffers, expected 2"},
      {"short validity",
       {int64(), 9, 0, -1, {Buffer::zeroed(1), Buffer::zeroed(72)}, {}},
       "invalid Int64 array: validity bitmap too short"},
      {"list child of wrong type",
       {list_of(int64()), 0, 0, -1, {nullptr, offsets32({0})},
        {make_string_array({}).data_ptr()}},
       "invalid List(Field { name: \"item\", data_type: Int64, nullable: true }) array: child 0 "
       "has type Utf8, expected Int64"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Array::make(c.data);
    if (c.error.empty()) {
      EXPECT_TRUE(a) << a.error().to_string();
    } else {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().message(), c.error);
    }
  }

  // Null counts come from the bitmap; UTF-8 is checked by validate_full.
  std::vector<std::uint8_t> validity = {0b101};
  // Validity bits are read from the lowest up, so 0b101 makes slot 1 null. The offsets give slot 2
  // the last two bytes.
  auto a = Array::make({utf8(), 3, 0, 0,
                        {Buffer::from_vector(validity), offsets32({0, 1, 1, 3}), bytes("a\xff\xfe")},
                        {}});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->null_count(), 1);
  // Array::make accepted the array because its layout is sound. The bytes 0xff and 0xfe never
  // occur in UTF-8, which only this fuller check looks at.
  auto full = a->validate_full();
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "invalid Utf8 array: invalid UTF-8 in slot 2");
}

}  // namespace
}  // namespace corvane::arrow
