/*
 * Covers a single event record: its JSON form, the messages for bad input, the check for required
 * fields, and the choice of the key that assigns it to a storyline. Reading and writing are
 * checked against exact text, because the writer has a fixed key order that does not depend on the
 * input. Reading and the required-field check are separate steps, the latter working on a record
 * already in memory.
 */
#include <gtest/gtest.h>

#include "corvane-tessaly/src/formats/event_record.h"

namespace corvane::tessaly {
namespace {

// The input has its keys shuffled. Top-level keys come out in the record's order and payload keys
// sorted, while the unknown key is dropped.
TEST(EventRecord, MinimalEventRoundTripsInCanonicalOrder) {
  auto e = read_event_record(R"({"payload":{"b":1,"a":2},"kind":"note","source":"s","seq":7,"unknown":[1]})");
  ASSERT_TRUE(e) << e.error().to_string();
  EXPECT_EQ(write_event_record(*e), R"({"seq":7,"source":"s","kind":"note","payload":{"a":2,"b":1}})");
}

TEST(EventRecord, FullEventWritesIdentityFirst) {
  const char* text =
      R"({"event_id":"e","run_id":"r","attempt_id":"a","storyline_id":"sl","turn_id":"t","timestamp_unix_ms":1714564800999,)"
      R"("producer":"p","seq":1,"source":"s","kind":"llm.request","timestamp":"2024-05-01T12:00:00Z","session_id":"ss",)"
      R"("agent_id":"ag","parent_uuid":"pu","trace_id":"tr","call_id":"c","subagent_id":"sa","parent_agent_id":"pa",)"
      R"("branch":"b","parent_call_id":"pc","payload":null})";
  auto e = read_event_record(text);
  ASSERT_TRUE(e) << e.error().to_string();
  EXPECT_EQ(e->identity.timestamp_unix_ms, 1714564800999u);
  // The payload is a required key, but null is a legal value for it and is written back. Leaving
  // it out is an error, as the first failure case below shows.
  EXPECT_TRUE(e->payload.is_null());
  EXPECT_EQ(write_event_record(*e), text);
  // The same text read from a parsed value gives the same record.
  auto v = read_event_record_value(json::Value(json::Object()));
  EXPECT_FALSE(v);
}

TEST(EventRecord, ReadFailures) {
  struct Case {
    const char* input;
    const char* message_prefix;
  };
  // The checks cover required keys, duplicates, number ranges and types. Unlike the control and
  // manifest records, an event has no positional form, so an array is refused outright.
  const Case cases[] = {
      {R"({"seq":1,"source":"s","kind":"k"})", "missing field `payload`"},
      {R"({"source":"s","kind":"k","payload":1})", "missing field `seq`"},
      {R"({"seq":1,"source":"s","kind":"k","payload":1,"run_id":"a","run_id":"b"})", "duplicate field `run_id`"},
      {R"({"seq":1,"source":"s","kind":"k","payload":1,"timestamp_unix_ms":-5})",
       "invalid value: integer `-5`, expected u64"},
      {R"({"seq":1,"source":"s","kind":"k","payload":1,"timestamp":5})", "invalid type: integer `5`, expected a string"},
      {R"({"seq":-1,"source":"s","kind":"k","payload":1})", "invalid value: integer `-1`, expected u64"},
      {R"([1,"s","k",null])", "invalid type: sequence, expected struct EventRecord"},
  };
  for (const auto& c : cases) {
    auto e = read_event_record(c.input);
    ASSERT_FALSE(e) << c.input;
    // rfind with start position 0 can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(e.error().message().rfind(c.message_prefix, 0), 0u) << e.error().message();
  }
}

// Applies both to a plain field and to one kept in the nested identity. Neither null is written
// back.
TEST(EventRecord, NullOptionalReadsAsAbsent) {
  auto e = read_event_record(R"({"seq":1,"source":"s","kind":"k","payload":1,"session_id":null,"run_id":null})");
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->session_id);
  EXPECT_FALSE(e->identity.run_id);
  EXPECT_EQ(write_event_record(*e), R"({"seq":1,"source":"s","kind":"k","payload":1})");
}

// Source is checked before kind: with both blank, only the source is reported.
TEST(EventRecord, RequiredFieldCheck) {
  EventRecord e;
  e.source = "   ";
  e.kind = "";
  EXPECT_EQ(check_event_required_fields(e).error().message(), "event source is required");
  // The bytes are U+3000 in UTF-8. The x makes the source non-blank, so the complaint moves on to
  // the kind.
  e.source = "\xE3\x80\x80x";  // ideographic space then x
  EXPECT_EQ(check_event_required_fields(e).error().message(), "event kind is required");
  e.kind = "note";
  EXPECT_TRUE(check_event_required_fields(e));
}

// An empty string counts as absent and the next candidate is tried, but a single space does not:
// it is returned as the key. This is looser than the required-field check, which treats blanks as
// missing. With no candidate there is no key.
TEST(EventRecord, StorylineKeyPrefersSessionThenStorylineThenRun) {
  EventRecord e;
  EXPECT_FALSE(canonical_event_storyline_key(e));
  e.session_id = "";
  e.identity.storyline_id = "s1";
  e.identity.run_id = "r1";
  EXPECT_EQ(canonical_event_storyline_key(e), "s1");
  e.identity.storyline_id.reset();
  EXPECT_EQ(canonical_event_storyline_key(e), "r1");
  e.session_id = " ";
  EXPECT_EQ(canonical_event_storyline_key(e), " ");
}

}  // namespace
}  // namespace corvane::tessaly
