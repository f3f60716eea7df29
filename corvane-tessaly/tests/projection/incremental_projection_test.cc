/*
 * Tests project_storyline_incrementally, which compares the lineage committed at a destination
 * with the present event source and then projects only the Storylines that appended events touch.
 * The call needs a committed generation to build on, so the tests first create one or commit a
 * lineage by hand. When the lineage doesn't fit the source, the outcome asks for a rebuild and the
 * destination stays as it was. The last test repeats the path on object stores.
 */
#include <gtest/gtest.h>

#include "corvane-objstore/src/store_options.h"
#include "corvane-tessaly/src/projection/incremental.h"
#include "corvane-tessaly/src/store/object_store_settings.h"
#include "corvane-tessaly/tests/projection/projection_test_support.h"

namespace corvane::tessaly {
namespace incremental_projection_tests {

using namespace projection_testing;

// Turns the outcome variant into one line of text. The three numbers are the affected Storylines,
// the appended events and the events read as history. A rebuild reason is printed as the number of
// its enum value, so reordering that enum changes the expected texts in this file.
std::string outcome_text(const Result<IncrementalProjectionOutcome>& outcome) {
  if (!outcome) return "error: " + outcome.error().message();
  return std::visit(
      [](const auto& o) -> std::string {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, NoCommittedGeneration>) {
          return "no committed generation";
        } else if constexpr (std::is_same_v<O, RebuildRequired>) {
          return fmt::format("rebuild required {}", static_cast<int>(o.reason));
        } else if constexpr (std::is_same_v<O, ProjectionCurrent>) {
          return fmt::format("current {}/{}/{} published={}", o.report.affected_storylines, o.report.appended_events,
                             o.report.history_events, o.report.published);
        } else {
          return fmt::format("projected {}/{}/{} published={}", o.report.affected_storylines, o.report.appended_events,
                             o.report.history_events, o.report.published);
        }
      },
      *outcome);
}

// Rounds of appends projected incrementally end equal to a projection of all
// events at once, and each round reads only what it must.
TEST(IncrementalProjection, RoundsEqualAFullProjection) {
  ProjectionFixture f;
  f.append({conversation_event(0, "s1"), conversation_event(1, "s1"), conversation_event(2, "s2", IdentityField::session, true)});
  // An incremental run has nothing to extend without a committed generation, so the first one is
  // made here, holding s1 and s2.
  auto created = create_automatic_projection(f.target());
  ASSERT_TRUE(created) << created.error().to_string();
  EXPECT_EQ(created->outcome, AutomaticProjectionOutcome::created);
  EXPECT_EQ(created->count, 2u);

  struct Round {
    std::vector<EventRecord> events;
    bool new_segment;
    std::string outcome;
  };
  // History counts every event of the affected Storylines, old and new. In the first round that is
  // four events of s1 and one of s3, so 5, and s2 isn't read. In the second it is one event of r9
  // and two of s2, so 3.
  const std::vector<Round> rounds = {
      // One new call of s1 and a new Storyline: both rebuilt, s1 from its whole history.
      {{conversation_event(2, "s1"), conversation_event(3, "s1"), conversation_event(4, "s3", IdentityField::session, true)},
       false,
       "projected 2/3/5 published=true"},
      // A Storyline known only by its run id, in a new segment, and one more
      // event of an earlier Storyline.
      {{conversation_event(5, "r9", IdentityField::run, true), conversation_event(6, "s2", IdentityField::session, true)},
       true,
       "projected 2/2/3 published=true"},
      // An identity with a quote in it.
      {{conversation_event(7, "o'hara", IdentityField::session, true)}, false, "projected 1/1/1 published=true"},
  };
  for (const Round& round : rounds) {
    if (round.new_segment) f.writer.new_segment();
    f.append(round.events);
    auto outcome = project_storyline_incrementally(*f.events, f.root, f.output);
    EXPECT_EQ(outcome_text(outcome), round.outcome);
    // Compared after each round and not just at the end, so that a fault shows in the round that
    // caused it.
    EXPECT_EQ(f.documents(f.output), f.full_projection());
    auto lineage = f.committed_lineage(f.output);
    ASSERT_TRUE(lineage);
    // The facts are taken after the append, so this holds only if the round moved the recorded
    // watermark forward. Otherwise the next round would take the same rows as new again.
    EXPECT_TRUE(projection_lineage_status(f.target().facts, lineage));
    // The incremental call is given no source file, yet the lineage must still name it.
    EXPECT_EQ(lineage->source_file, "agent/s/events.lance");
  }
  // The five are s1, s2, s3, r9 and o'hara.
  EXPECT_EQ(f.documents(f.output).size(), 5u);
  // Nothing new: current, nothing published.
  EXPECT_EQ(outcome_text(project_storyline_incrementally(*f.events, f.root, f.output)), "current 0/0/0 published=false");
}

TEST(IncrementalProjection, OutcomesByDestination) {
  ProjectionFixture f;
  f.append({conversation_event(0, "s1"), conversation_event(1, "s1")});
  const EventFactSnapshot facts = f.target().facts;
  // Starts from a lineage that matches the source exactly and lets each case change one thing, so
  // the outcome can be put down to that change.
  auto lineage_with = [&](const std::function<void(StorylineProjectionLineage&)>& change) {
    StorylineProjectionLineage lineage = canonical_events_projection_lineage(facts, "agent/s/events.lance");
    change(lineage);
    return lineage;
  };
  // Throws std::bad_variant_access if the source is not a canonical snapshot, so it can't be used
  // after a case has swapped in an exchange source.
  auto watermark = [](StorylineProjectionLineage& l) -> CanonicalEventsSourceSnapshot& {
    return std::get<CanonicalEventsSourceSnapshot>(l.source);
  };
  struct Case {
    std::string name;
    // The inner optional is the lineage, so a destination committed without one is an engaged
    // outer optional holding an empty inner one. That is why the "no lineage" case spells out the
    // type instead of using nullopt.
    std::optional<std::optional<StorylineProjectionLineage>> committed;  // nullopt: nothing committed
    std::string outcome;
  };
  // Reason 0 is a missing lineage, 1 a different source or recipe, 2 a destination ahead of the
  // source, and 3 a change that appended rows don't explain. The last includes an older fact
  // version with the same row count: the version moved, but there are no new rows to project.
  const std::vector<Case> cases = {
      {"empty destination", std::nullopt, "no committed generation"},
      {"no lineage", std::optional<StorylineProjectionLineage>(), "rebuild required 0"},
      {"exchange source", lineage_with([&](auto& l) { l.source = ExchangeSourceSnapshot{f.root, "ref", std::nullopt}; }),
       "rebuild required 1"},
      {"other source", lineage_with([&](auto& l) { watermark(l).source_uri = f.root + "x"; }), "rebuild required 1"},
      {"other recipe", lineage_with([](auto& l) { l.recipe_hash = std::string(64, 'f'); }), "rebuild required 1"},
      {"one row ahead", lineage_with([&](auto& l) { watermark(l).fact_rows += 1; }), "rebuild required 2"},
      {"fact version ahead", lineage_with([&](auto& l) { watermark(l).fact_version += 1; }), "rebuild required 2"},
      {"layout revision changed", lineage_with([&](auto& l) { watermark(l).layout_revision += 1; }),
       "rebuild required 3"},
      {"older fact version, same rows", lineage_with([&](auto& l) { watermark(l).fact_version -= 1; }),
       "rebuild required 3"},
      {"current", lineage_with([](auto&) {}), "current 0/0/0 published=false"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string destination = (f.dir.path() / fmt::format("dest-{}", n++)).string();
    if (c.committed) commit_with_lineage(destination, *c.committed);
    auto before = f.committed_lineage(destination);
    EXPECT_EQ(outcome_text(project_storyline_incrementally(*f.events, f.root, destination)), c.outcome) << c.name;
    // Neither a required rebuild nor a current destination may alter the committed lineage;
    // rebuilding is left to the caller.
    EXPECT_EQ(f.committed_lineage(destination), before) << c.name;
    if (!c.committed) {
      // Looking at a destination where nothing is committed must not create its directory.
      EXPECT_FALSE(std::filesystem::exists(destination)) << c.name;
    }
  }
}

TEST(IncrementalProjection, AppendedEventWithoutIdentityFails) {
  ProjectionFixture f;
  f.append({conversation_event(0, "s1", IdentityField::session, true)});
  ASSERT_TRUE(create_automatic_projection(f.target()));
  EventRecord anonymous = conversation_event(1, "x", IdentityField::run, true);
  // Takes away the run id that the event was built with, leaving it without an identity to group
  // it by.
  anonymous.identity.run_id.reset();
  f.append({anonymous});
  auto before = f.committed_lineage(f.output);
  auto outcome = project_storyline_incrementally(*f.events, f.root, f.output);
  EXPECT_EQ(outcome_text(outcome), "error: new canonical event has no Storyline identity");
  // The lineage stays at the earlier watermark, so the event that failed isn't recorded as
  // projected.
  EXPECT_EQ(f.committed_lineage(f.output), before);
}

}  // namespace incremental_projection_tests
}  // namespace corvane::tessaly

namespace corvane::tessaly {
namespace incremental_projection_tests {

// The same rounds with the events and the destination on object stores: a
// shared-memory store and the azurite emulator.
TEST(IncrementalProjection, ObjectStoreSourcesAndDestinations) {
  // The element type is std::string, so the comparison below is of text and not of pointers to
  // literals.
  for (const std::string kind : {"shared-memory", "azurite"}) {
    std::string base;
    if (kind == "azurite") {
      auto root = storyline_testing::azurite_root();
      ASSERT_TRUE(root) << root.error().to_string();
      base = *root;
      // The emulator settings were just put in the environment; stores
      // opened from now on use them.
      update_storage_object_store_options(
          [](objstore::ObjectStoreOptions& options) { options = objstore::object_store_options_from_env(); });
    } else {
      // The process id keeps test processes that run at the same time from using the same store
      // name.
      base = fmt::format("shared-memory://projection-{}", ::getpid());
    }
    ProjectionFixture f;
    f.root = base + "/agent/s/events.lance";
    f.output = base + "/agent/s/storyline";
    // The fixture was set up with a local root of its own, so a writer is made for the new root
    // and the lambda below stands in for f.append.
    EventRootWriter writer(*f.events, f.root);
    auto append = [&](const std::vector<EventRecord>& events) {
      auto done = writer.append(events);
      // A failure here leaves only the lambda, not the test.
      ASSERT_TRUE(done) << kind << ": " << done.error().to_string();
    };
    append({conversation_event(0, "s1"), conversation_event(1, "s1")});
    auto target = f.target();
    // The uri must come back exactly as given, because the lineage is matched to its source by
    // this text; a rewritten form would call for a rebuild.
    EXPECT_EQ(target.facts.source_uri, f.root) << kind;
    auto created = automatic_storyline_projection(target);
    ASSERT_TRUE(created) << kind << ": " << created.error().to_string();
    EXPECT_EQ(created->outcome, AutomaticProjectionOutcome::created) << kind;
    append({conversation_event(2, "s1"), conversation_event(3, "s2", IdentityField::session, true)});
    auto outcome = project_storyline_incrementally(*f.events, f.root, f.output);
    // The two appended events touch s1, now with three events, and the new s2 with one, so four
    // are read as history.
    EXPECT_EQ(outcome_text(outcome), "projected 2/2/4 published=true") << kind;
    auto documents = f.documents(f.output);
    ASSERT_EQ(documents.size(), 2u) << kind;
    // Events 0, 1 and 2 of s1 must all be there as turns, those from before the incremental run
    // included.
    EXPECT_EQ(documents["s1"].turns.size(), 3u) << kind;
    EXPECT_EQ(outcome_text(project_storyline_incrementally(*f.events, f.root, f.output)),
              "current 0/0/0 published=false")
        << kind;
  }
}

}  // namespace incremental_projection_tests
}  // namespace corvane::tessaly
