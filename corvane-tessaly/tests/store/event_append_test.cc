/*
 * Sends events through the append worker, or directly through the writer and row functions, and
 * reads them back by append offset. The worker takes items from a queue, reports each result
 * through a completion and writes below the root derived from the item's target. Tests that
 * inspect what the worker stored join it first and read through the store pointer they took
 * earlier.
 */
#include <gtest/gtest.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-tessaly/src/store/events/append_queue.h"
#include "corvane-tessaly/src/store/events/pinned_reads.h"
#include "corvane-tessaly/src/store/events/segments.h"
#include "corvane-tessaly/tests/support/peer_stores.h"
#include "corvane-tessaly/tests/support/temp_files.h"

namespace corvane::tessaly {
namespace {

// The number goes into both seq and the payload. No timestamp is set, so a test that encodes the
// event directly must add one, while the worker accepts it as it is.
EventRecord numbered_event(std::uint64_t i) {
  auto event = read_event_record(fmt::format(R"({{"seq":{},"source":"test","kind":"message","payload":{{"i":{}}}}})", i, i));
  EXPECT_TRUE(event);
  return *event;
}

// Appends 64 single-event batches to one session and checks that sealing,
// fragment compaction and the hierarchical merge leave one level-1 segment
// holding every event in append order.
void append_and_compact(const std::string& storage, const std::function<void(EventStore&)>& prepare = {}) {
  auto worker = spawn_default_append_worker(ObjectStoreManifestMode::conditional);
  ASSERT_TRUE(worker) << worker.error().to_string();
  auto store = worker->store();
  // Runs before the first append, so an adapter for the storage location is attached by the time
  // the worker needs it.
  if (prepare) prepare(*store);
  AppendTarget target{storage, "agent", "session-1", std::nullopt};
  for (std::uint64_t i = 0; i < 64; ++i) {
    // Waiting for each item keeps every event in a batch of its own; items queued together could
    // share one and leave fewer fragments to compact.
    auto done = worker->enqueue_and_wait({{target, numbered_event(i)}});
    ASSERT_TRUE(done) << done.error().to_string();
  }
  // Joining first means the worker can no longer change the manifest while it is being checked.
  auto joined = worker->join();
  ASSERT_TRUE(joined) << joined.error().to_string();
  auto root = append_target_events_root(target);
  ASSERT_TRUE(root);
  auto manifest = store->read_manifest(*root);
  // Three outcomes are possible: an error, success without a manifest, and success with one. The
  // message tells the first two apart.
  ASSERT_TRUE(manifest && *manifest) << (manifest ? "none" : manifest.error().to_string());
  ASSERT_EQ((*manifest)->segments.size(), 1u);
  const auto& segment = (*manifest)->segments[0];
  EXPECT_TRUE(segment.id.starts_with("compact-"));
  // The prefix takes 8 characters, which leaves 36 for the rest.
  EXPECT_EQ(segment.id.size(), 44u);
  EXPECT_TRUE(segment.sealed);
  EXPECT_EQ(segment.level, 1);
  EXPECT_EQ(segment.rows, 64u);
  EXPECT_EQ((*manifest)->fact_rows, 64u);
  auto pin = open_pinned_event_segments(*store, *root);
  ASSERT_TRUE(pin) << pin.error().to_string();
  // The range is half-open, so it covers offsets 0 to 63.
  auto events = read_pinned_event_range(*pin, {0, 64});
  ASSERT_TRUE(events) << events.error().to_string();
  ASSERT_EQ(events->size(), 64u);
  for (std::uint64_t i = 0; i < 64; ++i) {
    EXPECT_EQ((*events)[i].seq, i);
    // numbered_event sets neither id; both come from the append target.
    EXPECT_EQ((*events)[i].session_id, "session-1");
    EXPECT_EQ((*events)[i].agent_id, "agent");
  }
}

TEST(EventAppend, LocalDiskCompactsToOneSegment) {
  TempDir dir;
  append_and_compact(dir.path().string());
}

TEST(EventAppend, MemoryStoreCompactsToOneSegment) { append_and_compact("memory://events-test"); }

TEST(EventAppend, AzuriteCompactsToOneSegment) {
  auto azurite = testing::open_azurite_test_store();
  ASSERT_TRUE(azurite) << azurite.error().to_string();
  append_and_compact("az://tessaly/events", [&](EventStore& store) {
    // The attached location must match the storage argument, since the target's root is derived
    // from that.
    store.attach_location("az://tessaly/events", objstore::ObjectStoreAdapter{*azurite, nullptr});
  });
}

TEST(EventAppend, TargetRoots) {
  // A root session id takes the place of the session id in the path, so s2 does not appear in the
  // result.
  EXPECT_EQ(*append_target_events_root({"/d", "a", "s2", std::string("r1")}), "/d/a/r1/events.lance");
  EXPECT_EQ(*append_target_events_root({"/d/", "a", "s2", std::nullopt}), "/d/a/s2/events.lance");
  struct Case {
    AppendTarget target;
    std::string message;
  };
  // A blank id counts as empty. Each id becomes exactly one path segment, so dots or a slash would
  // move the events to another directory.
  std::vector<Case> cases = {
      {{"  ", "a", "s", std::nullopt}, "storage path must not be empty"},
      {{"/d", "..", "s", std::nullopt}, "agent_id must not be '.' or '..'"},
      {{"/d", "a", " ", std::nullopt}, "session_id must not be empty"},
      {{"/d", "a", "s", std::string("x/y")}, "root_session_id must not contain '/' or '\\' (single path segment only)"},
  };
  for (const auto& c : cases) EXPECT_EQ(append_target_events_root(c.target).error().to_string(), c.message);
}

// A request with a bad target fails alone; the other requests of its batch
// are appended.
TEST(EventAppend, BadTargetFailsOnlyItsRequest) {
  TempDir dir;
  auto worker = spawn_default_append_worker(ObjectStoreManifestMode::conditional);
  ASSERT_TRUE(worker);
  auto good = std::make_shared<AppendCompletion>();
  auto bad = std::make_shared<AppendCompletion>();
  // Queued says nothing about the target; the error arrives later through the completion.
  ASSERT_EQ(worker->try_enqueue({{dir.path().string(), "..", "s", std::nullopt}, numbered_event(1), bad}),
            EnqueueStatus::queued);
  ASSERT_EQ(worker->try_enqueue({{dir.path().string(), "a", "s", std::nullopt}, numbered_event(2), good}),
            EnqueueStatus::queued);
  EXPECT_EQ(bad->wait().error().to_string(), "agent_id must not be '.' or '..'");
  EXPECT_TRUE(good->wait());
  EXPECT_TRUE(worker->join());
  // After join the queue accepts nothing more. No one waits for this item, so it carries no
  // completion.
  EXPECT_EQ(worker->try_enqueue({{dir.path().string(), "a", "s", std::nullopt}, numbered_event(3), nullptr}),
            EnqueueStatus::closed);
}

// A record whose numbers the row cannot hold fails alone; the records of
// the same session queued around it are appended.
TEST(EventAppend, OutOfRangeRecordFailsOnlyItsRequest) {
  struct Case {
    std::string name;
    std::function<void(EventRecord&)> spoil;
    std::string message;
  };
  // 1ull << 63 is 9223372036854775808, one above the largest i64 and so the smallest value that
  // does not fit.
  const std::vector<Case> cases = {
      {"seq", [](EventRecord& e) { e.seq = 1ull << 63; }, "EventRecord seq exceeds i64"},
      {"timestamp", [](EventRecord& e) { e.identity.timestamp_unix_ms = 1ull << 63; },
       "canonical event timestamp exceeds i64 milliseconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto worker = spawn_default_append_worker(ObjectStoreManifestMode::conditional);
    ASSERT_TRUE(worker);
    auto store = worker->store();
    AppendTarget target{dir.path().string(), "a", "s", std::nullopt};
    auto bad_event = numbered_event(2);
    c.spoil(bad_event);
    std::vector<std::shared_ptr<AppendCompletion>> completions;
    // The three items are queued without waiting in between, with the spoiled one in the middle,
    // so it has a good neighbour on either side.
    for (std::uint64_t i = 1; i <= 3; ++i) {
      completions.push_back(std::make_shared<AppendCompletion>());
      ASSERT_EQ(worker->try_enqueue({target, i == 2 ? bad_event : numbered_event(i), completions.back()}),
                EnqueueStatus::queued);
    }
    EXPECT_TRUE(completions[0]->wait());
    auto refused = completions[1]->wait();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), c.message);
    EXPECT_TRUE(completions[2]->wait());
    ASSERT_TRUE(worker->join());
    auto root = append_target_events_root(target);
    auto pin = open_pinned_event_segments(*store, *root);
    ASSERT_TRUE(pin) << pin.error().to_string();
    // Reading up to fact_rows covers everything stored, so a row from the refused record would
    // show up in the count.
    auto events = read_pinned_event_range(*pin, {0, pin->manifest.fact_rows});
    ASSERT_TRUE(events) << events.error().to_string();
    ASSERT_EQ(events->size(), 2u);
    EXPECT_EQ((*events)[0].seq, 1u);
    // Offsets stay dense: seq 3 sits at offset 1, with no gap for the refused record.
    EXPECT_EQ((*events)[1].seq, 3u);
  }
}

TEST(EventAppend, CapacityZeroFails) {
  EXPECT_EQ(spawn_append_worker(0, {}).error().to_string(), "Tessaly append queue capacity must be greater than zero");
}

// Segments of 3, 0 and 5 rows read by append offset.
TEST(EventPinnedReads, RangesAndFallbackLimits) {
  TempDir dir;
  EventStore store;
  std::string root = (dir.path() / "events.lance").string();
  auto writer = open_event_writer(store, root, "w");
  ASSERT_TRUE(writer);
  // Encoding needs a timestamp, so one is derived from the number: rows_for(3, 5, "s2") gives seq
  // 3 to 7 with timestamps 1003 to 1007.
  auto rows_for = [](std::uint64_t from, std::uint64_t count, std::string session) {
    std::vector<AppendItem> items;
    for (std::uint64_t i = from; i < from + count; ++i) {
      auto e = numbered_event(i);
      e.identity.timestamp_unix_ms = 1000 + i;
      e.session_id = session;
      items.push_back({"", "agent", session, e});
    }
    return *encode_target_rows(items);
  };
  ASSERT_TRUE(append_event_batch(store, *writer, rows_for(0, 3, "s'1")));
  // Sealing works on a map of writers keyed by root. The writer is moved into it and must be
  // reached through the map from here on.
  std::map<std::string, EventWriter, std::less<>> writers;
  writers.emplace(root, std::move(*writer));
  // Only one batch has been appended, so the count is set by hand to match the 2 passed to the
  // seal.
  writers.begin()->second.append_count = 2;
  ASSERT_TRUE(seal_fragmented_segments(writers, 2));
  ASSERT_TRUE(append_event_batch(store, writers.begin()->second, rows_for(3, 5, "s2")));
  auto pin = open_pinned_event_segments(store, root);
  ASSERT_TRUE(pin) << pin.error().to_string();
  // Offsets 2 to 5 cross segments: one row from the first, three from the last.
  auto mid = read_pinned_event_range(*pin, {2, 6});
  ASSERT_TRUE(mid) << mid.error().to_string();
  ASSERT_EQ(mid->size(), 4u);
  EXPECT_EQ((*mid)[0].seq, 2u);
  EXPECT_EQ((*mid)[3].seq, 5u);
  // An empty range is valid; a reversed one, or an end above the 8 stored rows, is an error.
  EXPECT_TRUE(read_pinned_event_range(*pin, {5, 5})->empty());
  EXPECT_EQ(read_pinned_event_range(*pin, {6, 5}).error().to_string(), "event append range start exceeds end");
  EXPECT_EQ(read_pinned_event_range(*pin, {0, 9}).error().to_string(), "event append range end 9 exceeds pinned fact rows 8");
  // The quote in the id would end a quoted filter literal early if it were not escaped; finding
  // all 3 rows shows that it is matched as data.
  auto quoted = scan_event_fallback(*pin, std::set<std::string>{"s'1"}, 100, 1 << 20);
  ASSERT_TRUE(quoted) << quoted.error().to_string();
  EXPECT_EQ(quoted->size(), 3u);
  // Eight rows against a limit of 4 give an error, not a shortened result.
  EXPECT_EQ(scan_event_fallback(*pin, std::nullopt, 4, 1 << 20).error().to_string(),
            "canonical event fallback exceeds max_event_fallback_rows 4; build or sync a Storyline projection");
  EXPECT_EQ(scan_event_fallback(*pin, std::nullopt, 4, 0).error().to_string(), "event fallback max_bytes must be positive");
  // Both limits are zero here and the message names max_rows, so that one is checked first.
  EXPECT_EQ(scan_event_fallback(*pin, std::nullopt, 0, 0).error().to_string(), "event fallback max_rows must be positive");
}

TEST(EventRows, EncodeAndCheckedDecode) {
  auto event = numbered_event(7);
  event.identity.timestamp_unix_ms = 5;
  event.payload = *json::parse(R"({"model":"m1"})");
  auto row = encode_event_row(event);
  ASSERT_TRUE(row);
  // The payload's model is also stored in a column of its own.
  EXPECT_EQ(row->model, "m1");
  EXPECT_TRUE(check_event_row_range(event));
  // The largest i64 still encodes; one more fails, with the same message from encoding and from
  // the range check.
  event.seq = (1ull << 63) - 1;
  EXPECT_TRUE(encode_event_row(event));
  event.seq = (1ull << 63);
  EXPECT_EQ(encode_event_row(event).error().to_string(), "EventRecord seq exceeds i64");
  EXPECT_EQ(check_event_row_range(event).error().to_string(), "EventRecord seq exceeds i64");
  // seq goes back into range so that only the timestamp can cause the next failures.
  event.seq = 7;
  event.identity.timestamp_unix_ms = 1ull << 63;
  EXPECT_EQ(encode_event_row(event).error().to_string(), "canonical event timestamp exceeds i64 milliseconds");
  EXPECT_EQ(check_event_row_range(event).error().to_string(), "canonical event timestamp exceeds i64 milliseconds");
  event.identity.timestamp_unix_ms = 5;
  // Both kind and call_id now disagree with the payload, and the error names kind.
  auto bad = *row;
  bad.kind = "other";
  bad.call_id = "c";
  EXPECT_EQ(decode_event_row_checked(bad).error().to_string(), "kind mismatch between physical column and payload_json");
  // Unlike a changed kind, this is no mismatch: the decoded event takes the column's value.
  auto moved = *row;
  moved.agent_id = "row-agent";
  EXPECT_EQ(decode_event_row_checked(moved)->agent_id, "row-agent");
  auto no_time = numbered_event(1);
  EXPECT_EQ(encode_event_row(no_time).error().to_string(), "canonical event is missing timestamp_unix_ms");
}

}  // namespace
}  // namespace corvane::tessaly
