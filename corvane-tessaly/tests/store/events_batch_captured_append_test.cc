/*
 * Follows a captured event from its payload headers to the stored partition. The sink reads the
 * user id from the payload, asks a routing callback for a base directory and passes the append to
 * a queue, then turns the outcome into success or an error. One case runs a real worker and reads
 * the event back, while another replaces the enqueue step to force a full queue.
 */
#include <gtest/gtest.h>

#include "corvane-tessaly/src/store/events/captured_event_append.h"
#include "corvane-tessaly/src/store/events/pinned_event_source.h"
#include "corvane-tessaly/tests/store/projection_event_fixtures.h"
#include "corvane-tessaly/tests/support/temp_files.h"

namespace corvane::tessaly {
namespace captured_append_tests {

using projection_fixtures::conversation_event;

// The payload is parsed inside a minimal event envelope, so any JSON value can be passed,
// including a bare string. Only the payload is taken over; the other fields come from the fixture
// event.
EventRecord with_payload(const std::string& payload_json) {
  EventRecord event = conversation_event(0, "s", projection_fixtures::IdentityField::session, true);
  auto payload = read_event_record(R"({"seq":0,"source":"s","kind":"k","payload":)" + payload_json + "}");
  EXPECT_TRUE(payload);
  event.payload = payload->payload;
  return event;
}

TEST(CapturedEventAppend, UserIdsAndSessionKeys) {
  struct Case {
    std::string payload;
    std::optional<std::string> user;
  };
  // Only a string header value gives a user id. A number, a missing header, missing headers and a
  // payload that is not an object all mean no user, without an error.
  const std::vector<Case> cases = {
      {R"({"headers":{"x-corvane-user-id":"u1"}})", "u1"},
      {R"({"headers":{"x-corvane-user-id":7}})", std::nullopt},
      {R"({"headers":{}})", std::nullopt},
      {R"({"text":"no headers"})", std::nullopt},
      {R"("not an object")", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(captured_event_user_id(with_payload(c.payload)), c.user) << c.payload;
  EXPECT_EQ(capture_session_key({"s1", std::string("proxy")}), "proxy|s1");
  EXPECT_EQ(capture_session_key({"s1", std::nullopt}), "s1");
}

TEST(CapturedEventAppend, CommitsIntoThePartitionOfTheRouteAndUser) {
  TempDir dir;
  auto queue = spawn_default_append_worker(ObjectStoreManifestMode::conditional);
  ASSERT_TRUE(queue) << queue.error().to_string();
  std::vector<std::pair<std::string, std::optional<std::string>>> rendered;
  // The callback holds references to dir and rendered, so both have to outlive the sink. It
  // returns only the base directory; agent, session and events.lance are added below it.
  CapturedEventSink sink = captured_event_sink(
      [&](std::string_view key, const std::optional<std::string>& user) {
        rendered.emplace_back(std::string(key), user);
        return (dir.path() / (user ? *user : std::string("_unknown"))).string();
      },
      *queue);
  EventRecord event = with_payload(R"({"headers":{"x-corvane-user-id":"alice"}})");
  event.seq = 3;
  ASSERT_TRUE(append_captured_event(sink, {"s1", std::string("proxy")}, "agent", event));
  ASSERT_EQ(rendered.size(), 1u);
  // The callback receives the combined key proxy|s1, while the directory read below uses the plain
  // session id s1.
  EXPECT_EQ(rendered[0], (std::pair<std::string, std::optional<std::string>>{"proxy|s1", "alice"}));
  // Acknowledged means committed: the event is readable before the queue stops.
  EventStore reader;
  auto source = open_canonical_event_source(reader, (dir.path() / "alice" / "agent" / "s1" / "events.lance").string());
  ASSERT_TRUE(source) << source.error().to_string();
  // The range is in append positions: the event has seq 3 but sits at position 0.
  auto events = read_pinned_event_append_range(*source, 0, 1);
  ASSERT_TRUE(events);
  EXPECT_EQ(events->front().seq, 3u);

  // After join the queue takes no more work, and a late append is reported as unavailable instead
  // of being dropped silently.
  ASSERT_TRUE(queue->join());
  auto closed = append_captured_event(sink, {"s1", std::nullopt}, "agent", event);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "service unavailable");
  EXPECT_EQ(closed.error().kind(), ErrorKind::unavailable);
}

TEST(CapturedEventAppend, FullQueueFailsAtOnce) {
  // The second callable stands in for the queue and always answers full, so no worker runs and
  // nothing is written to the path. The caller gets resource_exhausted, which sets this case apart
  // from the stopped queue.
  CapturedEventSink sink{[](std::string_view, const std::optional<std::string>&) { return std::string("/nowhere"); },
                         [](AppendRequest) { return EnqueueStatus::full; }};
  auto full = append_captured_event(sink, {"s", std::nullopt}, "agent", conversation_event(0, "s"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "Tessaly append capacity exhausted");
  EXPECT_EQ(full.error().kind(), ErrorKind::resource_exhausted);
}

}  // namespace captured_append_tests
}  // namespace corvane::tessaly
