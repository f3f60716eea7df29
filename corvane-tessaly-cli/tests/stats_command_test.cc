// `tessaly stats` (the health report) and `tessaly stats overview|agents|
// models|tools` against the built program over a real Storyline store and a
// canonical event store.
#include <gtest/gtest.h>

#include <functional>

#include "corvane-base/src/json/parse.h"
#include "corvane-tessaly-cli/tests/settings_test_support.h"
#include "corvane-tessaly/src/projection/automatic.h"
#include "corvane-tessaly/src/store/events/pinned_event_source.h"
#include "corvane-tessaly/tests/search/search_fixtures.h"

namespace corvane::tessaly_cli {
namespace stats_command_tests {

namespace fs = std::filesystem;
using settings_test::ScratchDir;

// Runs the built program's stats command on stores written in process, then compares its standard
// output, exit status and the summary line on standard error. The suite publishes two read-only
// inputs once: logs_ holds Storyline documents, and mixed_ holds a Storyline store next to an
// event store. The tests reach the program through run(), which gives it a home directory of its
// own for each test. The projection test changes its store between runs, so it builds a private
// one under that home instead of touching the shared ones.
class StatsCommand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new ScratchDir();
    logs_ = (fs::path(scratch_->str()) / "logs").string();
    mixed_ = (fs::path(scratch_->str()) / "mixed").string();
    // The reports below add up these two documents: 4 + 2 gives the 6 steps, in 2 trajectories
    // from 1 source.
    tessaly::search_testing::publish_storyline(
        logs_, {tessaly::storyline_testing::make_document("doc-a", 4), tessaly::storyline_testing::make_document("doc-b", 2)});
    tessaly::search_testing::publish_storyline(mixed_ + "/store", {tessaly::storyline_testing::make_document("m-1", 3)});
    tessaly::search_testing::write_event_store(mixed_ + "/events/events.lance",
                                               tessaly::search_testing::session_events("s-1", 4));
  }
  // Deleting the ScratchDir removes both shared stores from disk, so it has to wait until the last
  // test of the suite is done.
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }
  // The program starts inside home_, but the store paths passed to it are absolute and do not
  // depend on that directory.
  test_support::ProgramRun run(std::vector<std::string> args) {
    return settings_test::run_tessaly_at_home(args, home_.str());
  }
  // A pointer, so that the directory is made in SetUpTestSuite and removed in TearDownTestSuite
  // rather than living as long as the program's static objects.
  static inline ScratchDir* scratch_ = nullptr;
  static inline std::string logs_, mixed_;
  ScratchDir home_;
};

TEST_F(StatsCommand, Reports) {
  auto overview = run({"stats", "overview", logs_});
  ASSERT_EQ(overview.exit_status, 0) << overview.err;
  // The whole line is compared, so key order and the closing newline are part of what is checked.
  EXPECT_EQ(overview.out,
            "{\"sources\":1,\"ready_sources\":1,\"error_sources\":0,\"trajectories\":2,\"steps\":6,\"user_steps\":3,"
            "\"agent_steps\":3,\"tool_calls\":2,\"agents\":1,\"models\":0}\n");
  // The match stops before the number of bytes, which leaves that value open.
  EXPECT_NE(overview.err.find(" analysis=overview rows=1 format=jsonl output_bytes="), std::string::npos) << overview.err;

  auto agents = run({"stats", "agents", logs_});
  ASSERT_EQ(agents.exit_status, 0) << agents.err;
  EXPECT_EQ(agents.out,
            "{\"agent_id\":\"agent\",\"agent_name\":\"Coder\",\"agent_version\":\"\",\"trajectories\":2,\"sources\":1,"
            "\"steps\":6,\"user_steps\":3,\"agent_steps\":3,\"tool_calls\":2}\n");

  auto tools = run({"stats", "tools", logs_, "--format", "csv"});
  ASSERT_EQ(tools.exit_status, 0) << tools.err;
  // CSV puts a header line before the rows. With no duration samples the total is 0 rather than an
  // empty field.
  EXPECT_EQ(tools.out, "function_name,calls,trajectories,sources,duration_samples,total_duration_ms\nbash,2,2,1,0,0\n");

  auto models = run({"stats", "models", logs_});
  ASSERT_EQ(models.exit_status, 0) << models.err;
  // The overview counted 0 models, so there is no row to print: standard output stays empty, yet
  // the run succeeds and the summary says rows=0.
  EXPECT_EQ(models.out, "");
  EXPECT_NE(models.err.find(" analysis=models rows=0 "), std::string::npos) << models.err;
}

TEST_F(StatsCommand, ReportLimits) {
  auto zero = run({"stats", "agents", logs_, "--limit", "0"});
  EXPECT_EQ(zero.exit_status, 1);
  EXPECT_EQ(zero.err, "error[internal]: --limit must be greater than zero\n");
  // 10001 is one above the largest accepted limit.
  auto big = run({"stats", "agents", logs_, "--limit", "10001"});
  EXPECT_EQ(big.err, "error[internal]: --limit must not exceed 10000; use query for larger custom results\n");
  // The overview line is far longer than 10 bytes. This failure has its own exit status, 5, where
  // a bad option value gives 1.
  auto bytes = run({"stats", "overview", logs_, "--max-output-bytes", "10"});
  EXPECT_EQ(bytes.exit_status, 5);
  EXPECT_EQ(bytes.err, "error[resource_exhausted]: analysis result exceeds max_output_bytes limit of 10\n");
}

TEST_F(StatsCommand, HealthReportCountsEveryTable) {
  auto status = run({"stats", mixed_, "--format", "json"});
  ASSERT_EQ(status.exit_status, 0) << status.err;
  auto value = json::parse(status.out);
  ASSERT_TRUE(value) << status.out;
  EXPECT_EQ(value->find("status")->as_string(), "ready") << status.out;
  const json::Value* counts = value->find("counts");
  ASSERT_TRUE(counts) << status.out;
  // One Storyline run plus the run the event fallback builds (a step per call).
  EXPECT_EQ(counts->find("trajectories")->get_u64(), 2u) << status.out;
  // The events are still counted as events, although they also yield a run of their own.
  EXPECT_EQ(counts->find("events")->get_u64(), 4u) << status.out;
  // 3 steps come from document m-1 and 2 from the four events of s-1.
  EXPECT_EQ(counts->find("steps")->get_u64(), 3u + 2u) << status.out;
  EXPECT_NE(status.err.find(" status=ready counts_complete=true\n"), std::string::npos) << status.err;

  auto table = run({"stats", logs_, "--format", "table"});
  ASSERT_EQ(table.exit_status, 0) << table.err;
  EXPECT_NE(table.out.find("exact"), std::string::npos) << table.out;
}

// Projects every event of the store at `root` into `root`/storyline.
void stats_project_events(const std::string& root) {
  tessaly::EventStore events;
  auto source = tessaly::open_canonical_event_source(events, root + "/events.lance");
  // A failed ASSERT_TRUE returns from this helper only, not from the calling test, and it needs a
  // function that returns void.
  ASSERT_TRUE(source) << source.error().to_string();
  tessaly::AutomaticProjectionTarget target;
  target.source_file = "events.lance";
  target.events_uri = source->location;
  target.output_uri = root + "/storyline";
  // Hands over the snapshot taken when the source was opened; the later inspection compares the
  // store with these facts.
  target.facts = source->snapshot;
  auto created = tessaly::create_automatic_projection(target);
  ASSERT_TRUE(created) << created.error().to_string();
}

// The projection of each event store, inspected against the facts the
// snapshot pinned: none yet, current, then behind newer events.
TEST_F(StatsCommand, ProjectionsAreInspected) {
  const std::string root = (fs::path(home_.str()) / "projected").string();
  tessaly::search_testing::write_event_store(root + "/events.lance", tessaly::search_testing::session_events("s-1", 4));
  struct Stage {
    std::string name;
    std::function<void()> before;
    std::string status;
    bool has_generation;
  };
  // The order matters, as each stage starts from the state the previous one left: events without a
  // projection, then a projection of those events, then session s-2 written after it.
  const std::vector<Stage> stages = {
      {"missing", [] {}, "missing", false},
      {"fresh", [&] { stats_project_events(root); }, "fresh", true},
      {"stale",
       [&] { tessaly::search_testing::write_event_store(root + "/events.lance", tessaly::search_testing::session_events("s-2", 2)); },
       "stale", true},
  };
  for (const Stage& stage : stages) {
    SCOPED_TRACE(stage.name);
    stage.before();
    auto status = run({"stats", root, "--format", "json"});
    ASSERT_EQ(status.exit_status, 0) << status.err;
    auto value = json::parse(status.out);
    ASSERT_TRUE(value) << status.out;
    const json::Value* projections = value->find("projections");
    ASSERT_TRUE(projections && projections->is_array()) << status.out;
    // Must hold before element 0 is read below.
    ASSERT_EQ(projections->as_array().size(), 1u) << status.out;
    const json::Value& p = projections->as_array()[0];
    EXPECT_EQ(p.find("source_path")->as_string(), "events.lance") << status.out;
    EXPECT_EQ(p.find("status")->as_string(), stage.status) << status.out;
    // Before a projection exists the generation is present but not a string.
    EXPECT_EQ(p.find("generation")->is_string(), stage.has_generation) << status.out;
    // Checked in all three stages, so the path is reported even while nothing has been projected
    // there.
    EXPECT_TRUE(p.find("projection_path")->as_string().ends_with("/storyline")) << status.out;
    if (stage.status == "fresh") {
      // The 4 events of session s-1, written before the first stage.
      EXPECT_EQ(p.find("fact_rows")->get_u64(), 4u) << status.out;
      auto table = run({"stats", root, "--format", "table"});
      EXPECT_NE(table.out.find("PROJECTION"), std::string::npos) << table.out;
      EXPECT_NE(table.out.find("fresh"), std::string::npos) << table.out;
    }
  }
}

}  // namespace stats_command_tests
}  // namespace corvane::tessaly_cli
