// The event segments of a canonical event store and the Storyline tables
// projected from them open in LanceDB (npm @lancedb/lancedb, pinned in
// tests/node) with the rows and versions our manifests pin.
#include <gtest/gtest.h>

#include <fstream>

#include "corvane-lance/tests/test_tables.h"
#include "corvane-tessaly/src/projection/incremental.h"
#include "corvane-tessaly/src/store/storyline/table_schemas.h"
#include "corvane-tessaly/tests/projection/projection_test_support.h"

namespace corvane::tessaly {
namespace projection_oracle_tests {

using namespace projection_testing;

const std::string kProjectionOracleModules = std::string(CORVANE_SOURCE_DIR) + "/tests/node/node_modules";
const std::string kProjectionOracleScript =
    std::string(CORVANE_SOURCE_DIR) + "/corvane-lance/tests/oracle/lancedb_oracle.mjs";

// The spec lands beside the database directory, not inside it: for a database at <root>/segments
// it is <root>/segments-spec.json. Standard error is folded into the returned text, so a failed
// check can print what the script said.
std::pair<int, std::string> run_projection_oracle(const std::filesystem::path& db, const std::string& spec) {
  const std::filesystem::path spec_path = db.parent_path() / (db.filename().string() + "-spec.json");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before node reads it. A named stream would still be open when the command runs.
  std::ofstream(spec_path) << spec;
  return lance::testing::run_command(fmt::format("node '{}' check '{}' '{}' '{}' 2>&1", kProjectionOracleScript,
                                                 kProjectionOracleModules, db.string(), spec_path.string()));
}

constexpr std::string_view kEventFields =
    R"(["seq:Int64:false","event_id:Utf8:true","timestamp:Timestamp<MILLISECOND, UTC>:false","kind:Utf8:false",)"
    R"("source:Utf8:false","agent_id:Utf8:true","session_id:Utf8:true","call_id:Utf8:true","trace_id:Utf8:true",)"
    R"("parent_call_id:Utf8:true","model:Utf8:true","payload_json:Utf8:false"])";

TEST(ProjectionLanceDbOracle, OpensSegmentsAndProjectedTables) {
  ASSERT_TRUE(std::filesystem::exists(kProjectionOracleModules + "/@lancedb/lancedb/package.json"))
      << "LanceDB test peer missing under " << kProjectionOracleModules << " (run scripts/install-deps)";
  ProjectionFixture f;
  // The first argument is the event's seq. Seq 2 occurs twice, here in s2 and later in s1, so the
  // two segments hold different sessions under the same number.
  f.append({conversation_event(0, "s1"), conversation_event(1, "s1"), conversation_event(2, "s2", IdentityField::session, true)});
  f.writer.new_segment();
  // The destination is created from the first three events only. The two appended next must arrive
  // through the incremental path, so the tables checked below include its commit.
  ASSERT_TRUE(create_automatic_projection(f.target()));
  f.append({conversation_event(2, "s1"), conversation_event(3, "s1")});
  auto projected = project_storyline_incrementally(*f.events, f.root, f.output);
  ASSERT_TRUE(projected) << projected.error().to_string();

  auto manifest = f.events->read_manifest(f.root);
  ASSERT_TRUE(manifest && *manifest);
  // Exactly two segments, of 3 and 2 rows, are needed because the loop tells them apart by row
  // count when choosing the expected ids.
  ASSERT_EQ((*manifest)->segments.size(), 2u);
  std::string tables;
  for (const EventSegment& segment : (*manifest)->segments) {
    // Doubled braces are literal JSON braces to fmt. For s1 the 3-row segment must return seq 0
    // and 1, and the 2-row segment seq 2 and 3.
    tables += fmt::format(R"({}{{"name":"{}","count":{},"version":{},"key":"seq","fields":{},"filters":[{{"where":"session_id = 's1'","ids":{}}}]}})",
                          tables.empty() ? "" : ",", segment.id, segment.rows, segment.version, kEventFields,
                          segment.rows == 3 ? "[0,1]" : "[2,3]");
  }
  auto [segments_status, segments_out] =
      run_projection_oracle(std::filesystem::path(f.root) / "segments", fmt::format(R"({{"tables":[{}]}})", tables));
  EXPECT_EQ(segments_status, 0) << segments_out;

  auto opened = storyline_open_committed_tables(f.output);
  ASSERT_TRUE(opened && opened->second);
  const StorylineTablePaths& paths = *opened->second;
  // s1 has four events and s2 one, giving 2 runs and 5 steps. The s1 events with seq 0 to 3 become
  // step ids 1 to 4, and s1 keeps storage ordinal 0 after the incremental update.
  const std::string spec = fmt::format(
      R"({{"tables":[)"
      R"({{"name":"runs","count":2,"version":{},"key":"storage_ordinal","fields":{},"filters":[{{"where":"document_id = 's1'","ids":[0]}}]}},)"
      R"({{"name":"steps","count":5,"version":{},"key":"step_id","fields":{},"filters":[{{"where":"document_id = 's1'","ids":[1,2,3,4]}}]}},)"
      R"({{"name":"tool_calls","count":0,"version":{},"key":"call_index","fields":{}}}]}})",
      paths.runs_version, storyline_testing::oracle_fields(*runs_table_schema()), paths.steps_version,
      storyline_testing::oracle_fields(*steps_table_schema()), paths.tool_calls_version,
      storyline_testing::oracle_fields(*tool_calls_table_schema()));
  // The parent of the runs table is the database directory; the script finds each table in it by
  // name.
  auto [tables_status, tables_out] =
      run_projection_oracle(std::filesystem::path(paths.runs_uri).parent_path(), spec);
  EXPECT_EQ(tables_status, 0) << tables_out;
}

}  // namespace projection_oracle_tests
}  // namespace corvane::tessaly
