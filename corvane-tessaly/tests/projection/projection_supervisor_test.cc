/*
 * Checks when a failed projection is tried again, how its status is reported, and how a supervisor
 * applies both to event stores on disk. The first test drives the schedule functions directly, the
 * second the text form of a status record, and the third runs whole supervisor passes. Time is
 * always handed in as an instant, so delays of many seconds are tested without sleeping. Reports
 * travel through a shared status channel that the tests drain with a zero wait, which makes the
 * order of passes and reads matter.
 */
#include <gtest/gtest.h>

#include "corvane-tessaly/src/projection/supervisor.h"
#include "corvane-tessaly/tests/projection/projection_test_support.h"

namespace corvane::tessaly {
namespace projection_supervisor_tests {

using namespace projection_testing;
using namespace std::chrono_literals;

struct NoConfig {};

TEST(ProjectionRetrySchedule, DelaysAndDueTimes) {
  auto channel = std::make_shared<ProjectionStatusChannel>();
  auto schedule = projection_schedule_new(NoConfig{}, std::nullopt, 0s, channel);
  struct Case {
    std::uint32_t attempts;
    ProjectionDuration delay;
  };
  // From the first failure the delay doubles: 1 s, 2 s, up to 32 s at six attempts. Seven would
  // give 64 s and is held at the 60 s ceiling. The largest count shows that the doubling does not
  // overflow.
  const std::vector<Case> cases = {{0, 1s}, {1, 1s}, {2, 2s}, {3, 4s}, {4, 8s}, {5, 16s}, {6, 32s}, {7, 60s}, {30, 60s},
                                   {UINT32_MAX, 60s}};
  for (const Case& c : cases) EXPECT_EQ(projection_retry_delay(schedule, c.attempts), c.delay) << c.attempts;
  // A base so large that doubling leaves the duration range counts as the largest, then the ceiling.
  EXPECT_EQ(projection_retry_delay(ProjectionDuration::max() / 2, ProjectionDuration::max(), 3), ProjectionDuration::max());

  const ProjectionInstant t = ProjectionClock::now();
  // A key with no recorded failure is due at once.
  EXPECT_TRUE(projection_retry_due(schedule, "k", t));
  EXPECT_EQ(projection_record_failure(schedule, "k", t), 1s);
  // The due time is inclusive: 999 ms after the failure is too early, exactly 1 s is enough.
  EXPECT_FALSE(projection_retry_due(schedule, "k", t + 999ms));
  EXPECT_TRUE(projection_retry_due(schedule, "k", t + 1s));
  EXPECT_EQ(projection_record_failure(schedule, "k", t), 2s);
  EXPECT_EQ(projection_record_failure(schedule, "k", t), 4s);
  EXPECT_EQ(projection_record_failure(schedule, "k", t), 8s);  // the fourth failure
  // Plants a full counter. One more failure must leave it at the maximum, since wrapping to 0
  // would drop the delay back to 1 s.
  schedule.retry_entries["max"] = RetryEntry{t, UINT32_MAX};
  EXPECT_EQ(projection_record_failure(schedule, "max", t), 60s);
  EXPECT_EQ(schedule.retry_entries["max"].attempts, UINT32_MAX);

  projection_report_status(schedule, "catalog", "", "error", 1500ms);
  // Reading the record also empties the channel, so the count below starts from zero.
  EXPECT_EQ(channel->receive_for(0ms), (ProjectionStatusRecord{"catalog", "", "error", 1500}));
  for (std::size_t i = 0; i < kProjectionStatusCapacity + 10; ++i) projection_report_status(schedule, "n", "d", "error", 1s);
  std::size_t received = 0;
  while (channel->receive_for(0ms)) ++received;
  EXPECT_EQ(received, kProjectionStatusCapacity);  // the rest were dropped, nothing blocked

  // Both fields are set by hand so that the reset is visible: a new catalog source must not
  // inherit the old one's pending change or retry delay.
  schedule.catalog_dirty = true;
  schedule.catalog_retry = RetryEntry{t, 2};
  projection_schedule_set_catalog_source(schedule, std::string("/d"));
  EXPECT_EQ(schedule.catalog_source, "/d");
  EXPECT_FALSE(schedule.catalog_dirty);
  EXPECT_FALSE(schedule.catalog_retry);
}

TEST(ProjectionSupervisor, DiagnosticLinesStayOneLine) {
  // Tab, newline, quotes, backslash and the non-ASCII letter are all escaped, so the only raw
  // newline is the one ending the line.
  EXPECT_EQ(projection_diagnostic_line({"a\tb\n'c\"\\", "é", "error", 1000}),
            "projection source=a\\tb\\n\\'c\\\"\\\\ output=\\u{e9} status=error retry_ms=1000\n");
}

// Two event stores in one Dataset: one projects, the other's destination is
// owned by another source and fails with a growing retry delay; a store
// that changed waits for its quiet period.
TEST(ProjectionSupervisor, PassesRetriesAndQuietPeriod) {
  TempDir dir;
  auto events = std::make_shared<EventStore>();
  const std::string good = (dir.path() / "agent" / "good" / "events.lance").string();
  const std::string bad = (dir.path() / "agent" / "bad" / "events.lance").string();
  EventRootWriter good_writer(*events, good);
  EventRootWriter bad_writer(*events, bad);
  ASSERT_TRUE(good_writer.append({conversation_event(0, "g"), conversation_event(1, "g")}));
  ASSERT_TRUE(bad_writer.append({conversation_event(0, "b", IdentityField::session, true)}));
  // Committed before the supervisor starts, so the bad store finds its destination already
  // carrying the lineage of /other/events.lance.
  commit_with_lineage((dir.path() / "agent" / "bad" / "storyline").string(),
                      canonical_events_projection_lineage(EventFactSnapshot{"/other/events.lance", 1, 1, 1}, "x"));

  auto channel = std::make_shared<ProjectionStatusChannel>();
  ProjectionSupervisor supervisor(ProjectionSupervisorSettings{{dir.path().string()}, events}, 10s, channel);
  auto started = supervisor.startup();
  // One failing source makes start-up return an error, yet the supervisor stays usable and the
  // good store has been projected.
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "automatic Storyline projection startup failed for 1 source(s)");

  const ProjectionInstant t = ProjectionClock::now();
  supervisor.run_pass(t);
  auto report = channel->receive_for(0ms);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->name, "agent/bad/events.lance");
  // The reported path is canonical, so the expected one must be resolved too, in case the
  // temporary directory is reached through a symbolic link.
  EXPECT_EQ(report->detail, std::filesystem::canonical(dir.path()).string() + "/agent/bad/storyline");
  EXPECT_EQ(report->retry_ms, 1000u);
  supervisor.run_pass(t + 500ms);
  EXPECT_FALSE(channel->receive_for(0ms));  // not due yet
  // The 1 s delay has just run out, so the bad store is tried again; its second failure doubles
  // the delay to 2 s.
  supervisor.run_pass(t + 1s);
  report = channel->receive_for(0ms);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->retry_ms, 2000u);

  // The good store was projected at start-up; a new event waits 10 s of quiet.
  auto before = storyline_open_committed_tables((dir.path() / "agent" / "good" / "storyline").string());
  ASSERT_TRUE(before && before->second);
  ASSERT_TRUE(good_writer.append({conversation_event(2, "g", IdentityField::session, true)}));
  // This pass comes after the append but inside the quiet period, so the committed generation must
  // stay the same.
  supervisor.run_pass(t + 2s);
  auto during = storyline_open_committed_tables((dir.path() / "agent" / "good" / "storyline").string());
  ASSERT_TRUE(during && during->second);
  EXPECT_EQ(during->second->generation, before->second->generation);
  // Ten seconds after the previous pass the quiet period is over, and a new generation is
  // committed.
  supervisor.run_pass(t + 12s);
  auto after = storyline_open_committed_tables((dir.path() / "agent" / "good" / "storyline").string());
  ASSERT_TRUE(after && after->second);
  EXPECT_NE(after->second->generation, before->second->generation);
  auto lineage = after->second->projection;
  ASSERT_TRUE(lineage);
  // Two events from the start plus the one appended later: the lineage now covers all three.
  EXPECT_EQ(std::get<CanonicalEventsSourceSnapshot>(lineage->source).fact_rows, 3u);
}

}  // namespace projection_supervisor_tests
}  // namespace corvane::tessaly
