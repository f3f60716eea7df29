/*
 * Checks how the storyline control records are read from JSON and written back, including the
 * exact text and error messages. Two template readers are exercised: one takes raw text, the other
 * an already parsed json::Value, and the helpers at the top turn their results into strings or
 * compare them with each other. The tests then move from exact round trips to lenient reading,
 * rejected input, the accepted shapes of a CURRENT file, and the two output forms of a markdown
 * document. Expected strings are compared byte for byte on output, so key order and left-out
 * optionals are part of what is fixed here.
 */
#include <gtest/gtest.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/write.h"
#include "corvane-tessaly/src/formats/storyline/control_records.h"

namespace corvane::tessaly {
namespace {

// Gives the error message of the text reader, or "<ok>" on success. A bad input that is wrongly
// accepted therefore shows up as a plain string mismatch in a case table instead of reading an
// error that is not there.
template <class T>
std::string control_text_error(std::string_view text) {
  auto r = read_control_record<T>(text);
  return r ? std::string("<ok>") : r.error().message();
}

// Same idea for the reader that takes a parsed value. The JSON is parsed first, and a typo in the
// test input yields "<bad test json>", so it cannot be mistaken for an error from the record
// reader.
template <class T>
std::string control_value_error(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return "<bad test json>";
  auto r = read_control_record_value<T>(std::move(*v));
  return r ? std::string("<ok>") : r.error().message();
}

// Reads the text, writes it back and demands identical bytes, so the input must already be
// compact, in the writer's key order and free of null optionals. It then reads the same text
// through the value reader and requires an equal record, which keeps the two readers in step. A
// failed ASSERT leaves only this helper, not the calling test.
template <class T>
void expect_control_round_trip(const std::string& text) {
  auto r = read_control_record<T>(text);
  ASSERT_TRUE(r) << text << " -> " << r.error().message();
  EXPECT_EQ(write_control_record(*r), text);
  // The parse result is dereferenced unchecked because the text has already been read successfully
  // as a record above.
  auto v = read_control_record_value<T>(*json::parse(text));
  ASSERT_TRUE(v) << text << " -> " << v.error().message();
  EXPECT_EQ(*v, *r);
}

// Used twice: as a record on its own, and spliced in as the "projection" member of a snapshot
// pointer, which covers nested writing with the same bytes.
constexpr std::string_view kLineageJson =
    R"({"source_id":"events:ab12","source_file":"events.lance","source":{"kind":"canonical_events","source_uri":"s3://b/e","fact_version":3,"fact_rows":10,"layout_revision":2},"projector_name":"canonical-events-to-storyline","recipe_hash":"ff00","completeness":"full"})";

// Most record types appear once with an optional member and once without it, since a left-out
// optional must not come back as null.
TEST(ControlRecords, RoundTripInDeclarationOrder) {
  expect_control_round_trip<ProjectionSourceSnapshot>(
      R"({"kind":"exchange","source_uri":"file:///x","snapshot_ref":"version:7"})");
  expect_control_round_trip<ProjectionSourceSnapshot>(
      R"({"kind":"exchange","source_uri":"u","snapshot_ref":"r","content_digest":"d"})");
  expect_control_round_trip<StorylineProjectionLineage>(std::string(kLineageJson));
  expect_control_round_trip<StorylineSnapshotPointer>(
      R"({"schema_version":1,"generation":"g2","table_generation":"g1","runs_version":4,"steps_version":5,"tool_calls_version":6,"objects_version":7})");
  expect_control_round_trip<StorylineSnapshotPointer>(
      std::string(R"({"schema_version":1,"generation":"g2","parent_generation":"g1","table_generation":"g1","runs_version":4,"steps_version":5,"tool_calls_version":6,"objects_version":7,"projection":)") +
      std::string(kLineageJson) + "}");
  expect_control_round_trip<StorylineWriterLease>(
      R"({"epoch":3,"owner_id":"w","issued_at_unix_ms":1,"expires_at_unix_ms":2,"base_generation":"g"})");
  // 18446744073709551615 is 2^64 - 1, the largest u64. It must survive exactly, which would fail
  // if the number passed through a double or a signed 64-bit integer.
  expect_control_round_trip<StorylineWriterLease>(
      R"({"epoch":3,"owner_id":"w","issued_at_unix_ms":1,"expires_at_unix_ms":18446744073709551615})");
  expect_control_round_trip<StorylineCurrentControl>(R"({"control_version":1,"revision":9})");
  expect_control_round_trip<StorylineCurrentControl>(
      R"({"control_version":1,"revision":9,"committed":{"schema_version":1,"generation":"g","table_generation":"g","runs_version":1,"steps_version":1,"tool_calls_version":1,"objects_version":1},"lease":{"epoch":1,"owner_id":"o","issued_at_unix_ms":5,"expires_at_unix_ms":6}})");
  // Keys other than type and length are kept as attributes and written after those two. The null
  // under "zeta" is an attribute value, so it is written back, unlike a null in an optional field.
  expect_control_round_trip<MarkdownHeader>(R"({"type":"tool","length":12,"alpha":[1],"zeta":null})");
}

// Covers input that is accepted although it is not in the form the writer produces, so the written
// text differs from what was read.
TEST(ControlRecords, ReadingRules) {
  // Unknown keys are ignored and null optionals are absent.
  auto lease = read_control_record<StorylineWriterLease>(
      R"({"epoch":3,"owner_id":"w","issued_at_unix_ms":1,"expires_at_unix_ms":2,"base_generation":null,"x":{}})");
  ASSERT_TRUE(lease);
  EXPECT_FALSE(lease->base_generation);
  // Both the null base_generation and the unknown "x" are gone after one read and write.
  EXPECT_EQ(write_control_record(*lease), R"({"epoch":3,"owner_id":"w","issued_at_unix_ms":1,"expires_at_unix_ms":2})");

  // An empty object is a valid header: type falls back to "text" and length to 0, and the writer
  // spells both defaults out.
  auto header = read_control_record<MarkdownHeader>("{}");
  ASSERT_TRUE(header);
  EXPECT_EQ(header->type, "text");
  EXPECT_EQ(header->length, 0u);
  EXPECT_TRUE(header->attributes.empty());
  EXPECT_EQ(write_control_record(*header), R"({"type":"text","length":0})");
  // The attributes arrive as zeta, alpha and leave as alpha, zeta, behind type and the defaulted
  // length. Input order is not kept.
  auto attrs = read_control_record<MarkdownHeader>(R"({"zeta":1,"alpha":2,"type":"t"})");
  ASSERT_TRUE(attrs);
  EXPECT_EQ(write_control_record(*attrs), R"({"type":"t","length":0,"alpha":2,"zeta":1})");

  // Positional forms.
  auto control = read_control_record_value<StorylineCurrentControl>(*json::parse("[1,7]"));
  // Array elements fill the fields in declaration order, so [1,7] is control_version 1 and
  // revision 7. The trailing optionals, committed and lease, may simply be left off.
  ASSERT_TRUE(control);
  EXPECT_EQ(control->revision, 7u);
  EXPECT_FALSE(control->committed);
  // The null holds the place of parent_generation, an optional in the middle, so that "g1" lands
  // in table_generation. Only the ninth element, projection, is missing, and that one may be.
  auto pointer = read_control_record_value<StorylineSnapshotPointer>(*json::parse(R"([1,"g2",null,"g1",1,2,3,4])"));
  ASSERT_TRUE(pointer);
  EXPECT_EQ(pointer->objects_version, 4u);
  EXPECT_FALSE(pointer->projection);
  // A positional record may hold a nested record in object form, and the text reader accepts
  // arrays as the value reader does.
  auto lineage = read_control_record<StorylineProjectionLineage>(
      R"(["id","file",{"kind":"exchange","source_uri":"u","snapshot_ref":"r"},"p","h","full"])");
  ASSERT_TRUE(lineage);
  EXPECT_EQ(lineage->completeness, "full");
}

TEST(ControlRecords, RejectsBadInput) {
  // The message is computed while the table is built, because the reader is a template and its
  // type cannot be stored in a row.
  struct Case {
    std::string got;
    std::string message_prefix;
  };
  // The length errors name the index of the first required element that is missing, not the array
  // size. [1,"g2"] has two elements, but index 2 is the optional parent_generation, so reading
  // goes on and fails at index 3: "invalid length 3". With seven elements the missing one is
  // objects_version at index 7. Five elements are too many for a control record, which has four.
  // 4294967296 is 2^32, one more than 32 unsigned bits hold. A source snapshot needs its "kind"
  // tag and so has no array form.
  const std::vector<Case> cases = {
      {control_text_error<StorylineSnapshotPointer>(
           R"({"schema_version":1,"generation":"g","table_generation":"g","runs_version":1,"steps_version":1,"tool_calls_version":1})"),
       "missing field `objects_version`"},
      {control_text_error<StorylineWriterLease>(
           R"({"epoch":3,"epoch":3,"owner_id":"w","issued_at_unix_ms":1,"expires_at_unix_ms":2})"),
       "duplicate field `epoch`"},
      {control_text_error<StorylineWriterLease>(
           R"({"epoch":-3,"owner_id":"w","issued_at_unix_ms":1,"expires_at_unix_ms":2})"),
       "invalid value: integer `-3`, expected u64"},
      {control_text_error<StorylineWriterLease>(
           R"({"epoch":1.5,"owner_id":"w","issued_at_unix_ms":1,"expires_at_unix_ms":2})"),
       "invalid type: floating point `1.5`, expected u64"},
      {control_text_error<ProjectionSourceSnapshot>(R"({"kind":"files","source_uri":"u"})"),
       "unknown variant `files`, expected `canonical_events` or `exchange`"},
      {control_text_error<ProjectionSourceSnapshot>(R"({"source_uri":"u","snapshot_ref":"r"})"),
       "missing field `kind`"},
      {control_text_error<ProjectionSourceSnapshot>(R"({"kind":"exchange","kind":"exchange","source_uri":"u","snapshot_ref":"r"})"),
       "duplicate field `kind`"},
      {control_text_error<ProjectionSourceSnapshot>(R"({"kind":"exchange","source_uri":"u","source_uri":"u","snapshot_ref":"r"})"),
       "duplicate field `source_uri`"},
      {control_text_error<ProjectionSourceSnapshot>(R"({"kind":"exchange","source_uri":"u"})"),
       "missing field `snapshot_ref`"},
      {control_value_error<StorylineSnapshotPointer>(R"([1,"g2"])"),
       "invalid length 3, expected struct StorylineSnapshotPointer with 9 elements"},
      {control_value_error<StorylineCurrentControl>("[4294967296,1]"), "invalid number"},
      {control_value_error<StorylineCurrentControl>("[1.5,1]"), "invalid number"},
      {control_value_error<StorylineCurrentControl>("[-1,1]"), "invalid number"},
      {control_value_error<StorylineWriterLease>(R"(["5","o",1,2])"), "invalid type: string \"5\", expected u64"},
      {control_value_error<StorylineCurrentControl>(R"([1,1,null,null,null])"),
       "invalid length 5, expected fewer elements in array"},
      {control_value_error<StorylineProjectionLineage>(R"(["id"])"),
       "invalid length 1, expected struct StorylineProjectionLineage with 6 elements"},
      {control_value_error<StorylineSnapshotPointer>(R"([1,"g2",null,"g1",1,2,3])"),
       "invalid length 7, expected struct StorylineSnapshotPointer with 9 elements"},
      {control_text_error<ProjectionSourceSnapshot>(R"(["exchange"])"),
       "invalid type: sequence, expected internally tagged enum ProjectionSourceSnapshot"},
      {control_value_error<StorylineCurrentControl>(R"("x")"),
       "invalid type: string \"x\", expected struct StorylineCurrentControl"},
  };
  // Only the start of the message is compared, so text after the prefix is left open.
  for (const auto& c : cases) {
    EXPECT_TRUE(c.got.starts_with(c.message_prefix)) << "got: " << c.got << "\nwant: " << c.message_prefix;
  }
}

// A CURRENT file may hold a bare snapshot pointer, as object or array, or a control envelope
// around one. The decoder returns the envelope type in each case, so callers handle a single
// shape.
TEST(ControlRecords, DecodeStorylineCurrentForms) {
  const std::string pointer =
      R"({"schema_version":1,"generation":"g","table_generation":"g","runs_version":1,"steps_version":2,"tool_calls_version":3,"objects_version":4})";
  // A bare pointer is wrapped as the committed snapshot of an envelope with control_version 1,
  // revision 0 and no lease.
  auto bare = decode_storyline_current(pointer);
  ASSERT_TRUE(bare) << bare.error().to_string();
  EXPECT_EQ(bare->control_version, 1u);
  EXPECT_EQ(bare->revision, 0u);
  ASSERT_TRUE(bare->committed);
  EXPECT_EQ(bare->committed->steps_version, 2u);
  EXPECT_FALSE(bare->lease);

  auto positional = decode_storyline_current(R"([1,"g",null,"g",1,2,3,4])");
  ASSERT_TRUE(positional);
  // The array spells out the same pointer as the object above, so the two committed snapshots must
  // be equal.
  EXPECT_EQ(positional->committed, bare->committed);

  auto control = decode_storyline_current(R"({"control_version":1,"revision":5,"committed":)" + pointer + "}");
  ASSERT_TRUE(control);
  EXPECT_EQ(control->revision, 5u);

  struct Case {
    std::string bytes;
    std::string chain;
  };
  // Here the full chain is compared, context first and cause after a colon. An object with
  // control_version is decoded as an envelope, so {"control_version":1} complains about revision,
  // while one without it is decoded as a pointer and complains about schema_version.
  const std::vector<Case> cases = {
      {"{", "decode Storyline CURRENT JSON: EOF while parsing an object at line 1 column 1"},
      {R"({"control_version":2,"revision":1})", "unsupported Storyline CURRENT control_version 2; expected 1"},
      {R"({"control_version":1})", "decode Storyline CURRENT control envelope: missing field `revision`"},
      {R"({"generation":"g"})", "decode Storyline snapshot pointer: missing field `schema_version`"},
  };
  for (const auto& c : cases) {
    auto r = decode_storyline_current(c.bytes);
    ASSERT_FALSE(r) << c.bytes;
    EXPECT_EQ(r.error().to_string(), c.chain);
  }
}

// The same document is rendered in two ways: as a generic JSON value, whose keys come out sorted
// at every level, and as a control record, whose fixed fields keep declaration order.
TEST(ControlRecords, MarkdownDocumentValue) {
  MarkdownDocument doc;
  doc.format = "agenticmd/v1";
  doc.frontmatter_format = "yaml";
  // Set in the order zeta, alpha on purpose: both output forms below print alpha first.
  doc.frontmatter.set("zeta", json::Value(1));
  doc.frontmatter.set("alpha", json::Value("a"));
  MarkdownBlock block;
  block.header.type = "turn";
  block.header.length = 2;
  // An attribute sits in the header object beside type and length, not under a key of its own. In
  // the sorted value form "role" thus falls between "length" and "type", and in the record form it
  // comes last.
  block.header.attributes.set("role", json::Value("user"));
  block.body = "hi";
  doc.blocks.push_back(block);
  EXPECT_EQ(json::to_string(markdown_document_to_value(doc)),
            R"({"blocks":[{"body":"hi","header":{"length":2,"role":"user","type":"turn"}}],"format":"agenticmd/v1","frontmatter":{"alpha":"a","zeta":1},"frontmatter_format":"yaml"})");
  EXPECT_EQ(write_control_record(doc),
            R"({"format":"agenticmd/v1","frontmatter_format":"yaml","frontmatter":{"alpha":"a","zeta":1},"blocks":[{"header":{"type":"turn","length":2,"role":"user"},"body":"hi"}]})");
  // Blocks and headers converted on their own must match the parts nested in the document above.
  EXPECT_EQ(markdown_block_to_value(block), *json::parse(R"({"body":"hi","header":{"length":2,"role":"user","type":"turn"}})"));
  EXPECT_EQ(markdown_header_to_value(block.header), *json::parse(R"({"length":2,"role":"user","type":"turn"})"));
}

}  // namespace
}  // namespace corvane::tessaly
