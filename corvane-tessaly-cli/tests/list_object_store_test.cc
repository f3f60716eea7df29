// `tessaly list --sources` over object-store prefixes on the loopback test
// peers (the S3 test server, azurite), the program taking its store settings from the
// environment like a user's shell would give them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-objstore/src/azure/azure_store.h"
#include "corvane-objstore/src/object_store.h"
#include "corvane-objstore/src/remote_open.h"
#include "corvane-objstore/src/rest_common.h"
#include "corvane-objstore/tests/peer_process.h"
#include "corvane-tessaly-cli/tests/list_test_fixtures.h"
#include "corvane-tessaly-cli/tests/settings_test_support.h"

namespace corvane::tessaly_cli {
namespace {

using list_test::kCurrent;
using list_test::kEventManifest;

using objstore::testing::PeerProcess;

// The emulator's published development account; only tests use it.
constexpr const char* kAzuriteAccount = "devstoreaccount1";
constexpr const char* kAzuriteKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

std::string unique_prefix(std::string_view tag) {
  static int counter = 0;
  return fmt::format("list-{}-{}-{}", tag, ::getpid(), counter++);
}

std::vector<std::string> env_pairs(const std::vector<std::pair<std::string, std::string>>& vars) {
  std::vector<std::string> env;
  for (const auto& [name, value] : vars) env.push_back(name + "=" + value);
  return env;
}

// Writes the fixture tree under `store`: trajectory objects, a Storyline
// store, an event store with its projection, and objects that are not Sources.
void write_fixture(objstore::ObjectStore& store) {
  const std::vector<std::pair<std::string, std::string>> objects = {
      {"a.json", "{}"},
      {"b/c.jsonl", "{}"},
      {"notes.txt", "x"},
      {"store/CURRENT", kCurrent},
      {"runs/events.lance/_manifest.json", kEventManifest},
      {"runs/storyline/CURRENT", kCurrent},
      {"old.lance/data.json", "{}"},
  };
  for (const auto& [path, bytes] : objects) {
    auto put = store.put(path, bytes);
    ASSERT_TRUE(put) << put.error().to_string();
  }
}

std::vector<std::string> listed_paths(const test_support::ProgramRun& run) {
  std::vector<std::string> paths;
  auto value = json::parse(run.out);
  if (!value) {
    ADD_FAILURE() << run.out << run.err;
    return paths;
  }
  const json::Value* sources = value->find("sources");
  if (sources == nullptr) return paths;
  for (const auto& source : sources->as_array()) paths.push_back(source.find("source_path")->as_string());
  return paths;
}

const std::vector<std::string> kFixtureSources = {"a.json", "b/c.jsonl", "runs/events.lance", "runs/storyline", "store"};

// The environment the program gets and the options the test's own store
// uses to reach an S3 peer on loopback.
struct S3PeerSettings {
  std::vector<std::pair<std::string, std::string>> vars;
  objstore::ObjectStoreOptions options;
};
S3PeerSettings s3_peer_settings(int port, const std::string& key, const std::string& secret) {
  S3PeerSettings settings;
  settings.vars = {{"AWS_ENDPOINT_URL_S3", fmt::format("http://127.0.0.1:{}", port)},
                   {"AWS_ALLOW_HTTP", "true"},
                   {"AWS_ACCESS_KEY_ID", key},
                   {"AWS_SECRET_ACCESS_KEY", secret},
                   {"AWS_REGION", "us-east-1"}};
  settings.options.s3.endpoint = settings.vars[0].second;
  settings.options.s3.allow_http = true;
  settings.options.s3.credentials = objstore::s3::AwsCredentials{key, secret, ""};
  return settings;
}

class ListObjectStore : public ::testing::Test {
 protected:
  test_support::ProgramRun run_list(const std::string& uri, std::vector<std::string> env) {
    return settings_test::run_tessaly_at_home({"list", uri, "--sources", "--format", "json"}, home_.str(), env);
  }
  settings_test::ScratchDir home_;
};

TEST_F(ListObjectStore, S3Prefix) {
  PeerProcess& peer = objstore::testing::fault_s3_peer();
  ASSERT_TRUE(peer.ok()) << peer.error;
  const auto [vars, options] = s3_peer_settings(peer.port, "AKIDFAULT", "fault-secret");
  const std::string uri = "s3://faultbucket/" + unique_prefix("s3");
  auto store = objstore::open_object_store(uri, options);
  ASSERT_TRUE(store) << store.error().to_string();
  write_fixture(**store);
  auto run = run_list(uri, env_pairs(vars));
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(listed_paths(run), kFixtureSources);
  EXPECT_NE(run.out.find("\"snapshot_ref\": \"manifest-revision:3\""), std::string::npos) << run.out;

  auto limited = settings_test::run_tessaly_env(
      {"list", uri, "--sources", "--format", "json", "--max-files", "4"},
      [&] {
        auto env = env_pairs(vars);
        env.insert(env.end(), {"HOME=" + home_.str(), "XDG_CONFIG_HOME=" + home_.str()});
        return env;
      }(),
      home_.str());
  EXPECT_NE(limited.exit_status, 0);
  EXPECT_NE(limited.err.find("Dataset manifest exceeds max_files limit of 4"), std::string::npos) << limited.err;
}

// s3rver answers like a plain S3 service (no fault injection, its own
// listing and ETag forms).
TEST_F(ListObjectStore, S3rverPrefix) {
  PeerProcess& peer = objstore::testing::s3rver_peer();
  ASSERT_TRUE(peer.ok()) << peer.error;
  const auto [vars, options] = s3_peer_settings(peer.port, "S3RVER", "S3RVER");
  const std::string uri = "s3://conformance/" + unique_prefix("s3rver");
  auto store = objstore::open_object_store(uri, options);
  ASSERT_TRUE(store) << store.error().to_string();
  write_fixture(**store);
  // s3rver leaves a common prefix out of a delimited listing when all its
  // objects lie two or more levels below it (its file-system walk skips
  // those directories); S3 lists it. An object directly under runs/ keeps
  // the prefix visible so the listing matches what S3 returns.
  ASSERT_TRUE((*store)->put("runs/notes.txt", "x"));
  auto run = run_list(uri, env_pairs(vars));
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(listed_paths(run), kFixtureSources) << run.out << run.err;
}

// A Storyline store beside an event store, at the Dataset root, under a
// branch prefix and under a plain prefix: the object store lists each store
// once, as the same tree on local disk does, and both fit an exact
// --max-files.
TEST_F(ListObjectStore, StoreBesideAnEventStoreIsListedOnceAsOnLocalDisk) {
  PeerProcess& peer = objstore::testing::s3rver_peer();
  ASSERT_TRUE(peer.ok()) << peer.error;
  const auto [vars, options] = s3_peer_settings(peer.port, "S3RVER", "S3RVER");
  const char* branch = "schema_version = 1\nkind = \"branch\"\n";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> objects;
    std::vector<std::string> sources;
  };
  // runs/notes.txt keeps s3rver listing the runs prefix (see S3rverPrefix).
  const std::vector<Case> cases = {
      {"root", {{"events.lance/_manifest.json", kEventManifest}, {"storyline/CURRENT", kCurrent}},
       {"events.lance", "storyline"}},
      {"branch prefix",
       {{"x/annalis.manifest", branch}, {"x/events.lance/_manifest.json", kEventManifest}, {"x/storyline/CURRENT", kCurrent}},
       {"x/events.lance", "x/storyline"}},
      {"plain prefix",
       {{"runs/notes.txt", "x"}, {"runs/events.lance/_manifest.json", kEventManifest}, {"runs/storyline/CURRENT", kCurrent}},
       {"runs/events.lance", "runs/storyline"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings_test::ScratchDir local;
    const std::string uri = "s3://conformance/" + unique_prefix("beside");
    auto store = objstore::open_object_store(uri, options);
    ASSERT_TRUE(store) << store.error().to_string();
    for (const auto& [path, bytes] : c.objects) {
      ASSERT_TRUE((*store)->put(path, bytes)) << path;
      settings_test::write_text(local.path() / path, bytes);
    }
    for (const std::string& location : {local.str(), uri}) {
      SCOPED_TRACE(location);
      auto run = settings_test::run_tessaly_at_home(
          {"list", location, "--sources", "--format", "json", "--max-files", "2"}, home_.str(), env_pairs(vars));
      ASSERT_EQ(run.exit_status, 0) << run.err;
      EXPECT_EQ(listed_paths(run), c.sources) << run.out;
    }
  }
}

TEST_F(ListObjectStore, AzurePrefix) {
  PeerProcess& peer = objstore::testing::azurite_peer();
  ASSERT_TRUE(peer.ok()) << peer.error;
  const std::string endpoint = fmt::format("http://127.0.0.1:{}/{}", peer.port, kAzuriteAccount);
  const std::vector<std::pair<std::string, std::string>> vars = {{"AZURE_STORAGE_ACCOUNT_NAME", kAzuriteAccount},
                                                                 {"AZURE_STORAGE_ACCOUNT_KEY", kAzuriteKey},
                                                                 {"AZURE_STORAGE_ENDPOINT", endpoint},
                                                                 {"AZURE_ALLOW_HTTP", "true"}};
  objstore::ObjectStoreOptions options;
  options.azure.account = kAzuriteAccount;
  options.azure.account_key = kAzuriteKey;
  options.azure.endpoint = endpoint;
  options.azure.allow_http = true;
  objstore::azure::AzureConfig config;
  config.account = kAzuriteAccount;
  config.container = "listing";
  config.endpoint = *objstore::parse_endpoint(endpoint, true, "AZURE_ALLOW_HTTP");
  config.account_key = kAzuriteKey;
  auto created = objstore::azure::azure_create_container(config, *objstore::shared_store_http_client());
  ASSERT_TRUE(created || created.error().detail() == Detail::already_exists) << created.error().to_string();
  const std::string uri = "az://listing/" + unique_prefix("az");
  auto store = objstore::open_object_store(uri, options);
  ASSERT_TRUE(store) << store.error().to_string();
  write_fixture(**store);
  auto run = run_list(uri, env_pairs(vars));
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(listed_paths(run), kFixtureSources);
}

TEST_F(ListObjectStore, RefusedListingNamesTheDatasetAndTheEndpointSetting) {
  // A server that refuses every request, so the failure comes at once.
  settings_test::LoopbackHttpServer server([](const settings_test::SeenRequest&) {
    return std::pair<int, std::string>(403, "<Error><Code>AccessDenied</Code><Message>denied</Message></Error>");
  });
  auto run = run_list("s3://conformance/nothing",
                      {fmt::format("AWS_ENDPOINT_URL_S3=http://127.0.0.1:{}", server.port()), "AWS_ALLOW_HTTP=true",
                       "AWS_ACCESS_KEY_ID=x", "AWS_SECRET_ACCESS_KEY=y"});
  EXPECT_NE(run.exit_status, 0);
  EXPECT_NE(run.err.find("discover Dataset Sources at s3://conformance/nothing: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("configure the service endpoint separately with AWS_ENDPOINT_URL_S3"), std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace corvane::tessaly_cli
