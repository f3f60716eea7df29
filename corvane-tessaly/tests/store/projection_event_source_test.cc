/*
 * Writes small event tables under a temporary directory and checks how they are opened and read
 * back. Opening an event root yields a source holding the manifest, its segments and a snapshot,
 * and both ways of reading, by append range and by identity, take that source as input. The shared
 * fixture spreads ten rows over three segments, so that row ranges have to cross segment
 * boundaries. The remaining tests cover failures to open, canonical locations and segments opened
 * at a recorded version.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include <fstream>
#include "corvane-tessaly/src/store/events/pinned_event_source.h"
#include "corvane-tessaly/tests/store/projection_event_fixtures.h"
#include "corvane-tessaly/tests/support/temp_files.h"

namespace corvane::tessaly {
namespace projection_event_source_tests {

using projection_fixtures::conversation_event;
using projection_fixtures::EventRootWriter;
using projection_fixtures::IdentityField;

// Three segments of 3, 4 and 3 rows: seq 0..2, 3..6, 7..9; every third
// event belongs to the session "it's", the others to "plain".
struct ThreeSegments {
  // Members are initialised in declaration order and root is built from dir.path(), so dir has to
  // stay declared ahead of root. It is also destroyed last, after the store.
  TempDir dir;
  EventStore store;
  std::string root = (dir.path() / "a" / "s" / "events.lance").string();

  void write() {
    EventRootWriter writer(store, root);
    std::uint64_t seq = 0;
    // seq runs on from one segment to the next, so the segments begin at 0, 3 and 7 and each row's
    // seq equals its position in the whole table. The range cases rely on this when they compare
    // seq values with append offsets.
    for (int segment_rows : {3, 4, 3}) {
      std::vector<EventRecord> events;
      for (int i = 0; i < segment_rows; ++i, ++seq) {
        events.push_back(conversation_event(seq, seq % 3 == 0 ? "it's" : "plain", IdentityField::session, true));
      }
      ASSERT_TRUE(writer.append(events));
      writer.new_segment();
    }
  }
};

// Keeps the order of its input, so comparing the result checks the order of the events as well as
// their selection.
std::vector<std::uint64_t> seqs(const std::vector<EventRecord>& events) {
  std::vector<std::uint64_t> out;
  for (const EventRecord& e : events) out.push_back(e.seq);
  return out;
}

TEST(PinnedEventSource, AppendRangesAcrossSegments) {
  ThreeSegments fixture;
  fixture.write();
  auto source = open_canonical_event_source(fixture.store, fixture.root);
  ASSERT_TRUE(source) << source.error().to_string();
  ASSERT_EQ(source->segments.size(), 3u);
  EXPECT_EQ(source->snapshot.fact_rows, 10u);
  // source_uri is the resolved location, so this equality needs a temporary directory whose path
  // is already canonical.
  EXPECT_EQ(source->snapshot.source_uri, fixture.root);
  EXPECT_EQ(source->snapshot.layout_revision, source->manifest.revision);
  struct Case {
    std::uint64_t start, end;
    std::vector<std::uint64_t> seqs;
    std::string error;
  };
  // Ranges are half-open: {2, 8} gives rows 2 to 7. The empty range {10, 10} at the very end is
  // valid, while a reversed range or an end beyond the 10 pinned rows is an error and is not
  // clamped.
  const std::vector<Case> cases = {
      {0, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, ""},
      {2, 8, {2, 3, 4, 5, 6, 7}, ""},  // tail of one segment, all of the next, head of the last
      {3, 7, {3, 4, 5, 6}, ""},
      {10, 10, {}, ""},
      {5, 4, {}, "event append range start exceeds end"},
      {0, 11, {}, "event append range end 11 exceeds pinned fact rows 10"},
  };
  for (const Case& c : cases) {
    auto events = read_pinned_event_append_range(*source, c.start, c.end);
    if (!c.error.empty()) {
      ASSERT_FALSE(events);
      EXPECT_EQ(events.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(events) << events.error().to_string();
    EXPECT_EQ(seqs(*events), c.seqs) << c.start << ".." << c.end;
  }
  // Appends after the pin stay invisible to it.
  EventRootWriter later(fixture.store, fixture.root);
  ASSERT_TRUE(later.append({conversation_event(10, "plain", IdentityField::session, true)}));
  auto again = read_pinned_event_append_range(*source, 0, 10);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 10u);
}

TEST(PinnedEventSource, HistoriesByIdentity) {
  ThreeSegments fixture;
  fixture.write();
  // Events without a session id belong to their storyline or run id.
  EventRootWriter writer(fixture.store, fixture.root);
  // Seq 10 carries "it's" as its storyline id, the same text the session rows use, so one lookup
  // has to return 0, 3, 6 and 9 together with 10.
  ASSERT_TRUE(writer.append({conversation_event(10, "it's", IdentityField::storyline, true),
                             conversation_event(11, "r1", IdentityField::run, true)}));
  auto source = open_canonical_event_source(fixture.store, fixture.root);
  ASSERT_TRUE(source);
  struct Case {
    std::optional<std::set<std::string>> identities;
    std::vector<std::uint64_t> seqs;
  };
  // No set and an empty set mean opposite things: std::nullopt reads all 12 rows, an empty set
  // selects none. An unknown identity gives an empty result and not an error.
  const std::vector<Case> cases = {
      {std::set<std::string>{"it's"}, {0, 3, 6, 9, 10}},
      {std::set<std::string>{"r1"}, {11}},
      {std::set<std::string>{"nobody"}, {}},
      {std::set<std::string>{}, {}},
      {std::nullopt, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
  };
  for (const Case& c : cases) {
    auto events = scan_storyline_event_histories(*source, c.identities);
    ASSERT_TRUE(events) << events.error().to_string();
    EXPECT_EQ(seqs(*events), c.seqs);
  }
  // The table holds 12 rows against a cap of 5, and below the same rows meet a cap of 16 bytes.
  // Exceeding either cap fails the call instead of shortening the result.
  auto rows = scan_storyline_event_histories(*source, std::nullopt, 5, std::nullopt);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message(),
            "canonical event fallback exceeds max_event_fallback_rows 5; build or sync a Storyline projection");
  auto bytes = scan_storyline_event_histories(*source, std::nullopt, std::nullopt, 16);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message(),
            "canonical event fallback exceeds max_event_fallback_bytes 16; build or sync a Storyline projection");
}

TEST(PinnedEventSource, OpenFailuresAndLocations) {
  ThreeSegments fixture;
  // The steps build on each other: the root is first missing, then an empty directory, then has a
  // manifest without segments, and only then holds rows. Calling write() earlier would destroy the
  // states that the first checks need.
  EventStore& store = fixture.store;
  const std::filesystem::path dir = fixture.dir.path();
  auto missing_path = open_canonical_event_source(store, (dir / "nowhere").string());
  ASSERT_FALSE(missing_path);
  EXPECT_EQ(missing_path.error().message(), "canonicalize canonical event source " + (dir / "nowhere").string());

  std::filesystem::create_directories(fixture.root);
  auto no_manifest = open_canonical_event_source(store, fixture.root);
  ASSERT_FALSE(no_manifest);
  EXPECT_EQ(no_manifest.error().message(), "canonical event manifest does not exist at " + fixture.root);
  // Loading just the manifest treats its absence as a normal answer, a success without a value,
  // whereas opening the source turns the same state into an error.
  auto none = load_event_manifest(store, fixture.root);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // A claimed fence without segments.
  ASSERT_TRUE(store.claim_writer_fence(fixture.root, "w"));
  auto empty = open_canonical_event_source(store, fixture.root);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "canonical event manifest has no visible segments at " + fixture.root);

  fixture.write();
  // Relative paths and symbolic links are recorded canonical.
  std::filesystem::create_directory_symlink(dir / "a", dir / "link");
  ScopedCurrentDir cwd(dir);
  for (const std::string& given : {std::string("a/s/events.lance"), (dir / "link" / "s" / "events.lance").string()}) {
    auto source = open_canonical_event_source(store, given);
    ASSERT_TRUE(source) << given << ": " << source.error().to_string();
    EXPECT_EQ(source->location, std::filesystem::canonical(fixture.root).string()) << given;
    EXPECT_EQ(source->snapshot.source_uri, source->location) << given;
  }

  auto tables = open_event_segment_tables(store, fixture.root);
  ASSERT_TRUE(tables) << tables.error().to_string();
  ASSERT_EQ(tables->size(), 3u);
  EXPECT_EQ((*tables)[1].segment.rows, 4u);
  // A root that does not exist gives an empty list here, unlike open_canonical_event_source, which
  // fails on a missing path.
  auto no_store = open_event_segment_tables(store, (dir / "nothing").string());
  ASSERT_TRUE(no_store);
  EXPECT_TRUE(no_store->empty());

  // A manifest that is not JSON names its file.
  std::ofstream(fixture.root + "/_manifest.json", std::ios::trunc) << "{";
  auto broken = open_canonical_event_source(store, fixture.root);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "decode event manifest " + fixture.root + "/_manifest.json");
}

TEST(PinnedEventSource, SegmentAtPinnedVersion) {
  ThreeSegments fixture;
  EventRootWriter writer(fixture.store, fixture.root);
  ASSERT_TRUE(writer.append({conversation_event(0, "s", IdentityField::session, true)}));
  auto first = fixture.store.read_manifest(fixture.root);
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(writer.append({conversation_event(1, "s", IdentityField::session, true)}));
  const EventSegment pinned = (*first)->segments.front();
  // Only the row of the first append may be counted, although the second is already written by
  // now, because the segment entry was copied from the manifest read in between. The trailing
  // slash on the root has to be accepted.
  auto old = open_event_segment_at_version(fixture.store, fixture.root + "/", pinned);
  ASSERT_TRUE(old) << old.error().to_string();
  EXPECT_EQ(old->version(), pinned.version);
  auto rows = old->count_rows();
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, 1u);
  EventSegment gone = pinned;
  gone.version = 99;
  auto refused = open_event_segment_at_version(fixture.store, fixture.root, gone);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            fmt::format("open visible event segment version 99 at {}/segments/{}.lance", fixture.root, pinned.id));
}

}  // namespace projection_event_source_tests
}  // namespace corvane::tessaly

namespace corvane::tessaly {
namespace projection_event_source_tests {

TEST(EventSegmentTables, FortySegmentsInManifestOrderAndTheFirstFailure) {
  ThreeSegments fixture;
  EventRootWriter writer(fixture.store, fixture.root);
  for (std::uint64_t i = 0; i < 40; ++i) {
    ASSERT_TRUE(writer.append({conversation_event(i, "s", IdentityField::session, true)}));
    writer.new_segment();
  }
  auto manifest = fixture.store.read_manifest(fixture.root);
  ASSERT_TRUE(manifest && *manifest);
  auto tables = open_event_segment_tables(fixture.store, fixture.root);
  ASSERT_TRUE(tables) << tables.error().to_string();
  ASSERT_EQ(tables->size(), 40u);
  for (std::size_t i = 0; i < 40; ++i) {
    EXPECT_EQ((*tables)[i].segment, (*manifest)->segments[i]);
    EXPECT_EQ((*tables)[i].table.version(), (*manifest)->segments[i].version);
  }
  // Two unreadable segments: the one listed first is reported.
  for (std::size_t i : {std::size_t{31}, std::size_t{7}}) {
    std::filesystem::remove_all(event_segment_path(fixture.root, (*manifest)->segments[i].id));
  }
  auto failed = open_event_segment_tables(fixture.store, fixture.root);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "open event segment " + event_segment_path(fixture.root, (*manifest)->segments[7].id));
}

}  // namespace projection_event_source_tests
}  // namespace corvane::tessaly
