/*
 * Pins down the descriptions that arrays are built on: data types, fields and schemas. The text
 * forms are compared character by character, since error messages and other output may quote them.
 * The remaining tests settle what counts as equal, how field metadata marks special columns, and
 * how a schema is searched and projected.
 */
#include <gtest/gtest.h>

#include "corvane-arrow/src/type/schema.h"

namespace corvane::arrow {
namespace {

struct TypeTextCase {
  DataType type;
  std::string text;
};

TEST(DataTypeTest, TextualForm) {
  // Child fields are written out in full, and the short list helpers name their child "item" and
  // make it nullable. Metadata appears only where a field has some, as in the last case. A
  // timestamp without a zone prints None, otherwise the zone is wrapped in Some.
  const std::vector<TypeTextCase> cases = {
      {null_type(), "Null"},
      {boolean(), "Boolean"},
      {int8(), "Int8"},
      {uint64(), "UInt64"},
      {float64(), "Float64"},
      {utf8(), "Utf8"},
      {large_utf8(), "LargeUtf8"},
      {binary(), "Binary"},
      {large_binary(), "LargeBinary"},
      {date32(), "Date32"},
      {fixed_size_binary(16), "FixedSizeBinary(16)"},
      {timestamp(TimeUnit::millisecond, "UTC"), "Timestamp(Millisecond, Some(\"UTC\"))"},
      {timestamp(TimeUnit::nanosecond), "Timestamp(Nanosecond, None)"},
      {list_of(int64()), "List(Field { name: \"item\", data_type: Int64, nullable: true })"},
      {large_list(field("x", utf8(), false)),
       "LargeList(Field { name: \"x\", data_type: Utf8, nullable: false })"},
      {fixed_size_list_of(float32(), 3),
       "FixedSizeList(Field { name: \"item\", data_type: Float32, nullable: true }, 3)"},
      {struct_({field("a", int32()),
                field("j", large_binary(), false, {{std::string(kExtensionNameKey), "example.ext"}})}),
       "Struct([Field { name: \"a\", data_type: Int32, nullable: true }, Field { name: \"j\", "
       "data_type: LargeBinary, nullable: false, metadata: {\"ARROW:extension:name\": "
       "\"example.ext\"} }])"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.type.to_string(), c.text);
}

TEST(DataTypeTest, Equality) {
  EXPECT_EQ(int64(), int64());
  EXPECT_NE(int64(), int32());
  EXPECT_EQ(timestamp(TimeUnit::millisecond, "UTC"), timestamp(TimeUnit::millisecond, "UTC"));
  EXPECT_NE(timestamp(TimeUnit::millisecond, "UTC"), timestamp(TimeUnit::nanosecond, "UTC"));
  // A timestamp without a zone is a different type from one in UTC, even with the same unit.
  EXPECT_NE(timestamp(TimeUnit::millisecond, "UTC"), timestamp(TimeUnit::millisecond));
  EXPECT_NE(fixed_size_binary(4), fixed_size_binary(8));
  EXPECT_EQ(list_of(int64()), list_of(int64()));
  EXPECT_NE(list_of(int64()), list_of(int32()));
  // The item type matches here; the list kind alone makes the types differ.
  EXPECT_NE(list_of(int64()), large_list_of(int64()));
  // Child field names and nullability are part of the type, as in Arrow.
  EXPECT_NE(list(field("item", int64())), list(field("element", int64())));
  EXPECT_NE(list(field("item", int64(), true)), list(field("item", int64(), false)));
  EXPECT_NE(struct_({field("a", int64())}), struct_({field("b", int64())}));
}

TEST(FieldTest, ExtensionMarkers) {
  // Carrying an extension name is not enough to count as Arrow JSON; the name itself has to match.
  Field other = field("doc", large_binary(), true, {{std::string(kExtensionNameKey), "example.ext"}});
  EXPECT_FALSE(is_arrow_json(other));
  EXPECT_EQ(other.extension_name(), "example.ext");

  Field aj = arrow_json_field("doc");
  EXPECT_TRUE(is_arrow_json(aj));
  EXPECT_EQ(aj.extension_name(), "arrow.json");
  // `with_type` keeps the metadata, so the marker survives the change. The storage type matters
  // too: large text still qualifies, while binary does not, despite the same extension name.
  EXPECT_TRUE(is_arrow_json(aj.with_type(large_utf8())));
  EXPECT_FALSE(is_arrow_json(aj.with_type(binary())));

  Field blob = field("data", large_binary()).with_metadata(std::string(kLanceBlobKey), "true");
  EXPECT_TRUE(is_blob(blob));
  // The value is examined, not just the presence of the key: setting "false" replaces the earlier
  // "true" and clears the mark.
  EXPECT_FALSE(is_blob(blob.with_metadata(std::string(kLanceBlobKey), "false")));
  EXPECT_FALSE(is_blob(field("data", large_binary())));
  EXPECT_FALSE(blob.without_metadata().metadata_value(kLanceBlobKey));
}

TEST(SchemaTest, LookupProjectAndText) {
  Schema s{{field("id", utf8(), false), field("n", int64()), field("ts", timestamp(TimeUnit::nanosecond, "UTC"))},
           {{"app.kind", "runs"}}};
  EXPECT_EQ(s.field_index("n"), 1u);
  // A missing name gives an empty optional rather than an error.
  EXPECT_EQ(s.field_index("missing"), std::nullopt);
  ASSERT_NE(s.find("ts"), nullptr);
  EXPECT_EQ(s.find("ts")->type.unit, TimeUnit::nanosecond);

  std::vector<std::size_t> idx = {2, 0};
  auto p = s.project(idx);
  ASSERT_TRUE(p);
  // Projection follows the order of the indices, not that of the schema, and carries the schema
  // metadata along.
  EXPECT_EQ(p->field_names(), (std::vector<std::string>{"ts", "id"}));
  EXPECT_EQ(p->metadata, s.metadata);
  // The schema has fields 0 to 2, so 3 is the first invalid index.
  std::vector<std::size_t> bad = {3};
  EXPECT_FALSE(s.project(bad));

  EXPECT_EQ((Schema{{field("a", int64(), false)}, {}}).to_string(),
            "Schema { fields: [Field { name: \"a\", data_type: Int64, nullable: false }] }");
  // Works on a copy and changes metadata at both levels, the schema's and one field's. Strict
  // equality notices this, while the relaxed comparison has to ignore both.
  Schema other = s;
  other.metadata.clear();
  other.fields[1].metadata["k"] = "v";
  EXPECT_NE(other, s);
  EXPECT_TRUE(other.equals_ignoring_metadata(s));
  // Nullability is not metadata, so even the relaxed comparison must see this change.
  other.fields[1].nullable = false;
  EXPECT_FALSE(other.equals_ignoring_metadata(s));
}

}  // namespace
}  // namespace corvane::arrow
