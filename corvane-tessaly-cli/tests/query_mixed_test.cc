// `tessaly query` and `tessaly stats` over a Dataset holding every kind of
// Source at once (a Storyline store, a canonical event store, trajectory
// files, a compact JSONL Dataset), through the built program: which table
// answers from which Source, the document tables, the join rule, and files
// changed on disk.
#include <gtest/gtest.h>

#include <fstream>

#include "corvane-tessaly-cli/tests/settings_test_support.h"
#include "corvane-tessaly/tests/search/search_fixtures.h"

namespace corvane::tessaly_cli {
namespace query_mixed_tests {

namespace fs = std::filesystem;
using settings_test::ScratchDir;

// Builds one directory with six Sources of different kinds and checks what the built program
// reports for it. The suite setup writes the stores, copies three sample files with this helper,
// and makes the compact JSONL Dataset by running the program's own import command. The tests then
// only read that shared tree, each with a fresh home, through query and stats. Expected counts
// follow from the fixture sizes given in the setup, so the two must be changed together.
void query_mixed_copy_sample(const std::string& name, const fs::path& into) {
  fs::create_directories(into);
  fs::copy_file(fs::path(CORVANE_SOURCE_DIR) / "samples" / name, into / name, fs::copy_options::overwrite_existing);
}

class QueryMixed : public ::testing::Test {
 protected:
  // Runs once for the suite, so the tests share one tree and must not change it. A test that wrote
  // into it would alter the counts seen by the tests after it.
  static void SetUpTestSuite() {
    scratch_ = new ScratchDir();
    mixed_ = fs::path(scratch_->str()) / "mixed";
    // The second argument is the step count, so the store has 4 + 3 = 7 steps, the number the join
    // test expects. The third makes doc-big carry a large value.
    tessaly::search_testing::publish_storyline(
        (mixed_ / "store").string(), {tessaly::storyline_testing::make_document("doc-a", 4),
                                      tessaly::storyline_testing::make_document("doc-big", 3, 70'000)});
    tessaly::search_testing::write_event_store((mixed_ / "ingest" / "events.lance").string(),
                                               tessaly::search_testing::session_events("s-1", 4));
    query_mixed_copy_sample("fix-flaky-test.atif.json", mixed_);
    query_mixed_copy_sample("session_steps.json", mixed_);
    query_mixed_copy_sample("codex-rollout-2026-03-02-shop-api.jsonl", mixed_);
    // The raw rows sit beside "mixed", not inside it. Within that directory rows.jsonl would be
    // found as another Source, and the expected total of six would no longer hold.
    const fs::path records = fs::path(scratch_->str()) / "records";
    fs::create_directories(records);
    std::ofstream(records / "rows.jsonl") << "{\"id\":\"r1\",\"timestamp\":\"t1\"}\n{\"id\":\"r2\",\"timestamp\":\"t2\"}\n";
    // A home of its own is needed here because home_ belongs to a test object, and none exists yet
    // when the static setup runs.
    ScratchDir home;
    auto imported = settings_test::run_tessaly_env(
        {"import", "--from", records.string(), "--to", (mixed_ / "cj").string(), "--output-format", "compact-jsonl"},
        {"HOME=" + home.str(), "XDG_CONFIG_HOME=" + home.str(), "PATH=/usr/bin:/bin"}, home.str());
    // The import is part of the fixture: if it fails, "cj" is not complete and the query and stats
    // checks can't hold, so its error text is shown here.
    ASSERT_EQ(imported.exit_status, 0) << imported.err;
  }
  // The setup allocates the directory object and this releases it. Clearing the pointer leaves
  // nothing dangling if the suite is set up again in the same process.
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }
  test_support::ProgramRun run(std::vector<std::string> args) {
    return settings_test::run_tessaly_at_home(args, home_.str());
  }
  // A static pointer lets the setup and teardown functions decide how long the directory lives,
  // where a static object would last until the process exits.
  static inline ScratchDir* scratch_ = nullptr;
  static inline fs::path mixed_;
  ScratchDir home_;
};

TEST_F(QueryMixed, EachTableAnswersFromTheSourcesThatHaveIt) {
  struct Case {
    std::string sql;
    std::string expected;
  };
  // The cases show which Source feeds which table. The compact JSONL Dataset appears in `records`
  // but gives no runs, so `runs` lists five of the six Sources. The event store gives both its 4
  // raw events and one run, made from its single session. Document tables such as `storyline` and
  // `atif` hold just the documents of their own format, so `storyline` has the two store documents
  // and no more.
  const std::vector<Case> cases = {
      {"SELECT _file_, format FROM dataset.sources ORDER BY _file_",
       "{\"_file_\":\"cj\",\"format\":\"compact-jsonl/v1\"}\n"
       // A file's format is detected when a query first reads it.
       "{\"_file_\":\"codex-rollout-2026-03-02-shop-api.jsonl\"}\n"
       "{\"_file_\":\"fix-flaky-test.atif.json\"}\n"
       "{\"_file_\":\"ingest/events.lance\",\"format\":\"canonical-event\"}\n"
       "{\"_file_\":\"session_steps.json\"}\n"
       "{\"_file_\":\"store\",\"format\":\"storyline-lance\"}\n"},
      {"SELECT _file_, COUNT(*) AS n FROM dataset.runs GROUP BY _file_ ORDER BY _file_",
       "{\"_file_\":\"codex-rollout-2026-03-02-shop-api.jsonl\",\"n\":1}\n{\"_file_\":\"fix-flaky-test.atif.json\",\"n\":2}\n"
       "{\"_file_\":\"ingest/events.lance\",\"n\":1}\n{\"_file_\":\"session_steps.json\",\"n\":2}\n{\"_file_\":\"store\",\"n\":2}\n"},
      {"SELECT _file_, COUNT(*) AS n FROM dataset.events GROUP BY _file_", "{\"_file_\":\"ingest/events.lance\",\"n\":4}\n"},
      {"SELECT _file_, COUNT(*) AS n FROM dataset.records GROUP BY _file_", "{\"_file_\":\"cj\",\"n\":2}\n"},
      {"SELECT id FROM dataset.storyline WHERE id LIKE 'doc-%' ORDER BY id", "{\"id\":\"doc-a\"}\n{\"id\":\"doc-big\"}\n"},
      {"SELECT COUNT(*) AS n FROM dataset.storyline", "{\"n\":2}\n"},
      {"SELECT COUNT(*) AS n FROM dataset.openai_msg", "{\"n\":2}\n"},
      {"SELECT id FROM dataset.atif ORDER BY id", "{\"id\":\"fix-flaky-test\"}\n{\"id\":\"fix-flaky-test.atif.json#2\"}\n"},
      // One row per line of the Codex log.
      {"SELECT COUNT(*) AS n FROM dataset.codex", "{\"n\":14}\n"},
      {"SELECT json_get_string(data, 'session') AS s FROM dataset.storyline WHERE id = 'doc-big'", "{\"s\":\"doc-big\"}\n"},
      {"SELECT document_id, step_count FROM dataset.trajectories WHERE _file_ = 'store' ORDER BY document_id",
       "{\"document_id\":\"doc-a\",\"step_count\":4}\n{\"document_id\":\"doc-big\",\"step_count\":3}\n"},
  };
  // A failed status ends the test at that query, since its output would mean nothing. A mere
  // difference in rows is recorded and the loop goes on; the trace names the SQL in either case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto out = run({"query", mixed_.string(), c.sql, "--format", "jsonl"});
    ASSERT_EQ(out.exit_status, 0) << out.err;
    EXPECT_EQ(out.out, c.expected);
  }
}

TEST_F(QueryMixed, DocumentTablesInEveryOutputForm) {
  // CSV has a header line with the column name and then bare values, which the exact comparison
  // covers. The table form is only searched for its heading and count, so its borders and padding
  // may change freely.
  auto csv = run({"query", "--mount", "logs=" + (mixed_ / "store").string(), "--sql",
                  "SELECT id FROM logs.storyline ORDER BY id", "--format", "csv"});
  ASSERT_EQ(csv.exit_status, 0) << csv.err;
  EXPECT_EQ(csv.out, "id\ndoc-a\ndoc-big\n");
  auto table = run({"query", (mixed_ / "store").string(), "SELECT COUNT(*) AS documents FROM dataset.storyline",
                    "--format", "table"});
  ASSERT_EQ(table.exit_status, 0) << table.err;
  EXPECT_NE(table.out.find("documents"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("2"), std::string::npos) << table.out;
  // The filter looks inside the JSON document, yet the plan must show it handled by
  // VirtualDocumentPushdown on the `runs` table. Only the plan text is checked here, not the rows.
  auto explain = run({"query", (mixed_ / "store").string(),
                      "EXPLAIN SELECT id FROM dataset.storyline WHERE json_get_string(data, 'session') = 'doc-a'"});
  ASSERT_EQ(explain.exit_status, 0) << explain.err;
  EXPECT_NE(explain.out.find("VirtualDocumentPushdown: table=runs"), std::string::npos) << explain.out;
}

TEST_F(QueryMixed, JoinsOfSeveralSourcesMustMatchTheFile) {
  // The refusal depends on the Dataset having several Sources, not on the rows that would match.
  // The same SQL is accepted below for the store alone.
  auto refused = run({"query", mixed_.string(),
                      "SELECT COUNT(*) AS n FROM dataset.runs r JOIN dataset.steps s ON s.document_id = r.document_id"});
  EXPECT_EQ(refused.exit_status, 2) << refused.err;
  EXPECT_EQ(refused.err, "error[invalid_request]: multi-file trajectory joins must include left._file_ = right._file_\n");
  EXPECT_EQ(refused.out, "");
  // With the _file_ equality present the join runs. Narrowed to the store, it pairs each step with
  // its one run: 4 for doc-a and 3 for doc-big make 7.
  auto joined = run({"query", mixed_.string(),
                     "SELECT COUNT(*) AS n FROM dataset.runs r JOIN dataset.steps s ON s._file_ = r._file_ AND "
                     "s.document_id = r.document_id WHERE r._file_ = 'store'"});
  ASSERT_EQ(joined.exit_status, 0) << joined.err;
  EXPECT_EQ(joined.out, "{\"n\":7}\n");
  // One Storyline store: a single Source, no rule.
  auto single = run({"query", (mixed_ / "store").string(),
                     "SELECT COUNT(*) AS n FROM dataset.runs r JOIN dataset.steps s ON s.document_id = r.document_id"});
  ASSERT_EQ(single.exit_status, 0) << single.err;
  EXPECT_EQ(single.out, "{\"n\":7}\n");
}

TEST_F(QueryMixed, StatsCountEveryKindOfSource) {
  // The 8 trajectories are the runs of the Sources added up: 1 Codex, 2 ATIF, 1 from events, 2
  // from session_steps.json and 2 in the store. The two compact JSONL records add none.
  auto status = run({"stats", mixed_.string(), "--format", "json"});
  ASSERT_EQ(status.exit_status, 0) << status.err;
  EXPECT_NE(status.out.find("\"status\": \"ready\""), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("\"trajectories\": 8"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("\"events\": 4"), std::string::npos) << status.out;
  // The overview is printed as compact JSON, so the text searched for has no space after the
  // colons, unlike the status document above. All six Sources count as ready, including the
  // compact JSONL Dataset that has no trajectories.
  auto overview = run({"stats", "overview", mixed_.string()});
  ASSERT_EQ(overview.exit_status, 0) << overview.err;
  EXPECT_NE(overview.out.find("\"sources\":6,\"ready_sources\":6"), std::string::npos) << overview.out;
  auto agents = run({"stats", "agents", mixed_.string()});
  EXPECT_EQ(agents.exit_status, 0) << agents.err;
}

}  // namespace query_mixed_tests
}  // namespace corvane::tessaly_cli
