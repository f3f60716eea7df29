// `tessaly query` and `tessaly stats` over Datasets on azurite (loopback):
// a Storyline store and a canonical event store written to the emulator,
// the program reading them with the settings a user's shell would give it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include "corvane-objstore/src/azure/azure_store.h"
#include "corvane-objstore/src/http/http_client.h"
#include "corvane-objstore/src/object_store.h"
#include "corvane-objstore/src/rest_common.h"
#include "corvane-objstore/tests/peer_process.h"
#include "corvane-tessaly-cli/tests/settings_test_support.h"
#include "corvane-tessaly/src/store/object_store_settings.h"
#include "corvane-tessaly/tests/search/search_fixtures.h"

namespace corvane::tessaly_cli {
namespace query_object_store_tests {

// The emulator's published development account; only tests use it.
constexpr const char* kQueryAzuriteAccount = "devstoreaccount1";
constexpr const char* kQueryAzuriteKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

// Fixture for Datasets kept in the emulator. The test process writes the data and the program
// reads it back, so both sides must be given the same account, key and endpoint; vars_ holds them
// for the program. Each test works below its own root_.
class QueryAzurite : public ::testing::Test {
 protected:
  void SetUp() override {
    // The emulator is a shared peer process, and its port is known only once it runs. If it could
    // not be started, the fatal assertion ends the setup and the test body is skipped.
    auto& peer = objstore::testing::azurite_peer();
    ASSERT_TRUE(peer.ok()) << peer.error;
    // The emulator takes the account name as the first path segment, where the public service has
    // it in the host name. The address is plain HTTP, hence the explicit permission in the
    // settings below.
    const std::string endpoint = fmt::format("http://127.0.0.1:{}/{}", peer.port, kQueryAzuriteAccount);
    vars_ = {{"AZURE_STORAGE_ACCOUNT_NAME", kQueryAzuriteAccount},
             {"AZURE_STORAGE_ACCOUNT_KEY", kQueryAzuriteKey},
             {"AZURE_STORAGE_ENDPOINT", endpoint},
             {"AZURE_ALLOW_HTTP", "true"}};
    // This process writes the fixtures with the same settings: the table
    // store reads the environment, the storage layer its own record (read
    // from the environment once, maybe before this test).
    for (const auto& [name, value] : vars_) ::setenv(name.c_str(), value.c_str(), 1);
    // Setting the environment alone is not enough for the fixture writes, because the storage
    // layer may already hold options read earlier. Both must change before the first store is
    // opened.
    tessaly::update_storage_object_store_options([&](objstore::ObjectStoreOptions& options) {
      options.azure.account = kQueryAzuriteAccount;
      options.azure.account_key = kQueryAzuriteKey;
      options.azure.endpoint = endpoint;
      options.azure.allow_http = true;
    });
    // The container has to exist before anything can be written under it. The name here must match
    // the one in root_.
    objstore::azure::AzureConfig config;
    config.account = kQueryAzuriteAccount;
    config.container = "querying";
    config.endpoint = *objstore::parse_endpoint(endpoint, true, "AZURE_ALLOW_HTTP");
    config.account_key = kQueryAzuriteKey;
    auto created = objstore::azure::azure_create_container(config, *objstore::shared_store_http_client());
    // Each test runs this setup, so from the second one on the container is already there, and
    // that answer counts as success. The error text is evaluated only when the assertion fails, so
    // a successful result is never asked for an error.
    ASSERT_TRUE(created || created.error().detail() == Detail::already_exists) << created.error().to_string();
    // The process id keeps parallel or repeated runs apart and the counter keeps the tests of one
    // process apart: process 4711 would use "query-4711-0", then "query-4711-1". Objects left by
    // another test therefore can't enter the counts.
    static int counter = 0;
    root_ = fmt::format("az://querying/query-{}-{}", ::getpid(), counter++);
  }
  // Builds the program's environment as an explicit list, with the scratch home and the Azure
  // variables from vars_. The options set in this process by SetUp do not carry over to another
  // process, so the program has to find the account through these variables.
  test_support::ProgramRun run(std::vector<std::string> args) {
    std::vector<std::string> env = {"HOME=" + home_.str(), "XDG_CONFIG_HOME=" + home_.str(), "PATH=/usr/bin:/bin"};
    for (const auto& [name, value] : vars_) env.push_back(name + "=" + value);
    return settings_test::run_tessaly_env(args, env, home_.str());
  }
  std::vector<std::pair<std::string, std::string>> vars_;
  std::string root_;
  settings_test::ScratchDir home_;
};

TEST_F(QueryAzurite, StorylineAndEventsOnTheEmulator) {
  tessaly::search_testing::publish_storyline(root_ + "/logs",
                                             {tessaly::storyline_testing::make_document("doc-a", 4),
                                              tessaly::storyline_testing::make_document("doc-big", 3, 70'000)});
  tessaly::search_testing::write_event_store(root_ + "/ingest/events.lance",
                                             tessaly::search_testing::session_events("s-1", 4));
  // Two documents give two runs, and their 4 and 3 steps give 7. Two scalar subqueries in one
  // statement return both counts as a single row.
  auto counts = run({"query", root_ + "/logs",
                     "SELECT (SELECT COUNT(*) FROM dataset.runs) AS runs, (SELECT COUNT(*) FROM dataset.steps) AS steps"});
  ASSERT_EQ(counts.exit_status, 0) << counts.err;
  EXPECT_EQ(counts.out, "{\"runs\":2,\"steps\":7}\n");

  // The length shows that the large tool result comes back whole from object storage; a value cut
  // short or replaced by a preview would give a smaller number.
  auto whole = run({"query", root_ + "/logs",
                    "SELECT length(result) AS n FROM dataset.tool_calls WHERE document_id = 'doc-big'"});
  ASSERT_EQ(whole.exit_status, 0) << whole.err;
  EXPECT_EQ(whole.out, "{\"n\":70002}\n");

  // Each mount gives one prefix its own schema name, so a single statement can read both Datasets.
  // The four events of the session turn into 2 steps, which is why e and s differ, and t counts
  // the two Storyline documents.
  auto mounted = run({"query", "--mount", "logs=" + root_ + "/logs", "--mount", "ingest=" + root_ + "/ingest",
                      "SELECT (SELECT COUNT(*) FROM ingest.events) AS e, (SELECT COUNT(*) FROM ingest.steps) AS s, "
                      "(SELECT COUNT(*) FROM logs.trajectories) AS t"});
  ASSERT_EQ(mounted.exit_status, 0) << mounted.err;
  EXPECT_EQ(mounted.out, "{\"e\":4,\"s\":2,\"t\":2}\n");

  // The comma at the end of the searched text closes the number, so a count such as 70 would not
  // pass for 7.
  auto overview = run({"stats", "overview", root_ + "/logs"});
  ASSERT_EQ(overview.exit_status, 0) << overview.err;
  EXPECT_NE(overview.out.find("\"trajectories\":2,\"steps\":7,"), std::string::npos) << overview.out;

  // Here the whole root is opened instead of one of its parts, so both stores are found: 2
  // documents and 1 event session make 3 trajectories.
  auto status = run({"stats", root_, "--format", "json"});
  ASSERT_EQ(status.exit_status, 0) << status.err;
  EXPECT_NE(status.out.find("\"trajectories\": 3"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("\"events\": 4"), std::string::npos) << status.out;
}

// One Dataset prefix holding a Storyline store, an event store and an ATIF
// object: the object is copied locally when first read, the store's
// documents fill `storyline`, and joins must match `_file_`.
TEST_F(QueryAzurite, MixedSourcesOnTheEmulator) {
  const std::string mixed = root_ + "/mixed";
  tessaly::search_testing::publish_storyline(mixed + "/store", {tessaly::storyline_testing::make_document("doc-a", 4)});
  tessaly::search_testing::write_event_store(mixed + "/ingest/events.lance",
                                             tessaly::search_testing::session_events("s-1", 4));
  // The object store is opened at the Dataset prefix, so the key given to put is relative to it.
  // The object lands directly below "mixed", and its _file_ value is the bare file name, as the
  // first case expects.
  auto store = objstore::open_object_store(mixed, tessaly::storage_object_store_options());
  ASSERT_TRUE(store) << store.error().to_string();
  ASSERT_TRUE((*store)->put("fix-flaky-test.atif.json",
                            tessaly::read_text_file(std::string(CORVANE_SOURCE_DIR) + "/samples/fix-flaky-test.atif.json")));
  struct Case {
    std::string sql;
    std::string expected;
  };
  // The answers match those for local files: the ATIF object gives two runs with the same ids as
  // on disk, and the two stores give one run each.
  const std::vector<Case> cases = {
      {"SELECT _file_, COUNT(*) AS n FROM dataset.runs GROUP BY _file_ ORDER BY _file_",
       "{\"_file_\":\"fix-flaky-test.atif.json\",\"n\":2}\n{\"_file_\":\"ingest/events.lance\",\"n\":1}\n"
       "{\"_file_\":\"store\",\"n\":1}\n"},
      {"SELECT id FROM dataset.atif ORDER BY id", "{\"id\":\"fix-flaky-test\"}\n{\"id\":\"fix-flaky-test.atif.json#2\"}\n"},
      {"SELECT id FROM dataset.storyline", "{\"id\":\"doc-a\"}\n"},
      {"SELECT COUNT(*) AS n FROM dataset.events", "{\"n\":4}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto out = run({"query", mixed, c.sql, "--format", "jsonl"});
    ASSERT_EQ(out.exit_status, 0) << out.err;
    EXPECT_EQ(out.out, c.expected);
  }
  // USING (document_id) is an equality on that column alone, so it falls under the same rule as an
  // ON clause without _file_.
  auto refused = run({"query", mixed, "SELECT COUNT(*) FROM dataset.runs r JOIN dataset.steps s USING (document_id)"});
  EXPECT_EQ(refused.exit_status, 2) << refused.err;
  EXPECT_EQ(refused.err, "error[invalid_request]: multi-file trajectory joins must include left._file_ = right._file_\n");
}

}  // namespace query_object_store_tests
}  // namespace corvane::tessaly_cli
