// Geometry functions through the built `tessaly query`: results as JSONL and a
// bad geometry answered as a bad request that names the function and value.
#include <gtest/gtest.h>

#include "corvane-tessaly-cli/tests/settings_test_support.h"
#include "corvane-tessaly/tests/search/search_fixtures.h"

namespace corvane::tessaly_cli {
namespace query_geometry_tests {

namespace fs = std::filesystem;
using settings_test::ScratchDir;

// Runs geometry SQL functions through the built program, with WKT text as their input. The fixture
// publishes a small Storyline store because the query command needs a Dataset to open, and one
// query also counts its runs. One test fixes the values that come back, the other the error for
// text that doesn't parse.
class QueryGeometry : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = (fs::path(scratch_.str()) / "logs").string();
    tessaly::search_testing::publish_storyline(logs_, {tessaly::storyline_testing::make_document("doc-a", 2)});
  }
  test_support::ProgramRun run(std::vector<std::string> args) {
    return settings_test::run_tessaly_at_home(args, home_.str());
  }
  ScratchDir scratch_;
  ScratchDir home_;
  std::string logs_;
};

TEST_F(QueryGeometry, FunctionsAnswerThroughTheProgram) {
  // Each value can be worked out by hand: a 4 by 4 square has area 16, the point (1, 1) lies on
  // the line from (0, 0) to (2, 2), and sides 3 and 4 give distance 5. NULL input gives NULL and
  // no error. Doubles keep their ".0" in JSONL.
  auto out = run({"query", logs_, "--format", "jsonl", "--sql",
                  "SELECT st_area('POLYGON((0 0,4 0,4 4,0 4,0 0))') AS area, "
                  "st_intersects('POINT(1 1)', 'LINESTRING(0 0,2 2)') AS meets, "
                  "st_distance('POINT(0 0)', 'POINT(3 4)') AS distance, "
                  "st_length(NULL) IS NULL AS null_in_null_out, "
                  "(SELECT count(*) FROM dataset.runs) AS runs"});
  ASSERT_EQ(out.exit_status, 0) << out.err;
  EXPECT_EQ(out.out, "{\"area\":16.0,\"meets\":true,\"distance\":5.0,\"null_in_null_out\":true,\"runs\":1}\n");
}

TEST_F(QueryGeometry, BadGeometryIsABadRequestNamingFunctionAndValue) {
  // The polygon text breaks off inside its ring, so it can't be parsed. The plain run fixes only
  // the status and the error prefix; the function name and value are looked for in the
  // --debug-errors run, where the flag comes before the subcommand.
  auto plain = run({"query", logs_, "--sql", "SELECT st_area('POLYGON((0 0,4 0') AS a"});
  EXPECT_EQ(plain.exit_status, 2) << plain.err;
  EXPECT_TRUE(plain.err.starts_with("error[invalid_request]: ")) << plain.err;
  auto chain = run({"--debug-errors", "query", logs_, "--sql", "SELECT st_area('POLYGON((0 0,4 0') AS a"});
  EXPECT_EQ(chain.exit_status, 2) << chain.err;
  EXPECT_NE(chain.err.find("st_area: invalid WKT geometry 'POLYGON((0 0,4 0'"), std::string::npos) << chain.err;
}

}  // namespace query_geometry_tests
}  // namespace corvane::tessaly_cli
