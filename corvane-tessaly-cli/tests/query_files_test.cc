// `tessaly query` over a directory of trajectory files queried in place,
// through the built program: the Storyline tables, the document tables and
// the `trajectories` view over the bundled samples, alone and mounted.
#include <gtest/gtest.h>

#include <fstream>

#include "corvane-tessaly-cli/tests/settings_test_support.h"

namespace corvane::tessaly_cli {
namespace query_files_tests {

namespace fs = std::filesystem;
using settings_test::ScratchDir;

// Checks the built program's exact output, exit status and error text for queries over plain
// trajectory files. Each test starts from a fresh copy of the bundled samples, and run() starts
// the program with a scratch home of its own, so the user's settings stay out of the result. The
// expected rows are tied to the contents of the samples directory, so a trajectory file added
// there changes the counts below.
class QueryFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dataset_ = (fs::path(scratch_.str()) / "samples").string();
    fs::copy(fs::path(CORVANE_SOURCE_DIR) / "samples", dataset_, fs::copy_options::recursive);
  }
  test_support::ProgramRun run(std::vector<std::string> args) {
    return settings_test::run_tessaly_at_home(args, home_.str());
  }
  ScratchDir scratch_, home_;
  std::string dataset_;
};

TEST_F(QueryFiles, EveryTableOfASampleDirectory) {
  struct Case {
    std::string sql;
    std::string expected;
  };
  // The ATIF sample holds two trajectories, so it counts as two runs. The first keeps its own id,
  // while the second is addressed by file name and position as "fix-flaky-test.atif.json#2".
  const std::vector<Case> cases = {
      {"SELECT _file_, COUNT(*) AS n FROM dataset.runs GROUP BY 1 ORDER BY 1",
       "{\"_file_\":\"claude-code-session-calendar.jsonl\",\"n\":1}\n"
       "{\"_file_\":\"codex-rollout-2026-03-02-shop-api.jsonl\",\"n\":1}\n"
       "{\"_file_\":\"fix-flaky-test.atif.json\",\"n\":2}\n"
       "{\"_file_\":\"session_steps.json\",\"n\":2}\n"},
      {"SELECT document_id, step_count FROM dataset.trajectories WHERE document_id = 'fix-flaky-test'",
       "{\"document_id\":\"fix-flaky-test\",\"step_count\":5}\n"},
      {"SELECT id FROM dataset.atif ORDER BY id", "{\"id\":\"fix-flaky-test\"}\n{\"id\":\"fix-flaky-test.atif.json#2\"}\n"},
      {"SELECT COUNT(*) AS n FROM dataset.sources", "{\"n\":4}\n"},
      // Trajectory files hold no canonical events.
      {"SELECT COUNT(*) AS n FROM dataset.events", "{\"n\":0}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto out = run({"query", dataset_, c.sql, "--format", "jsonl"});
    ASSERT_EQ(out.exit_status, 0) << out.err;
    EXPECT_EQ(out.out, c.expected);
  }
}

TEST_F(QueryFiles, MountedUnderANameAndJoinedByFile) {
  // The 8 rows are the steps of both trajectories in the file: 5 from the first, as its step_count
  // says, and 3 from the second. The document_id equality keeps each step with its own run;
  // matching on the file alone would pair 2 runs with 8 steps and count 16.
  auto out = run({"query", "--mount", "logs=" + dataset_, "--sql",
                  "SELECT r._file_, COUNT(*) AS n FROM logs.runs r JOIN logs.steps s ON s._file_ = r._file_ AND "
                  "s.document_id = r.document_id WHERE r._file_ = 'fix-flaky-test.atif.json' GROUP BY 1"});
  ASSERT_EQ(out.exit_status, 0) << out.err;
  EXPECT_EQ(out.out, "{\"_file_\":\"fix-flaky-test.atif.json\",\"n\":8}\n");
}

TEST_F(QueryFiles, JoinsAcrossFilesMustMatchTheFile) {
  // Neither a plain equality nor one with an extra filter stands in for the _file_ match. The join
  // is refused as a whole with status 2, and nothing may reach standard output.
  for (std::string on : {"s.document_id = r.document_id", "s.session_id = r.session_id AND s.step_id > 0"}) {
    auto out = run({"query", dataset_, "SELECT COUNT(*) AS n FROM dataset.runs r JOIN dataset.steps s ON " + on});
    EXPECT_EQ(out.exit_status, 2) << on;
    EXPECT_EQ(out.err, "error[invalid_request]: multi-file trajectory joins must include left._file_ = right._file_\n") << on;
    EXPECT_EQ(out.out, "") << on;
  }
}

}  // namespace query_files_tests
}  // namespace corvane::tessaly_cli
