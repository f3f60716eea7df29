/*
 * Drives automatic_storyline_projection through its possible outcomes: creating a destination,
 * leaving it alone, extending it, rebuilding it, or refusing it. A test appends events through the
 * fixture, takes a target that pins the source's facts at that moment, and runs the projection on
 * it. Results are compared as short texts and, where the contents matter, against a full
 * projection of the events. The read-only status inspection is checked on the same kinds of
 * destination.
 */
#include <future>

#include <gtest/gtest.h>

#include "corvane-tessaly/src/projection/destination.h"
#include "corvane-tessaly/tests/projection/projection_test_support.h"

namespace corvane::tessaly {
namespace automatic_projection_tests {

using namespace projection_testing;

// A count of "-" means that the run projected nothing. Otherwise it is the number of Storylines
// written, not of events, while rows is the number of event rows the destination covers.
std::string report_text(const Result<AutomaticProjectionReport>& report) {
  if (!report) return "error: " + report.error().to_string();
  return fmt::format("{} count={} rows={}", automatic_projection_outcome_name(report->outcome),
                     report->count ? std::to_string(*report->count) : "-", report->fact_rows);
}

// The courses of one destination over its life: create, nothing to do,
// incremental, a layout change answered by a rebuild; each ends equal to a
// projection of every event.
TEST(AutomaticProjection, CoursesOfOneDestination) {
  ProjectionFixture f;
  f.append({conversation_event(0, "s1"), conversation_event(1, "s1")});
  EXPECT_EQ(report_text(automatic_storyline_projection(f.target())), "created count=1 rows=2");
  EXPECT_EQ(report_text(automatic_storyline_projection(f.target())), "already_fresh count=- rows=2");

  // The new event belongs to s2, so only that Storyline is projected: count is 1 although the rows
  // grow to 3.
  f.append({conversation_event(2, "s2", IdentityField::session, true)});
  EXPECT_EQ(report_text(automatic_storyline_projection(f.target())), "incremental count=1 rows=3");
  EXPECT_EQ(f.documents(f.output), f.full_projection());

  // A second writer claiming the fence moves the layout revision only.
  ASSERT_TRUE(f.events->claim_writer_fence(f.root, "another-writer"));
  // No rows were added, yet the changed layout rules out an incremental run, so both Storylines
  // are projected again. The next call must be fresh, which shows that the rebuild recorded the
  // new revision.
  EXPECT_EQ(report_text(automatic_storyline_projection(f.target())), "rebuilt count=2 rows=3");
  EXPECT_EQ(f.documents(f.output), f.full_projection());
  EXPECT_EQ(report_text(automatic_storyline_projection(f.target())), "already_fresh count=- rows=3");

  // A target pinned before the last append is fresh against what it pinned
  // only when the destination matches it; here the destination moved on.
  AutomaticProjectionTarget old = f.target();
  f.writer.new_segment();
  f.append({conversation_event(3, "s2", IdentityField::session, true)});
  EXPECT_EQ(report_text(automatic_storyline_projection(f.target())), "incremental count=1 rows=4");
  // The old target pins three rows, but the destination already covers four. It is left as it is
  // and its own row count is reported, so a late caller can't take a destination backwards.
  EXPECT_EQ(report_text(automatic_storyline_projection(old)), "converged count=- rows=4");
}

TEST(AutomaticProjection, ForeignDestinationsAreRefusedAndUntouched) {
  ProjectionFixture f;
  f.append({conversation_event(0, "s1"), conversation_event(1, "s1")});
  AutomaticProjectionTarget target = f.target();
  struct Case {
    std::string name;
    std::optional<StorylineProjectionLineage> lineage;
    std::string error;
  };
  StorylineProjectionLineage other = canonical_events_projection_lineage(
      EventFactSnapshot{"/elsewhere/events.lance", 1, 2, 3}, "elsewhere/events.lance");
  // Made from this very source and then given an exchange snapshot with the same source_uri, to
  // show that an equal uri isn't enough when the kind of source is wrong.
  StorylineProjectionLineage exchange = canonical_events_projection_lineage(target.facts, "x");
  exchange.source = ExchangeSourceSnapshot{target.facts.source_uri, "ref", std::nullopt};
  const std::vector<Case> cases = {
      {"no lineage", std::nullopt, "automatic Storyline destination has no canonical lineage"},
      {"exchange", exchange, "automatic Storyline destination was not derived from canonical events"},
      {"other source", other, "automatic Storyline destination does not have matching canonical source ownership"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets a destination of its own, so that one case's commit can't decide the outcome
    // of the next.
    target.output_uri = (f.dir.path() / fmt::format("foreign-{}", n++)).string();
    commit_with_lineage(target.output_uri, c.lineage);
    auto before = f.documents(target.output_uri);
    auto before_generation = storyline_open_committed_tables(target.output_uri);
    // Both the result and the tables inside it are checked, since a destination without a commit
    // is a success with nothing in it.
    ASSERT_TRUE(before_generation && before_generation->second);
    EXPECT_EQ(report_text(automatic_storyline_projection(target)), "error: " + c.error) << c.name;
    auto after_generation = storyline_open_committed_tables(target.output_uri);
    ASSERT_TRUE(after_generation && after_generation->second);
    // An equal generation shows that the refusal committed nothing, not even a new generation with
    // the same documents.
    EXPECT_EQ(after_generation->second->generation, before_generation->second->generation) << c.name;
    EXPECT_EQ(f.documents(target.output_uri), before) << c.name;

    // For such a destination the inspection gives InspectionFailed, not Stale, and leaves out rows
    // and generation. The source name is still filled in, so the failure can be matched to its
    // source.
    ProjectionTarget status_target{target.output_uri, target.facts, "events-" + c.name, "out"};
    ProjectionInspectionStatus status = inspect_projection_status(status_target);
    EXPECT_EQ(status.code, ProjectionStatusCode::InspectionFailed) << c.name;
    EXPECT_FALSE(status.fact_rows);
    EXPECT_FALSE(status.generation);
    EXPECT_EQ(status.source_name, "events-" + c.name);
  }
}

TEST(AutomaticProjection, StatusClassification) {
  ProjectionFixture f;
  f.append({conversation_event(0, "s1"), conversation_event(1, "s1")});
  // Takes the facts anew on each call, so a status asked for after an append is judged against the
  // longer source.
  auto status_of = [&](const std::string& destination) {
    return inspect_projection_status(ProjectionTarget{destination, f.target().facts, "src", "out"});
  };
  // Nothing at the destination, and nothing created by looking.
  const std::string missing = (f.dir.path() / "missing" / "storyline").string();
  ProjectionInspectionStatus none = status_of(missing);
  EXPECT_EQ(none.code, ProjectionStatusCode::NotProjected);
  // The row count comes from the source, which is why it is 2 even though no destination exists.
  EXPECT_EQ(none.fact_rows, 2u);
  EXPECT_FALSE(std::filesystem::exists(missing));
  // A directory without a committed generation.
  std::filesystem::create_directories(f.dir.path() / "empty-dest");
  EXPECT_EQ(status_of((f.dir.path() / "empty-dest").string()).code, ProjectionStatusCode::NotProjected);

  auto created = automatic_storyline_projection(f.target());
  ASSERT_TRUE(created) << created.error().to_string();
  ProjectionInspectionStatus current = status_of(f.output);
  EXPECT_EQ(current.code, ProjectionStatusCode::Current);
  EXPECT_EQ(current.generation, created->generation);
  f.append({conversation_event(2, "s1", IdentityField::session, true)});
  // A stale status mixes two sides: rows are the source's present 3, while the generation is still
  // the one committed before the append.
  ProjectionInspectionStatus stale = status_of(f.output);
  EXPECT_EQ(stale.code, ProjectionStatusCode::Stale);
  EXPECT_EQ(stale.fact_rows, 3u);
  EXPECT_EQ(stale.generation, created->generation);
}

TEST(AutomaticProjection, RacingCreatorsBothSucceed) {
  ProjectionFixture f;
  f.append({conversation_event(0, "s1"), conversation_event(1, "s1"), conversation_event(2, "s2")});
  const AutomaticProjectionTarget target = f.target();
  // The async policy forces a thread for each call; the default policy could defer both to get()
  // and run them one after the other.
  auto first = std::async(std::launch::async, [&] { return automatic_storyline_projection(target); });
  auto second = std::async(std::launch::async, [&] { return automatic_storyline_projection(target); });
  // Either call may win, so the outcomes are compared as a multiset. The one that loses reports
  // "converged" without a count instead of an error, and the destination holds both Storylines
  // just once.
  std::multiset<std::string> outcomes{report_text(first.get()), report_text(second.get())};
  EXPECT_EQ(outcomes, (std::multiset<std::string>{"converged count=- rows=3", "created count=2 rows=3"}));
  EXPECT_EQ(f.documents(f.output), f.full_projection());
}

TEST(AutomaticProjection, SourceWithoutSegments) {
  ProjectionFixture f;
  // Claiming the fence gives the source a manifest while no event has been appended, so there are
  // no segments to read.
  ASSERT_TRUE(f.events->claim_writer_fence(f.root, "w"));
  // Filled in by hand, as the facts here are not taken from appended events.
  AutomaticProjectionTarget target;
  target.source_file = "agent/s/events.lance";
  target.events_uri = f.root;
  target.output_uri = f.output;
  target.facts = EventFactSnapshot{f.root, 0, 0, 1};
  target.events = f.events;
  EXPECT_EQ(report_text(automatic_storyline_projection(target)),
            fmt::format("error: open canonical event source {0}: canonical event manifest has no visible segments at {0}",
                        f.root));
  // The source error must come before anything is created at the destination.
  EXPECT_FALSE(std::filesystem::exists(f.output));
}

}  // namespace automatic_projection_tests
}  // namespace corvane::tessaly
