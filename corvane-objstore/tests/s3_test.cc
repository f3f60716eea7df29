#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "corvane-objstore/src/adapter_ops.h"
#include "corvane-objstore/src/remote_open.h"
#include "corvane-objstore/src/retry.h"
#include "corvane-objstore/src/s3/s3_store.h"
#include "corvane-objstore/src/s3/sigv4.h"
#include "corvane-objstore/tests/conformance.h"
#include "corvane-objstore/tests/peer_process.h"

namespace corvane::objstore::testing {
namespace {

using s3::AwsCredentials;
using s3::SigV4Request;

// The published examples of the S3 Signature V4 documentation.
const AwsCredentials kDocCredentials{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
constexpr const char* kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(SigV4, PublishedS3Examples) {
  struct Case {
    const char* name;
    SigV4Request request;
    const char* signature;
  };
  std::vector<Case> cases{
      {"get object with range",
       {"GET", "/test.txt", {}, {{"Host", "examplebucket.s3.amazonaws.com"}, {"Range", "bytes=0-9"},
                                 {"x-amz-content-sha256", kEmptySha}, {"x-amz-date", "20130524T000000Z"}},
        kEmptySha},
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"get bucket lifecycle",
       {"GET", "/", {{"lifecycle", ""}}, {{"Host", "examplebucket.s3.amazonaws.com"},
                                          {"x-amz-content-sha256", kEmptySha}, {"x-amz-date", "20130524T000000Z"}},
        kEmptySha},
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"list objects",
       {"GET", "/", {{"max-keys", "2"}, {"prefix", "J"}}, {{"Host", "examplebucket.s3.amazonaws.com"},
                                                          {"x-amz-content-sha256", kEmptySha},
                                                          {"x-amz-date", "20130524T000000Z"}},
        kEmptySha},
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
      {"put object",
       {"PUT", "/test%24file.text", {}, {{"Host", "examplebucket.s3.amazonaws.com"},
                                         {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
                                         {"x-amz-date", "20130524T000000Z"},
                                         {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
                                         {"x-amz-content-sha256",
                                          "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"}},
        "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"},
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
  };
  for (const auto& c : cases) {
    const std::string auth = s3::sigv4_authorization(c.request, kDocCredentials, "20130524T000000Z", "us-east-1", "s3");
    EXPECT_NE(auth.find(std::string("Signature=") + c.signature), std::string::npos) << c.name << ": " << auth;
    EXPECT_NE(auth.find("Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request"), std::string::npos);
  }
}

// Options as a table of environment variables would give them.
S3Options s3_options_from(std::map<std::string, std::string, std::less<>> vars) {
  return object_store_options_from_env([&](std::string_view name) -> std::optional<std::string> {
           auto it = vars.find(name);
           return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
         }).s3;
}

TEST(S3Config, EnvironmentSettingsAndRedaction) {
  auto refused = s3::s3_config("bucket", "", s3_options_from({{"AWS_ENDPOINT_URL_S3", "http://127.0.0.1:9000"}}));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("AWS_ALLOW_HTTP"), std::string::npos);
  auto config = s3::s3_config("bucket", "p/",
                              s3_options_from({{"AWS_ENDPOINT_URL_S3", "http://127.0.0.1:9000"},
                                               {"AWS_ALLOW_HTTP", "true"},
                                               {"AWS_REGION", "eu-central-1"},
                                               {"AWS_ACCESS_KEY_ID", "AKIDTEST"},
                                               {"AWS_SECRET_ACCESS_KEY", "super-secret-value"},
                                               {"AWS_SESSION_TOKEN", "session-secret-value"}}));
  ASSERT_TRUE(config) << config.error().to_string();
  EXPECT_EQ(config->region, "eu-central-1");
  EXPECT_FALSE(config->virtual_host);
  EXPECT_EQ(config->endpoint.authority, "127.0.0.1:9000");
  const std::string text = s3::describe(*config);
  EXPECT_EQ(text.find("super-secret-value"), std::string::npos) << text;
  EXPECT_EQ(text.find("session-secret-value"), std::string::npos) << text;
  EXPECT_NE(text.find("AKIDTEST"), std::string::npos);

  auto aws = s3::s3_config("my-bucket", "", {});
  ASSERT_TRUE(aws);
  EXPECT_TRUE(aws->virtual_host);
  EXPECT_EQ(aws->endpoint.url(), "https://s3.us-east-1.amazonaws.com");
}

std::atomic<int> s3_prefix_counter{0};

std::shared_ptr<ObjectStore> open_s3_peer(PeerProcess& peer, const std::string& bucket, const std::string& key,
                                          const std::string& secret, std::chrono::milliseconds timeout,
                                          bool retry = true) {
  EXPECT_TRUE(peer.ok()) << peer.error;
  if (!peer.ok()) return nullptr;
  s3::S3Config config;
  config.bucket = bucket;
  config.root_prefix = "run-" + std::to_string(::getpid()) + "-" + std::to_string(s3_prefix_counter++) + "/";
  config.endpoint = *parse_endpoint("http://127.0.0.1:" + std::to_string(peer.port), true, "AWS_ALLOW_HTTP");
  config.credentials = AwsCredentials{key, secret, ""};
  config.timeout = timeout;
  auto store = s3::make_s3_store("s3://" + bucket + "/" + config.root_prefix, config, shared_store_http_client());
  if (!retry) return store;
  RetryPolicy fast;
  fast.first_delay = std::chrono::milliseconds(10);
  fast.max_delay = std::chrono::milliseconds(40);
  return with_retry_layer(store, fast);
}

std::shared_ptr<ObjectStore> open_fault_store(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  return open_s3_peer(fault_s3_peer(), "faultbucket", "AKIDFAULT", "fault-secret", timeout);
}

const BackendCase kFaultServerCase{"fault_server", [] { return open_fault_store(); }};
INSTANTIATE_TEST_SUITE_P(
    S3, ConformanceTest,
    ::testing::Values(kFaultServerCase, BackendCase{"s3rver",
                                                    [] {
                                                      return open_s3_peer(s3rver_peer(), "conformance", "S3RVER",
                                                                          "S3RVER", std::chrono::milliseconds(10000));
                                                    }}),
    backend_case_name);
// s3rver ignores If-Match and If-None-Match, so only the fault server takes
// the conditional part.
INSTANTIATE_TEST_SUITE_P(S3, ConditionalConformanceTest, ::testing::Values(kFaultServerCase), backend_case_name);

void script_faults(const std::string& json) {
  http::HttpRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(fault_s3_peer().port) + "/__faults";
  request.body = json;
  auto response = shared_store_http_client()->send(request);
  ASSERT_TRUE(response && response->status == 204);
}

void clear_faults() {
  http::HttpRequest request;
  request.method = "DELETE";
  request.url = "http://127.0.0.1:" + std::to_string(fault_s3_peer().port) + "/__faults";
  ASSERT_TRUE(shared_store_http_client()->send(request));
}

TEST(S3FaultServer, ThrottlingIsRetriedAndPermanentErrorsAreNot) {
  auto store = open_fault_store();
  ASSERT_TRUE(store);
  script_faults(R"([{"method":"PUT","key":"throttled","action":"status","status":503,"count":2},
                    {"method":"GET","key":"throttled","action":"status","status":429,"count":1}])");
  ASSERT_TRUE(store->put("throttled.json", "ok", {}));
  auto read = store->read("throttled.json");
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, "ok");

  script_faults(R"([{"method":"PUT","key":"forbidden","action":"status","status":403,"count":1}])");
  auto denied = store->put("forbidden.json", "x", {});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().detail(), Detail::permission_denied);
  clear_faults();
}

TEST(S3FaultServer, TimeoutIsTemporaryAndRetried) {
  auto raw = open_s3_peer(fault_s3_peer(), "faultbucket", "AKIDFAULT", "fault-secret",
                          std::chrono::milliseconds(300), false);
  ASSERT_TRUE(raw);
  script_faults(R"([{"method":"GET","key":"slow","action":"hang","count":1}])");
  ASSERT_TRUE(raw->put("slow.json", "v", {}));
  auto timed_out = raw->read("slow.json");
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().detail(), Detail::timed_out);
  EXPECT_TRUE(is_temporary_error(timed_out.error()));
  script_faults(R"([{"method":"GET","key":"slow","action":"hang","count":1}])");
  RetryPolicy fast;
  fast.first_delay = std::chrono::milliseconds(10);
  auto retried = with_retry_layer(raw, fast)->read("slow.json");
  ASSERT_TRUE(retried) << retried.error().to_string();
  EXPECT_EQ(*retried, "v");
  clear_faults();
}

TEST(S3FaultServer, ConditionalWriteAppliedBeforeATimeoutIsNotAFalseConflict) {
  auto store = open_fault_store(std::chrono::milliseconds(300));
  ASSERT_TRUE(store);
  ObjectStoreAdapter adapter{store, nullptr};
  // Create-only and If-Match writes whose answers are lost after they landed.
  script_faults(R"([{"method":"PUT","key":"rec.json","action":"apply_then_hang","count":2}])");
  auto increment = [](const std::optional<std::string>& cur) -> Result<std::optional<std::string>> {
    return std::optional<std::string>(std::to_string(cur ? std::stoi(*cur) + 1 : 1));
  };
  for (int i = 0; i < 3; ++i) {
    auto r = objstore_cas_update(adapter, "rec.json", increment, "Run control");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(r->stored);
    EXPECT_EQ(r->attempts, 1);  // no false conflict, no second application
  }
  EXPECT_EQ(objstore_read_range(adapter, "rec.json")->value().bytes, "3");
  clear_faults();
}

TEST(S3FaultServer, ThirtyTwoConcurrentCasUpdatesLoseNothing) {
  auto store = open_fault_store();
  ASSERT_TRUE(store);
  ObjectStoreAdapter adapter{store, nullptr};
  constexpr int kWriters = 32;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&] {
      auto r = objstore_cas_update(
          adapter, "run-control/run-1.json",
          [](const std::optional<std::string>& cur) -> Result<std::optional<std::string>> {
            return std::optional<std::string>(std::to_string(cur ? std::stoi(*cur) + 1 : 1));
          },
          "Run control", 1000);
      if (!r || !r->stored) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(objstore_read_range(adapter, "run-control/run-1.json")->value().bytes, "32");
}

TEST(S3FaultServer, VirtualHostedStyleRequests) {
  PeerProcess& peer = fault_s3_peer();
  ASSERT_TRUE(peer.ok()) << peer.error;
  s3::S3Config config;
  config.bucket = "vhostbucket";
  config.root_prefix = "vh-" + std::to_string(::getpid()) + "/";
  // libcurl resolves every "*.localhost" name to the loopback address.
  config.endpoint = *parse_endpoint("http://localhost:" + std::to_string(peer.port), true, "AWS_ALLOW_HTTP");
  config.virtual_host = true;
  config.credentials = AwsCredentials{"AKIDFAULT", "fault-secret", ""};
  auto store = s3::make_s3_store("s3://vhostbucket/vh", config, shared_store_http_client());
  ASSERT_TRUE(store->put("a/b c.json", "vhost", {}));
  EXPECT_EQ(*store->read("a/b c.json"), "vhost");
  auto listed = store->list("a/", false);
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().path, "a/b c.json");
  // The same objects are visible path-style: it is one bucket.
  config.virtual_host = false;
  config.endpoint = *parse_endpoint("http://127.0.0.1:" + std::to_string(peer.port), true, "AWS_ALLOW_HTTP");
  auto path_style = s3::make_s3_store("s3://vhostbucket/vh", config, shared_store_http_client());
  EXPECT_EQ(*path_style->read("a/b c.json"), "vhost");
}

TEST(S3Open, OpensThroughTheEnvironmentAgainstS3rver) {
  PeerProcess& peer = s3rver_peer();
  ASSERT_TRUE(peer.ok()) << peer.error;
  ::setenv("AWS_ENDPOINT", ("http://127.0.0.1:" + std::to_string(peer.port)).c_str(), 1);
  ::setenv("AWS_ALLOW_HTTP", "true", 1);
  ::setenv("AWS_ACCESS_KEY_ID", "S3RVER", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "S3RVER", 1);
  auto store = open_object_store("s3://conformance/env-open");
  ::unsetenv("AWS_ENDPOINT");
  ::unsetenv("AWS_ALLOW_HTTP");
  ::unsetenv("AWS_ACCESS_KEY_ID");
  ::unsetenv("AWS_SECRET_ACCESS_KEY");
  ASSERT_TRUE(store) << store.error().to_string();
  ASSERT_TRUE((*store)->put("x/y.json", "{}", {}));
  EXPECT_EQ(*(*store)->read("x/y.json"), "{}");
  // An unknown key id is refused.
  auto bad = open_s3_peer(peer, "conformance", "NOT-A-KEY", "S3RVER", std::chrono::milliseconds(5000), false);
  auto denied = bad->put("z", "1", {});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().detail(), Detail::permission_denied) << denied.error().to_string();
}

TEST(S3FaultServer, SignaturesAreVerifiedAndSecretsStayOutOfErrors) {
  // The fault server recomputes every signature; a wrong secret is refused.
  auto bad = open_s3_peer(fault_s3_peer(), "faultbucket", "AKIDFAULT", "wrong-secret-xyz",
                          std::chrono::milliseconds(5000), false);
  ASSERT_TRUE(bad);
  auto denied = bad->put("z", "1", {});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().detail(), Detail::permission_denied);
  EXPECT_NE(denied.error().to_string().find("signature does not match"), std::string::npos);
  EXPECT_EQ(denied.error().to_string().find("wrong-secret-xyz"), std::string::npos);
  // Keys with characters that need encoding sign and round-trip.
  auto store = open_fault_store();
  for (const char* key : {"a b/c+d.json", "ü/€$&=,;.json", "x~y_z-1.json"}) {
    auto put = store->put(key, key, {});
    ASSERT_TRUE(put) << key << ": " << put.error().to_string();
    EXPECT_EQ(*store->read(key), key);
  }
  EXPECT_EQ(store->list("", true)->size(), 3u);
}

ObjectStoreOptions fault_server_options(const std::string& key_id, const std::string& secret) {
  ObjectStoreOptions options;
  options.s3.endpoint = "http://127.0.0.1:" + std::to_string(fault_s3_peer().port);
  options.s3.allow_http = true;
  options.s3.credentials = AwsCredentials{key_id, secret, ""};
  return options;
}

TEST(S3Open, StoresWithDifferentCredentialsWorkSideBySide) {
  ASSERT_TRUE(fault_s3_peer().ok()) << fault_s3_peer().error;
  // Each bucket of the fault server accepts only its own key pair.
  const std::string run = "two-keys-" + std::to_string(::getpid());
  auto first = open_object_store("s3://faultbucket/" + run, fault_server_options("AKIDFAULT", "fault-secret"));
  auto second = open_object_store("s3://secondbucket/" + run, fault_server_options("AKIDSECOND", "second-secret"));
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_TRUE(second) << second.error().to_string();
  auto work = [](std::shared_ptr<ObjectStore> store, std::string name) -> Status {
    for (int i = 0; i < 20; ++i) {
      const std::string path = name + "/" + std::to_string(i) + ".json";
      CORVANE_TRY(store->put(path, name));
      CORVANE_ASSIGN_OR_RETURN(std::string bytes, store->read(path));
      if (bytes != name) return fail(fmt::format("{} read back '{}'", path, bytes));
    }
    return {};
  };
  auto a = std::async(std::launch::async, work, *first, "first");
  auto b = std::async(std::launch::async, work, *second, "second");
  const Status first_done = a.get();
  const Status second_done = b.get();
  EXPECT_TRUE(first_done) << first_done.error().to_string();
  EXPECT_TRUE(second_done) << second_done.error().to_string();
  EXPECT_EQ((*first)->list("first/", true)->size(), 20u);
  EXPECT_EQ((*second)->list("second/", true)->size(), 20u);

  // The keys matter: each pair is refused on the other bucket.
  auto swapped = open_object_store("s3://secondbucket/" + run, fault_server_options("AKIDFAULT", "fault-secret"));
  ASSERT_TRUE(swapped);
  auto denied = (*swapped)->read("second/0.json");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().detail(), Detail::permission_denied) << denied.error().to_string();
}

// A page that says it is truncated but gives no token must not end the
// listing as if it were complete.
TEST(S3FaultServer, TruncatedPageWithoutTokenFailsTheListing) {
  auto store = open_fault_store();
  ASSERT_TRUE(store);
  for (int i = 0; i < 1001; ++i) ASSERT_TRUE(store->put(fmt::format("p/{:05}.json", i), "{}", {}));
  script_faults(R"([{"method":"GET","action":"drop_continuation_token","count":1}])");
  auto cut = store->list("p/", true);
  clear_faults();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().detail(), Detail::invalid_data);
  EXPECT_EQ(cut.error().to_string(), "list p/: truncated listing page carries no continuation token");
  auto whole = store->list("p/", true);
  ASSERT_TRUE(whole) << whole.error().to_string();
  EXPECT_EQ(whole->size(), 1001u);
}

// Recursive and one-level listings against s3rver: nested keys, keys that
// need escaping in XML and URLs, and more keys than one listing page holds.
TEST(S3Listing, RecursiveListingAgainstS3rverReturnsTheStoredKeys) {
  auto store = open_s3_peer(s3rver_peer(), "conformance", "S3RVER", "S3RVER", std::chrono::milliseconds(20000));
  ASSERT_TRUE(store);
  std::vector<std::string> expected = {"a.json",      "b/c.jsonl",   "runs/events.lance/_manifest.json",
                                       "runs/storyline/CURRENT",      "store/CURRENT", "x&y/<z>.json",
                                       "sp ace/q'uo\"te.json",       "\xc3\xbc/\xe2\x82\xac$=,;+.json"};
  for (int i = 0; i < 1100; ++i) expected.push_back(fmt::format("many/{:05}.json", i));
  for (const auto& key : expected) ASSERT_TRUE(store->put(key, "{}", {})) << key;
  std::sort(expected.begin(), expected.end());
  auto all = store->list("", true);
  ASSERT_TRUE(all) << all.error().to_string();
  std::vector<std::string> listed;
  for (const auto& meta : *all) listed.push_back(meta.path);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, expected);
  auto runs = store->list("runs/", false);
  ASSERT_TRUE(runs) << runs.error().to_string();
  std::vector<std::string> level;
  for (const auto& meta : *runs) level.push_back(meta.path);
  EXPECT_EQ(level, (std::vector<std::string>{"runs/events.lance/", "runs/storyline/"}));
}

}  // namespace
}  // namespace corvane::objstore::testing
