/*
 * Checks how an event is made ready for a partition: its time is settled in Unix milliseconds and
 * its missing identity fields are filled in. The time comes from the RFC3339 text, from the given
 * milliseconds when there is no text, or from the clock when there is neither, and the two given
 * forms must agree. Identity fields the event already has are kept, others come from the partition
 * or from the event's source. A last test covers the path of the events table inside a partition.
 */
#include "corvane-tessaly/src/formats/events/event_partition.h"

#include <gtest/gtest.h>

#include <chrono>

namespace corvane::tessaly {
namespace event_partition_test {

// Builds an event with a non-blank source and kind, so that the required-field check passes and
// the time handling is reached. Identity fields stay unset unless a test sets them.
EventRecord make_event(std::optional<std::string> timestamp, std::optional<std::uint64_t> unix_ms) {
  EventRecord e;
  e.source = "codex";
  e.kind = "message";
  e.timestamp = std::move(timestamp);
  e.identity.timestamp_unix_ms = unix_ms;
  return e;
}

// Shared by the tests and never modified; those that need a variation copy it. The short values
// "a1", "s" and "r" differ so that an assertion shows which partition field was used.
const EventPartition kPartition{"/data/ds/agents/a1/sessions/s", "a1", "s", "r"};

// Each row gives the text, the milliseconds and either the resulting time or the full error chain.
TEST(NormalizeEvent, TimestampTable) {
  struct Case {
    std::optional<std::string> timestamp;
    std::optional<std::uint64_t> unix_ms;
    std::variant<std::uint64_t, std::string> expected;  // resulting ms or error text
  };
  // Fractions are cut to milliseconds, not rounded: .999999 gives 1714564800999, not ...801000.
  // The cut value is what is compared with a given timestamp_unix_ms, so 1714564800999 agrees and
  // 1714564801000 conflicts. An offset is applied first: 14:00+02:00 is 12:00Z. A time 0.1 ms
  // before 1970 is refused, not cut to 0. Parsing is strict about leading spaces, trailing text
  // and plain Unix seconds.
  const std::vector<Case> cases = {
      {"2024-05-01T12:00:00.999999Z", std::nullopt, std::uint64_t{1714564800999}},
      {"2024-05-01T12:00:00.999999Z", 1714564800999, std::uint64_t{1714564800999}},
      {"2024-05-01T14:00:00+02:00", std::nullopt, std::uint64_t{1714564800000}},
      {"1970-01-01T00:00:00Z", std::nullopt, std::uint64_t{0}},
      {std::nullopt, 42, std::uint64_t{42}},
      {"2024-05-01T12:00:00.999999Z", 1714564801000,
       std::string("event timestamp conflict: timestamp_unix_ms=1714564801000, "
                   "RFC3339 timestamp=1714564800999")},
      {"1969-12-31T23:59:59Z", std::nullopt, std::string("event timestamp predates Unix epoch")},
      {"1969-12-31T23:59:59.9999Z", std::nullopt, std::string("event timestamp predates Unix epoch")},
      {"2024-05-01 12:00:00", std::nullopt,
       std::string("parse event timestamp '2024-05-01 12:00:00' as RFC3339: premature end of input")},
      {" 2024-05-01T12:00:00Z", std::nullopt,
       std::string("parse event timestamp ' 2024-05-01T12:00:00Z' as RFC3339: "
                   "input contains invalid characters")},
      {"2024-05-01T12:00:00Zjunk", std::nullopt,
       std::string("parse event timestamp '2024-05-01T12:00:00Zjunk' as RFC3339: trailing input")},
      {"1714564800", std::nullopt,
       std::string("parse event timestamp '1714564800' as RFC3339: input contains invalid characters")},
  };
  for (const Case& c : cases) {
    // Names the row in failure output, since the assertions below are shared by the whole table.
    SCOPED_TRACE(c.timestamp.value_or("<none>"));
    auto got = normalize_event_for_partition(make_event(c.timestamp, c.unix_ms), kPartition);
    // The alternative held by the variant decides whether the row expects success or failure.
    if (const auto* want = std::get_if<std::uint64_t>(&c.expected)) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(got->identity.timestamp_unix_ms, *want);
      EXPECT_EQ(got->timestamp, c.timestamp);  // never rewritten
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().to_string(), std::get<std::string>(c.expected));
    }
  }
}

// The outer message names the offending text and the root message gives the parser's reason, here
// month 13. Callers can reach the two separately.
TEST(NormalizeEvent, ParseErrorKeepsItsCause) {
  auto got = normalize_event_for_partition(make_event("2024-13-01T00:00:00Z", std::nullopt), kPartition);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "parse event timestamp '2024-13-01T00:00:00Z' as RFC3339");
  EXPECT_EQ(got.error().root_message(), "input is out of range");
}

// The result cannot be known in advance, so it is bracketed by two clock readings taken around the
// call. This relies on the system clock not being set back in between.
TEST(NormalizeEvent, WithoutAnyTimeUsesTheWallClock) {
  const auto now_ms = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
  const std::uint64_t before = now_ms();
  auto got = normalize_event_for_partition(make_event(std::nullopt, std::nullopt), kPartition);
  const std::uint64_t after = now_ms();
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->identity.timestamp_unix_ms.has_value());
  EXPECT_GE(*got->identity.timestamp_unix_ms, before);
  EXPECT_LE(*got->identity.timestamp_unix_ms, after);
  // The clock value goes into the milliseconds only; no timestamp text is made up for an event
  // that had none.
  EXPECT_FALSE(got->timestamp.has_value());
}

// Unset fields are filled as follows: run id from the root session, storyline and session id from
// the session, agent id from the partition, and producer from the event's own source.
TEST(NormalizeEvent, FillsAbsentIdentityFromThePartition) {
  auto with_root = normalize_event_for_partition(make_event(std::nullopt, 1), kPartition);
  ASSERT_TRUE(with_root.has_value());
  EXPECT_EQ(with_root->identity.run_id, "r");
  EXPECT_EQ(with_root->identity.storyline_id, "s");
  EXPECT_EQ(with_root->session_id, "s");
  EXPECT_EQ(with_root->agent_id, "a1");
  EXPECT_EQ(with_root->identity.producer, "codex");

  // Without a root session the run id falls back to the session, giving "s" instead of "r".
  EventPartition no_root = kPartition;
  no_root.root_session_id.reset();
  auto without_root = normalize_event_for_partition(make_event(std::nullopt, 1), no_root);
  ASSERT_TRUE(without_root.has_value());
  EXPECT_EQ(without_root->identity.run_id, "s");

  // With every fillable field set and the time given in milliseconds, nothing is left to change,
  // so the result must equal the input as a whole.
  EventRecord own = make_event(std::nullopt, 1);
  own.identity.run_id = "run-9";
  own.identity.storyline_id = "story-9";
  own.session_id = "sess-9";
  own.agent_id = "agent-9";
  own.identity.producer = "gateway";
  auto kept = normalize_event_for_partition(own, kPartition);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, own);
}

// The event has two faults, a blank kind and an unreadable time. Getting the error for the kind
// shows that required fields are checked before the time is parsed, and that a kind of only spaces
// counts as missing.
TEST(NormalizeEvent, RequiredFieldsAreCheckedFirst) {
  EventRecord e = make_event("not a time", std::nullopt);
  e.kind = "  ";
  auto got = normalize_event_for_partition(e, kPartition);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(), "event kind is required");
}

TEST(CanonicalEventsTablePath, JoinsTheLocation) {
  EXPECT_EQ(canonical_events_table_path(kPartition), "/data/ds/agents/a1/sessions/s/events.lance");
  EventPartition uri = kPartition;
  // The location already ends in a slash, and the joined path must not contain a second one.
  uri.location = "s3://bucket/ds/";
  EXPECT_EQ(canonical_events_table_path(uri), "s3://bucket/ds/events.lance");
}

}  // namespace event_partition_test
}  // namespace corvane::tessaly
