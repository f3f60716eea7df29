// Storyline tables written by our builders and corvane-lance are opened by
// LanceDB (npm @lancedb/lancedb, pinned in tests/node): schemas, row counts,
// filters and the Lance JSON cells must read the same there.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "corvane-lance/tests/test_tables.h"
#include "corvane-tessaly/tests/store/storyline_store_support.h"
#include "corvane-tessaly/tests/support/temp_files.h"
#include "corvane-tessaly/tests/store/storyline_test_fixtures.h"

namespace corvane::tessaly {
namespace {

// The script gets this directory as its second argument, and the test looks here for the installed
// package before it builds anything.
const std::string kOracleNodeModules = std::string(CORVANE_SOURCE_DIR) + "/tests/node/node_modules";
using storyline_testing::oracle_fields;

const std::string kOracleScript = std::string(CORVANE_SOURCE_DIR) + "/corvane-lance/tests/oracle/lancedb_oracle.mjs";

// Returns the exit status with the printed text. The 2>&1 folds stderr into that text, so a Node
// stack trace reaches the failure message. The arguments enter the shell line as they stand, so
// the caller must quote its own paths.
std::pair<int, std::string> run_storyline_oracle(const std::string& args) {
  return lance::testing::run_command("node '" + kOracleScript + "' " + args + " 2>&1");
}

TEST(StorylineLanceDbOracle, ReadsStorylineTables) {
  ASSERT_TRUE(std::filesystem::exists(kOracleNodeModules + "/@lancedb/lancedb/package.json"))
      << "LanceDB test peer missing under " << kOracleNodeModules << " (run scripts/install-deps)";
  std::vector<StorylineDocument> docs;
  StorylineImportChunk chunk = storyline_fixture_chunk(docs);
  TempDir dir;
  write_storyline_chunk_tables(dir.path(), chunk);
  // An ASSERT inside the table writer returns only from that helper, so the test has to stop
  // itself here.
  if (HasFatalFailure()) return;

  // Doubled braces are literal JSON braces for fmt, while each bare pair takes the next
  // oracle_fields result: runs, steps, tool_calls. The J delimiter is needed because the text
  // contains a parenthesis followed by a quote, which would end a plain raw string. Expected
  // json_extract values are JSON text, so the number is 7 but the string keeps its own quotes, as
  // in "ok".
  const std::string spec = fmt::format(R"J({{"tables":[
    {{"name":"runs","count":3,"version":1,"key":"storage_ordinal","fields":{},
     "filters":[{{"where":"trajectory_id_explicit = true","ids":[0,2]}},{{"where":"document_id = 'plain-session'","ids":[1]}}],
     "json_extract":[{{"where":"document_id = 'traj-42'","expr":"json_extract(agent_extra, '$.seed')","value":"7"}},
                     {{"where":"document_id = 'traj-42'","expr":"json_extract(unknown_fields, '$.sources.atif.source_document_id')","value":"\"abc\""}}]}},
    {{"name":"steps","count":10,"version":1,"key":"step_id","fields":{},
     "filters":[{{"where":"document_id = 'traj-42' AND had_tool_calls = true","ids":[2,3]}},
                {{"where":"document_id = 'traj-42' AND message_kind = 'parts'","ids":[2]}}],
     "json_extract":[{{"where":"document_id = 'traj-42' AND step_id = 2","expr":"json_extract(metrics, '$.prompt_tokens')","value":"100"}}]}},
    {{"name":"tool_calls","count":4,"version":1,"key":"call_index","fields":{},
     "filters":[{{"where":"document_id = 'traj-01'","ids":[0,1]}}],
     "json_extract":[{{"where":"tool_call_id = 'call-1' AND document_id = 'traj-42'","expr":"json_extract(response, '$.status')","value":"\"ok\""}}]}}
  ]}})J",
                                       oracle_fields(*runs_table_schema()), oracle_fields(*steps_table_schema()),
                                       oracle_fields(*tool_calls_table_schema()));
  const std::string spec_path = (dir.path() / "spec.json").string();
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // spec before Node opens it.
  std::ofstream(spec_path) << spec;
  auto [status, out] = run_storyline_oracle("check '" + kOracleNodeModules + "' '" + dir.path().string() + "' '" +
                                            spec_path + "'");
  EXPECT_EQ(status, 0) << out;
}

}  // namespace
}  // namespace corvane::tessaly
