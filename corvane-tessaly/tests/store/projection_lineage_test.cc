/*
 * Checks the lineage record that ties a storyline projection to the event snapshot it was built
 * from, and the grouping of events into documents. Each lineage test builds a record from the same
 * constant snapshot, changes it, and then asks whether it is valid, whether it is fresh and
 * whether it belongs to the canonical projection at all. Grouping is tested apart from that, on
 * event lists made in memory, with attention to which id names a document and in what order
 * documents come out.
 */
#include <gtest/gtest.h>

#include "corvane-base/src/hash/blake3.h"
#include "corvane-tessaly/src/store/storyline/current_control.h"
#include "corvane-tessaly/src/store/storyline/projection_lineage.h"
#include "corvane-tessaly/tests/store/projection_event_fixtures.h"

namespace corvane::tessaly {
namespace projection_lineage_tests {

using projection_fixtures::conversation_event;
using projection_fixtures::IdentityField;

const EventFactSnapshot kSnapshot{"/data/a/s/events.lance", 7, 40, 9};

TEST(CanonicalProjectionLineage, BuiltFromTheSnapshot) {
  StorylineProjectionLineage lineage = canonical_events_projection_lineage(kSnapshot, "a/s/events.lance");
  EXPECT_EQ(lineage.source_id, "events:" + hash::blake3_hex(std::string_view("/data/a/s/events.lance")));
  EXPECT_EQ(lineage.source_file, "a/s/events.lance");
  EXPECT_EQ(lineage.source, ProjectionSourceSnapshot(kSnapshot));
  EXPECT_EQ(lineage.projector_name, "canonical-events-to-storyline");
  // The recipe text itself is hashed into each lineage, so editing it changes recipe_hash, and
  // records that carry the old hash then no longer match. The pinned length makes an edit that
  // adds or drops characters fail here as well.
  EXPECT_EQ(kCanonicalProjectionRecipe.size(), 74u);
  EXPECT_EQ(lineage.recipe_hash, hash::blake3_hex(kCanonicalProjectionRecipe));
  EXPECT_EQ(lineage.recipe_hash.size(), 64u);
  EXPECT_EQ(lineage.completeness, "full");
  // Only the facts differ between two states of one source.
  EventFactSnapshot later = kSnapshot;
  later.fact_rows = 41;
  StorylineProjectionLineage next = canonical_events_projection_lineage(later, "a/s/events.lance");
  // With the source copied back the two records must be equal, which shows that the source id and
  // the recipe hash do not depend on the number of rows.
  next.source = lineage.source;
  EXPECT_EQ(next, lineage);
  // The location is hashed as written.
  EXPECT_NE(canonical_events_source_id("/data/a/s/events.lance/"), lineage.source_id);
  EXPECT_EQ(canonical_events_source_id(""), "events:" + hash::blake3_hex(std::string_view("")));
}

TEST(CanonicalProjectionLineage, Validation) {
  struct Case {
    std::string name;
    std::function<void(StorylineProjectionLineage&)> change;
    std::string error;  // empty: valid
  };
  // Each case changes a lineage that is valid to begin with. A field of nothing but whitespace
  // counts as empty, including the Unicode space U+3000, but padding around real text is accepted.
  // Zero for the numeric facts is valid too, so only the text fields can be missing.
  const std::vector<Case> cases = {
      {"as built", [](auto&) {}, ""},
      {"blank source_file", [](auto& l) { l.source_file = "   "; }, "projection source_file must not be empty"},
      {"padded source_file", [](auto& l) { l.source_file = " f "; }, ""},
      {"unicode blank projector", [](auto& l) { l.projector_name = "\u3000"; }, "projection projector_name must not be empty"},
      {"first empty field wins",
       [](auto& l) {
         // The fields are cleared in the reverse of the order in which they are checked, so the
         // expected source_id error comes from the validator's order.
         l.recipe_hash.clear();
         l.source_id.clear();
       },
       "projection source_id must not be empty"},
      {"empty recipe", [](auto& l) { l.recipe_hash.clear(); }, "projection recipe_hash must not be empty"},
      {"empty completeness", [](auto& l) { l.completeness.clear(); }, "projection completeness must not be empty"},
      {"empty source_uri", [](auto& l) { std::get<CanonicalEventsSourceSnapshot>(l.source).source_uri.clear(); },
       "projection source_uri must not be empty"},
      {"zero facts", [](auto& l) { l.source = CanonicalEventsSourceSnapshot{"x", 0, 0, 0}; }, ""},
      {"exchange without ref", [](auto& l) { l.source = ExchangeSourceSnapshot{"x", " ", std::nullopt}; },
       "projection exchange snapshot_ref must not be empty"},
  };
  for (const Case& c : cases) {
    StorylineProjectionLineage lineage = canonical_events_projection_lineage(kSnapshot, "f");
    c.change(lineage);
    Status valid = validate_storyline_projection_lineage(lineage);
    EXPECT_EQ(valid ? "" : valid.error().message(), c.error) << c.name;
  }
}

TEST(CanonicalProjectionLineage, FreshnessAndCanonicalMatch) {
  struct Case {
    std::string name;
    std::function<void(StorylineProjectionLineage&)> change;
    // True only if the projection also covers the snapshot's current facts: its row count, fact
    // version and layout revision.
    bool fresh;
    // True if the lineage comes from the same source, projector and recipe and is complete, even
    // when its facts are out of date. In this table a fresh lineage always matches too, but not
    // the other way round.
    bool matches;
  };
  // std::get throws if the variant holds another kind of source, so this helper suits only cases
  // that keep the canonical events source.
  auto facts = [](StorylineProjectionLineage& l) -> CanonicalEventsSourceSnapshot& {
    return std::get<CanonicalEventsSourceSnapshot>(l.source);
  };
  const std::vector<Case> cases = {
      {"as built", [](auto&) {}, true, true},
      {"other source_file", [](auto& l) { l.source_file = "other"; }, true, true},
      {"one row behind", [&](auto& l) { facts(l).fact_rows -= 1; }, false, true},
      {"older fact version", [&](auto& l) { facts(l).fact_version -= 1; }, false, true},
      {"other layout revision", [&](auto& l) { facts(l).layout_revision += 1; }, false, true},
      {"other source location", [&](auto& l) { facts(l).source_uri += "/"; }, false, false},
      {"other source id", [](auto& l) { l.source_id = "events:0"; }, false, false},
      {"other projector", [](auto& l) { l.projector_name = "import"; }, false, false},
      {"other recipe", [](auto& l) { l.recipe_hash = std::string(64, '0'); }, false, false},
      {"partial", [](auto& l) { l.completeness = "partial"; }, false, false},
      {"exchange source", [](auto& l) { l.source = ExchangeSourceSnapshot{"/data/a/s/events.lance", "r", std::nullopt}; },
       false, false},
  };
  for (const Case& c : cases) {
    StorylineProjectionLineage lineage = canonical_events_projection_lineage(kSnapshot, "a/s/events.lance");
    c.change(lineage);
    EXPECT_EQ(projection_lineage_status(kSnapshot, lineage), c.fresh) << c.name;
    EXPECT_EQ(lineage_matches_canonical_projection(kSnapshot, lineage), c.matches) << c.name;
  }
  EXPECT_FALSE(projection_lineage_status(kSnapshot, std::nullopt));
}

TEST(CanonicalGrouping, DocumentsByIdentity) {
  struct Case {
    std::string name;
    std::vector<EventRecord> events;
    std::vector<std::pair<std::string, std::size_t>> documents;  // session, turns
    std::string error;
  };
  // Documents come out sorted by the bytes of their identity and not by first appearance: events
  // for b, a, b give a with 1 turn, then b with 2. Uppercase sorts before lowercase, so "B" (0x42)
  // precedes "b" (0x62).
  const std::vector<Case> cases = {
      {"b, a, b gives a then b",
       {conversation_event(0, "b"), conversation_event(1, "a", IdentityField::session, true), conversation_event(1, "b")},
       {{"a", 1}, {"b", 2}},
       ""},
      {"storyline id when the session is absent",
       {conversation_event(0, "st", IdentityField::storyline), conversation_event(1, "st", IdentityField::storyline)},
       {{"st", 2}},
       ""},
      {"run id last", {conversation_event(0, "r", IdentityField::run, true)}, {{"r", 1}}, ""},
      {"byte order", {conversation_event(0, "b", IdentityField::session, true), conversation_event(1, "B", IdentityField::session, true)},
       {{"B", 1}, {"b", 1}},
       ""},
      {"no events", {}, {}, "canonical event source is empty"},
  };
  for (const Case& c : cases) {
    auto documents = group_canonical_events_by_identity(c.events);
    if (!c.error.empty()) {
      ASSERT_FALSE(documents) << c.name;
      EXPECT_EQ(documents.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(documents) << c.name << ": " << documents.error().to_string();
    // The sizes have to agree before the loop, which indexes both lists with the same i.
    ASSERT_EQ(documents->size(), c.documents.size()) << c.name;
    for (std::size_t i = 0; i < c.documents.size(); ++i) {
      EXPECT_EQ((*documents)[i].session, c.documents[i].first) << c.name;
      EXPECT_EQ((*documents)[i].turns.size(), c.documents[i].second) << c.name;
    }
  }
  // An empty session id falls through to the storyline id; nothing at all fails.
  EventRecord empty_session = conversation_event(0, "st", IdentityField::storyline, true);
  empty_session.session_id = "";
  auto grouped = group_canonical_events_by_identity({empty_session});
  ASSERT_TRUE(grouped);
  EXPECT_EQ(grouped->front().session, "st");
  EventRecord anonymous = conversation_event(0, "x", IdentityField::run, true);
  // The run id is the last fallback, so blanking it leaves the event without any identity.
  // Grouping then fails as a whole and does not drop the event.
  anonymous.identity.run_id = "";
  auto refused = group_canonical_events_by_identity({anonymous});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "canonical event requires session_id, storyline_id, or run_id");
}

}  // namespace projection_lineage_tests
}  // namespace corvane::tessaly
