// `tessaly query` against the built program over real Storyline and event
// stores: the output forms and files, mounts, the metadata line, and the
// bad-input answers (messages and exit statuses).
#include <gtest/gtest.h>

#include "corvane-tessaly-cli/tests/settings_test_support.h"
#include "corvane-tessaly/tests/search/search_fixtures.h"

namespace corvane::tessaly_cli {
namespace query_command_tests {

namespace fs = std::filesystem;
using settings_test::ScratchDir;

// Runs the built program against three Datasets that are written once for the suite and then only
// queried: two Storyline stores and a directory with an event store. GoogleTest makes a new
// fixture object for each test, so home_ and extra_env_ start fresh while the static members are
// shared. A test puts its own files under home_, and whatever it sets in extra_env_ applies to its
// later calls of run(). The counts the tests expect follow from the documents and events written
// in SetUpTestSuite, so a change there must be carried into them.
class QueryCommand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new ScratchDir();
    logs_ = (fs::path(scratch_->str()) / "logs").string();
    other_ = (fs::path(scratch_->str()) / "other").string();
    ingest_ = (fs::path(scratch_->str()) / "ingest").string();
    // Two documents with 4 and 3 steps: hence 2 runs and 7 steps in the expected results. The
    // 70'000 gives doc-big a tool result larger than 64 KiB, which the content and memory tests
    // need.
    tessaly::search_testing::publish_storyline(
        logs_, {tessaly::storyline_testing::make_document("doc-a", 4),
                tessaly::storyline_testing::make_document("doc-big", 3, 70'000)});
    tessaly::search_testing::publish_storyline(other_, {tessaly::storyline_testing::make_document("x-1", 2)});
    // The Dataset is the directory above events.lance. Its 4 events belong to one session, which
    // the mount test sees as 4 events and 1 run.
    tessaly::search_testing::write_event_store(ingest_ + "/events.lance", tessaly::search_testing::session_events("s-1", 4));
  }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }
  test_support::ProgramRun run(std::vector<std::string> args) {
    return settings_test::run_tessaly_at_home(args, home_.str(), extra_env_);
  }
  // Inline static members are defined here in the class and need no separate definition. The
  // directory is held by pointer so that its creation and removal happen in the suite's set-up and
  // tear-down.
  static inline ScratchDir* scratch_ = nullptr;
  static inline std::string logs_, other_, ingest_;
  ScratchDir home_;
  std::vector<std::string> extra_env_;
};

TEST_F(QueryCommand, JsonlTableCsvAndMetadata) {
  auto jsonl = run({"query", logs_, "SELECT document_id, step_count FROM dataset.trajectories ORDER BY document_id",
                    "--format", "jsonl"});
  ASSERT_EQ(jsonl.exit_status, 0) << jsonl.err;
  EXPECT_EQ(jsonl.out, "{\"document_id\":\"doc-a\",\"step_count\":4}\n{\"document_id\":\"doc-big\",\"step_count\":3}\n");
  // The search starts at a space because the snapshot id before it is not known here. output_bytes
  // must equal what reached standard output, newlines included: lines of 39 and 41 bytes give 80.
  EXPECT_NE(jsonl.err.find(" datasets=dataset rows=2 format=jsonl output_bytes=" + std::to_string(jsonl.out.size()) + "\n"),
            std::string::npos)
      << jsonl.err;
  EXPECT_TRUE(jsonl.err.starts_with("snapshot_id=")) << jsonl.err;

  auto csv = run({"query", logs_, "SELECT document_id, step_count FROM dataset.trajectories ORDER BY document_id",
                  "--format", "csv"});
  ASSERT_EQ(csv.exit_status, 0) << csv.err;
  EXPECT_EQ(csv.out, "document_id,step_count\ndoc-a,4\ndoc-big,3\n");

  auto table = run({"query", logs_, "SELECT COUNT(*) AS n FROM dataset.steps", "--format", "table"});
  ASSERT_EQ(table.exit_status, 0) << table.err;
  // 4 steps of doc-a and 3 of doc-big; the layout around the number is left open.
  EXPECT_NE(table.out.find("7"), std::string::npos) << table.out;

  // Piped auto output is JSONL.
  auto piped = run({"query", logs_, "SELECT 1 AS one"});
  ASSERT_EQ(piped.exit_status, 0) << piped.err;
  EXPECT_EQ(piped.out, "{\"one\":1}\n");
}

TEST_F(QueryCommand, EveryColumnOfEveryTable) {
  // logs_ is published as a Storyline without an event store, yet its events table must still
  // answer a query.
  for (std::string table : {"sources", "runs", "steps", "tool_calls", "events", "trajectories"}) {
    auto out = run({"query", logs_, "SELECT * FROM dataset." + table, "--format", "csv"});
    EXPECT_EQ(out.exit_status, 0) << table << ": " << out.err;
  }
  auto steps = run({"query", logs_, "SELECT _file_, document_id, step_id, timestamp FROM dataset.steps ORDER BY "
                                    "document_id, step_id LIMIT 1"});
  ASSERT_EQ(steps.exit_status, 0) << steps.err;
  // The store is the Dataset root itself, so its _file_ is a single dot. The comparison stops
  // before timestamp, whose value is not fixed here.
  EXPECT_TRUE(steps.out.starts_with("{\"_file_\":\".\",\"document_id\":\"doc-a\",\"step_id\":0")) << steps.out;
}

TEST_F(QueryCommand, LargeContentComesBackWhole) {
  auto out = run({"query", logs_, "SELECT length(result) AS n FROM dataset.tool_calls WHERE document_id = 'doc-big'"});
  ASSERT_EQ(out.exit_status, 0) << out.err;
  // Two more than the 70'000 given to make_document. The single row also shows that doc-big has
  // one tool call.
  EXPECT_EQ(out.out, "{\"n\":70002}\n");
  auto explain = run({"query", logs_, "EXPLAIN SELECT result FROM dataset.tool_calls WHERE step_id = 1"});
  ASSERT_EQ(explain.exit_status, 0) << explain.err;
  // Only the content column the statement reads is hydrated; the filter is
  // pushed into the scan.
  EXPECT_NE(explain.out.find("ContentHydrationExec: mode=full, columns=[result]"), std::string::npos) << explain.out;
  // The plan prints a question mark in place of the literal, so the 1 of the statement does not
  // appear.
  EXPECT_NE(explain.out.find("filters=[step_id = ?]"), std::string::npos) << explain.out;
}

TEST_F(QueryCommand, OutputFileAndOverwrite) {
  const std::string target = (fs::path(home_.str()) / "out.csv").string();
  auto first = run({"query", logs_, "SELECT document_id FROM dataset.runs ORDER BY 1", "--output", target});
  ASSERT_EQ(first.exit_status, 0) << first.err;
  EXPECT_EQ(first.out, "");
  // Auto never picks CSV for a file: the content is JSONL.
  EXPECT_EQ(tessaly::read_text_file(target), "{\"document_id\":\"doc-a\"}\n{\"document_id\":\"doc-big\"}\n");
  // The target now exists, and without --overwrite the program must refuse it.
  auto again = run({"query", logs_, "SELECT 1 AS a", "--output", target});
  EXPECT_NE(again.exit_status, 0);
  auto replaced = run({"query", logs_, "SELECT 1 AS a", "--output", target, "--overwrite", "--format", "csv"});
  ASSERT_EQ(replaced.exit_status, 0) << replaced.err;
  // Comparing the whole file shows that nothing of the longer first result remains after the new
  // one.
  EXPECT_EQ(tessaly::read_text_file(target), "a\n1\n");
}

TEST_F(QueryCommand, MountsAreSchemas) {
  // With --mount there is no Dataset argument, so the one positional argument is the SQL. The runs
  // table of ingest has a row although that Dataset holds just an event store.
  auto out = run({"query", "--mount", "logs=" + logs_, "--mount", "other=" + other_, "--mount", "ingest=" + ingest_,
                  "SELECT (SELECT COUNT(*) FROM logs.runs) AS a, (SELECT COUNT(*) FROM other.runs) AS b, "
                  "(SELECT COUNT(*) FROM ingest.events) AS e, (SELECT COUNT(*) FROM ingest.runs) AS r"});
  ASSERT_EQ(out.exit_status, 0) << out.err;
  EXPECT_EQ(out.out, "{\"a\":2,\"b\":1,\"e\":4,\"r\":1}\n");
  // The names appear in the order of the mounts, and rows counts the result's single row, not the
  // rows read.
  EXPECT_NE(out.err.find(" datasets=logs,other,ingest rows=1 "), std::string::npos) << out.err;
}

TEST_F(QueryCommand, SqlFromFile) {
  const std::string file = (fs::path(home_.str()) / "q.sql").string();
  tessaly::write_text_file(file, "SELECT COUNT(*) AS n FROM dataset.runs\n");
  auto out = run({"query", logs_, "--file", file});
  ASSERT_EQ(out.exit_status, 0) << out.err;
  EXPECT_EQ(out.out, "{\"n\":2}\n");
  tessaly::write_text_file(file, "   \n");
  auto blank = run({"query", logs_, "--file", file});
  EXPECT_EQ(blank.exit_status, 1);
  EXPECT_EQ(blank.err, "error[internal]: SQL statement must not be empty\n");
  // One byte over the limit. The content is also blank, so the answer shows that the size is
  // checked before the empty statement.
  tessaly::write_text_file(file, std::string(1048577, ' '));
  auto big = run({"query", logs_, "--file", file});
  EXPECT_EQ(big.err, "error[internal]: SQL input exceeds the 1048576-byte limit\n");
}

struct BadInput {
  std::vector<std::string> args;  // "{logs}" stands for the Storyline Dataset
  int exit_status;
  std::string err;  // how standard error starts (the parser adds its usage text)
};

TEST_F(QueryCommand, BadInputAnswers) {
  // Status 2 goes with the argument parser's own errors and with invalid_request, 1 with internal
  // and 5 with resource_exhausted. Aliases are folded to lower case before they are checked, so
  // Public is refused as 'public' and A collides with a. The row limit case works because logs_
  // has 2 runs against a limit of 1.
  const std::vector<BadInput> cases = {
      {{"query"}, 1, "error[internal]: query requires exactly one of --sql or --file\n"},
      {{"query", "{logs}", "SELECT 1", "--sql", "SELECT 2"}, 2,
       "error: the argument '--sql <SQL>' cannot be used with '<SQL>'\n"},
      {{"query", "--mount", "a={logs}", "{logs}", "SELECT 1"}, 1,
       "error[internal]: query with --mount requires exactly one of --sql or --file\n"},
      {{"query", "--mount", "x", "SELECT 1"}, 1, "error[internal]: --mount must use NAME=DATASET\n"},
      {{"query", "--mount", "={logs}", "SELECT 1"}, 1, "error[internal]: --mount name must not be empty\n"},
      {{"query", "--mount", "1a={logs}", "SELECT 1"}, 1,
       "error[internal]: Dataset SQL alias '1a' must match [A-Za-z_][A-Za-z0-9_]*\n"},
      {{"query", "--mount", "Public={logs}", "SELECT 1"}, 1, "error[internal]: Dataset SQL alias 'public' is reserved\n"},
      {{"query", "--mount", "a={logs}", "--mount", "A={logs}", "SELECT 1"}, 1,
       "error[internal]: discover Dataset Sources at {logs}: query discovery failed: duplicate Dataset name 'a'\n"},
      {{"query", "{logs}", "SELECT 1", "--max-output-rows", "0"}, 1,
       "error[internal]: --max-output-rows must be greater than zero\n"},
      {{"query", "{logs}", "SELECT 1", "--max-output-bytes", "0"}, 2,
       "error: invalid value '0' for '--max-output-bytes <MAX_OUTPUT_BYTES>': byte size must be greater than zero"},
      {{"query", "{logs}", "SELECT 1", "--timeout", "0"}, 2,
       "error: invalid value '0' for '--timeout <DURATION>': duration must be greater than zero"},
      {{"query", "{logs}", "INSERT INTO dataset.runs (document_id) VALUES ('x')"}, 2,
       "error[invalid_request]: Tessaly query only accepts SELECT/VALUES/DESCRIBE/EXPLAIN statements\n"},
      {{"query", "{logs}", "ATTACH DATABASE '/tmp/x.db' AS x"}, 2,
       "error[invalid_request]: Tessaly query only accepts SELECT/VALUES/DESCRIBE/EXPLAIN statements\n"},
      {{"query", "{logs}", "SELECT 1; SELECT 2"}, 2, "error[invalid_request]: Tessaly query accepts exactly one SQL statement\n"},
      {{"query", "{logs}", "SELEC 1"}, 2, "error[invalid_request]: parse Tessaly SQL\n"},
      {{"query", "{logs}", "SELECT * FROM dataset.nope"}, 1, "error[internal]: plan Tessaly SQL\n"},
      {{"query", "{logs}", "SELECT * FROM dataset.runs", "--max-output-rows", "1"}, 5,
       "error[resource_exhausted]: SQL result exceeds max_output_rows limit of 1\n"},
      {{"query", "{logs}", "SELECT * FROM dataset.runs", "--max-output-bytes", "10"}, 5,
       "error[resource_exhausted]: SQL result exceeds max_output_bytes limit of 10\n"},
  };
  for (const BadInput& c : cases) {
    std::vector<std::string> args;
    std::string expected = c.err;
    for (std::string arg : c.args) {
      // Replaces the mark wherever it stands, as in "a={logs}"; 6 is its length. The loop ends
      // because logs_ does not contain the mark. arg is a copy, so the table stays unchanged.
      for (std::size_t at; (at = arg.find("{logs}")) != std::string::npos;) arg.replace(at, 6, logs_);
      args.push_back(arg);
    }
    // The duplicate name message quotes the Dataset path, so the expected text needs the same
    // replacement.
    for (std::size_t at; (at = expected.find("{logs}")) != std::string::npos;) expected.replace(at, 6, logs_);
    auto out = run(args);
    EXPECT_EQ(out.exit_status, c.exit_status) << testing::PrintToString(args) << "\n" << out.err;
    EXPECT_TRUE(out.err.starts_with(expected)) << testing::PrintToString(args) << "\n" << out.err;
    // This holds for the two output limits as well: no partial result is printed before the error.
    EXPECT_EQ(out.out, "") << testing::PrintToString(args);
  }
}

TEST_F(QueryCommand, TimeoutAndMemoryLimit) {
  // The recursion has no end condition, so the statement cannot finish by itself within the second
  // it is given.
  auto slow = run({"query", logs_,
                   "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT COUNT(*) AS n FROM c",
                   "--timeout", "1"});
  EXPECT_EQ(slow.exit_status, 1);
  EXPECT_EQ(slow.err, "error[internal]: Dataset query timed out after 1 seconds\n");

  // The space between number and unit makes the value invalid, and even a statement as small as
  // SELECT 1 is refused.
  extra_env_ = {"TESSALY_QUERY_MEMORY_LIMIT=512 MiB"};
  auto invalid = run({"query", logs_, "SELECT 1"});
  EXPECT_EQ(invalid.exit_status, 1);
  EXPECT_EQ(invalid.err,
            "error[internal]: TESSALY_QUERY_MEMORY_LIMIT=512 MiB is invalid: invalid byte size '512 MiB'; use an "
            "integer or KiB, MiB, GiB\n");

  // What a statement holds is bounded: a result far larger than the limit fails.
  extra_env_ = {"TESSALY_QUERY_MEMORY_LIMIT=64KiB"};
  // The join pairs every step with every tool call, so the large result repeats. One copy, at
  // 70002 characters, already exceeds the 65536 bytes allowed.
  auto bounded = run({"query", logs_, "SELECT s.message_value, t.result FROM dataset.steps s, dataset.tool_calls t"});
  EXPECT_EQ(bounded.exit_status, 5) << bounded.err;
  EXPECT_EQ(bounded.out, "");
  // The same limit is still in force, and a plain count must fit within it.
  auto small = run({"query", logs_, "SELECT COUNT(*) AS n FROM dataset.steps"});
  EXPECT_EQ(small.exit_status, 0) << small.err;
}

TEST_F(QueryCommand, EngineWordingIsInTheChain) {
  // Without --debug-errors the same statement answers just "plan Tessaly SQL", as in
  // BadInputAnswers. With it a colon and the cause follow, and the cause must name the unknown
  // table.
  auto table = run({"--debug-errors", "query", logs_, "SELECT * FROM dataset.nope"});
  EXPECT_EQ(table.exit_status, 1);
  EXPECT_NE(table.err.find("plan Tessaly SQL: "), std::string::npos) << table.err;
  EXPECT_NE(table.err.find("nope"), std::string::npos) << table.err;
}

}  // namespace query_command_tests
}  // namespace corvane::tessaly_cli
