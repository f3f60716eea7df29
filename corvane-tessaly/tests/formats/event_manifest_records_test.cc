/*
 * Pins down the text form of the event manifest, a record with a revision, fact counters, a writer
 * fence and a list of segments. The first test fixes the indented output byte for byte and reads
 * it back. The second covers the looser input the reader accepts, such as arrays in place of
 * objects, and the error message for each kind of bad input.
 */
#include <gtest/gtest.h>

#include "corvane-tessaly/src/formats/events/manifest_records.h"

namespace corvane::tessaly {
namespace {

// Returns "<ok>" when the text is accepted, so a case that should fail but does not is reported as
// a mismatch with its input.
std::string manifest_test_error(std::string_view text) {
  auto r = read_event_manifest(text);
  return r ? std::string("<ok>") : r.error().message();
}

// The layout is two-space indentation, one member per line, keys in declaration order and no
// newline at the end.
TEST(EventManifestRecords, WritesPrettyInKeyOrderAndReadsBack) {
  EventManifest m;
  m.revision = 2;
  m.fact_version = 1;
  m.fact_rows = 9;
  // Filled by position: epoch, then writer_id. The segments below follow the order id, version,
  // rows, level, sealed, so reordering the struct fields would change what these lines mean.
  m.active_writer = {3, "writer-a"};
  m.segments.push_back({"e3-1", 4, 5, 0, true});
  // Level 255 is the top of the u8 range. It must print as a number, not as a character, and 256
  // is rejected further down.
  m.segments.push_back({"e3-2", 1, 4, 255, false});
  const std::string expected =
      "{\n"
      "  \"revision\": 2,\n"
      "  \"fact_version\": 1,\n"
      "  \"fact_rows\": 9,\n"
      "  \"active_writer\": {\n"
      "    \"epoch\": 3,\n"
      "    \"writer_id\": \"writer-a\"\n"
      "  },\n"
      "  \"segments\": [\n"
      "    {\n"
      "      \"id\": \"e3-1\",\n"
      "      \"version\": 4,\n"
      "      \"rows\": 5,\n"
      "      \"level\": 0,\n"
      "      \"sealed\": true\n"
      "    },\n"
      "    {\n"
      "      \"id\": \"e3-2\",\n"
      "      \"version\": 1,\n"
      "      \"rows\": 4,\n"
      "      \"level\": 255,\n"
      "      \"sealed\": false\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(write_event_manifest(m), expected);
  auto back = read_event_manifest(expected);
  ASSERT_TRUE(back);
  // Comparing whole structs also catches a field that is written but not read back.
  EXPECT_EQ(*back, m);

  // With no segments the key is still written, as [] on one line rather than opened over two.
  EventManifest empty;
  empty.active_writer = {1, "w"};
  EXPECT_EQ(write_event_manifest(empty),
            "{\n  \"revision\": 0,\n  \"fact_version\": 0,\n  \"fact_rows\": 0,\n  \"active_writer\": {\n    \"epoch\": 1,\n"
            "    \"writer_id\": \"w\"\n  },\n  \"segments\": []\n}");
}

TEST(EventManifestRecords, ReadingRules) {
  // A missing "segments" key means an empty list. This holds for absence only: an explicit null is
  // an error in the table below.
  auto no_segments = read_event_manifest(R"({"revision":1,"fact_version":0,"fact_rows":0,"active_writer":{"epoch":1,"writer_id":"w"}})");
  ASSERT_TRUE(no_segments);
  EXPECT_TRUE(no_segments->segments.empty());
  // Unknown keys are dropped at every level.
  auto extra = read_event_manifest(
      R"({"x":1,"revision":1,"fact_version":0,"fact_rows":1,"active_writer":{"epoch":1,"writer_id":"w","y":2},"segments":[{"id":"s","version":1,"rows":1,"level":0,"sealed":true,"note":"drop me"}]})");
  ASSERT_TRUE(extra);
  // The unknown "note" is read without complaint but not stored, so rewriting a manifest loses it.
  EXPECT_EQ(write_event_manifest(*extra).find("drop me"), std::string::npos);
  // Positional forms: the manifest may stop after the fence.
  auto positional = read_event_manifest(R"([1,0,0,[1,"w"]])");
  // Four elements are enough, since the segment list that would be fifth may be absent, just as in
  // the object form.
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->active_writer.writer_id, "w");
  // Object and array forms can be mixed: the manifest and the segment are arrays, the fence an
  // object. The segment's fourth element is its level, 3.
  auto positional_segments = read_event_manifest(R"([1,0,2,{"epoch":1,"writer_id":"w"},[["s",1,2,3,false]]])");
  ASSERT_TRUE(positional_segments);
  EXPECT_EQ(positional_segments->segments.at(0).level, 3);

  struct Case {
    std::string text;
    std::string message_prefix;
  };
  // Apart from segments, leaving out or nulling a member is an error. The positional [1,0,0] stops
  // before the fence and is reported as length 3 against the full count of 5, even though 4 would
  // do. Text after the closing brace is refused too, so a manifest must be the whole input.
  const std::vector<Case> cases = {
      {R"({"revision":1,"fact_version":0,"fact_rows":0})", "missing field `active_writer`"},
      {R"({"revision":1,"fact_version":0,"fact_rows":0,"active_writer":null})",
       "invalid type: null, expected struct EventWriterFence"},
      {R"({"revision":1,"fact_version":0,"fact_rows":0,"active_writer":{"epoch":1,"writer_id":"w"},"segments":null})",
       "invalid type: null, expected a sequence"},
      {R"({"revision":1,"fact_version":0,"fact_rows":0,"active_writer":{"epoch":1,"writer_id":"w"},"segments":[{"id":"s","version":1,"rows":1,"level":256,"sealed":true}]})",
       "invalid value: integer `256`, expected u8"},
      {R"({"revision":1,"fact_version":0,"fact_rows":0,"active_writer":{"epoch":1,"writer_id":"w"},"segments":[{"id":"s","version":1,"rows":1,"level":0}]})",
       "missing field `sealed`"},
      {R"({"revision":1,"fact_version":0,"fact_rows":0,"active_writer":{"epoch":1,"writer_id":"w"},"segments":[{"id":"s","version":1,"rows":1,"level":0,"sealed":"yes"}]})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"revision":-1,"fact_version":0,"fact_rows":0,"active_writer":{"epoch":1,"writer_id":"w"}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"revision":1.5,"fact_version":0,"fact_rows":0,"active_writer":{"epoch":1,"writer_id":"w"}})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"revision":1,"revision":1,"fact_version":0,"fact_rows":0,"active_writer":{"epoch":1,"writer_id":"w"}})",
       "duplicate field `revision`"},
      {R"({"revision":1,"fact_version":0,"fact_rows":0,"active_writer":{"epoch":1,"writer_id":"w"}} x)",
       "trailing characters"},
      {R"([1,0,0])", "invalid length 3, expected struct EventManifest with 5 elements"},
      {"", "EOF while parsing a value"},
  };
  // Prefix comparison leaves whatever follows the message open, and the input is printed on
  // failure because the rows look much alike.
  for (const auto& c : cases) {
    std::string got = manifest_test_error(c.text);
    EXPECT_TRUE(got.starts_with(c.message_prefix)) << c.text << "\n got: " << got;
  }
}

}  // namespace
}  // namespace corvane::tessaly
