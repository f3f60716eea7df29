// LanceDB (npm @lancedb/lancedb, the CI oracle) opens every table of a
// committed generation written by the publish, with the same rows.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "corvane-lance/tests/test_tables.h"
#include "corvane-tessaly/src/store/storyline/current_commit.h"
#include "corvane-tessaly/src/store/storyline/table_schemas.h"
#include "corvane-tessaly/tests/store/storyline_store_support.h"
#include "corvane-tessaly/tests/support/temp_files.h"

namespace corvane::tessaly {
namespace {

using namespace storyline_testing;

// Writes a generation with two publishes, then has LanceDB open its tables under node and compare
// them with a JSON spec built here. The spec takes versions from the committed pointer and fields
// from the table schemas, while counts and filter results are worked out by hand from the
// documents. Changing a document therefore means changing the spec too.
TEST(StorylinePublishLanceDbOracle, OpensEveryTableOfACommittedGeneration) {
  const std::string modules = std::string(CORVANE_SOURCE_DIR) + "/tests/node/node_modules";
  const std::string script = std::string(CORVANE_SOURCE_DIR) + "/corvane-lance/tests/oracle/lancedb_oracle.mjs";
  ASSERT_TRUE(std::filesystem::exists(modules + "/@lancedb/lancedb/package.json"))
      << "LanceDB test peer missing under " << modules << " (run scripts/install-deps)";
  TempDir dir;
  auto store = open_storyline_store(dir.path().string());
  ASSERT_TRUE(store);
  ASSERT_TRUE(publish(*store, {make_document("a", 4), make_document("b", 7), make_document("c", 0)},
                      StorylinePublishMode::CreateIfAbsent, true));
  // This replaces the 7-step b with a 2-step one, and the new agent name lets a filter tell the
  // two apart.
  StorylineDocument b2 = make_document("b", 2);
  b2.agent.name = "Reviewer";
  auto appended = publish(*store, {b2, make_document("d", 3)}, StorylinePublishMode::Append);
  ASSERT_TRUE(appended) << appended.error().to_string();
  const auto pointer = *read_storyline_current(*store)->control.committed;

  // Steps go from 4 + 7 + 0 = 11 in version 1 to 4 + 2 + 0 + 3 = 9. In runs, b keeps ordinal 1 and
  // d gets 4, as 3 was used up when b was read again. The J delimiter is needed because the IN
  // filter contains a parenthesis followed by a quote, which would end a plain raw string.
  const std::string spec = fmt::format(R"J({{"tables":[
    {{"name":"runs","count":4,"version":{},"key":"storage_ordinal","fields":{},
     "filters":[{{"where":"document_id = 'b'","ids":[1]}},{{"where":"agent_name = 'Reviewer'","ids":[1]}},
                {{"where":"document_id IN ('a', 'c', 'd')","ids":[0,2,4]}}],
     "versions":[{{"version":1,"count":3}}]}},
    {{"name":"steps","count":9,"version":{},"key":"step_id","fields":{},
     "filters":[{{"where":"document_id = 'd'","ids":[0,1,2]}},{{"where":"document_id = 'b'","ids":[0,1]}}],
     "versions":[{{"version":1,"count":11}}]}},
    {{"name":"tool_calls","count":3,"version":{},"key":"call_index","fields":{},
     "filters":[{{"where":"document_id = 'b'","ids":[0]}}]}}
  ]}})J",
                                       pointer.runs_version, oracle_fields(*runs_table_schema()),
                                       pointer.steps_version, oracle_fields(*steps_table_schema()),
                                       pointer.tool_calls_version, oracle_fields(*tool_calls_table_schema()));
  const std::string spec_path = (dir.path() / "spec.json").string();
  std::ofstream(spec_path) << spec;
  // The directory is named after table_generation, which differs from the committed generation's
  // own name.
  const std::string generation_dir = (dir.path() / "generations" / pointer.table_generation).string();
  auto [status, out] = lance::testing::run_command(fmt::format("node '{}' check '{}' '{}' '{}' 2>&1", script, modules,
                                                               generation_dir, spec_path));
  EXPECT_EQ(status, 0) << out;
}

}  // namespace
}  // namespace corvane::tessaly
