#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/write.h"
#include "corvane-objstore/src/adapter_ops.h"
#include "corvane-objstore/src/gcs/gcs_store.h"
#include "corvane-objstore/src/gcs/jwt.h"
#include "corvane-objstore/src/remote_open.h"
#include "corvane-objstore/src/retry.h"
#include "corvane-objstore/tests/conformance.h"
#include "corvane-objstore/tests/peer_process.h"
#include "corvane-objstore/tests/test_support.h"

namespace corvane::objstore::testing {
namespace {

std::string test_key_pem() {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/corvane-objstore/tests/gcs_test_key.pem");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string peer_url(PeerProcess& peer) { return "http://127.0.0.1:" + std::to_string(peer.port); }

// The key file JSON a service account would be given, pointing at the fake
// server's token endpoint.
std::string key_file_json(const std::string& token_uri, const std::string& pem) {
  json::Object o;
  o = json::Object::from_members({{"type", json::Value("service_account")},
                                  {"client_email", json::Value("tester@example.iam.gserviceaccount.com")},
                                  {"private_key_id", json::Value("test-key-1")},
                                  {"private_key", json::Value(pem)},
                                  {"token_uri", json::Value(token_uri)}});
  return json::to_string(json::Value(std::move(o)));
}

TEST(GcsJwt, FixedVector) {
  const std::string claims =
      gcs::service_account_claims("tester@example.iam.gserviceaccount.com", gcs::kGcsReadWriteScope,
                                  "https://oauth2.googleapis.com/token", 1700000000);
  auto jwt = gcs::make_rs256_jwt(test_key_pem(), "test-key-1", claims);
  ASSERT_TRUE(jwt) << jwt.error().to_string();
  // Signed independently with `openssl dgst -sha256 -sign` over the same input.
  EXPECT_EQ(*jwt,
            "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCIsImtpZCI6InRlc3Qta2V5LTEifQ."
            "eyJpc3MiOiJ0ZXN0ZXJAZXhhbXBsZS5pYW0uZ3NlcnZpY2VhY2NvdW50LmNvbSIsInNjb3BlIjoiaHR0cHM6Ly93d3cuZ29vZ2xl"
            "YXBpcy5jb20vYXV0aC9kZXZzdG9yYWdlLnJlYWRfd3JpdGUiLCJhdWQiOiJodHRwczovL29hdXRoMi5nb29nbGVhcGlzLmNvbS90"
            "b2tlbiIsImlhdCI6MTcwMDAwMDAwMCwiZXhwIjoxNzAwMDAzNjAwfQ."
            "butkhhCJ_sJHAiJsjAE2rSOyT_9ifHyQ3MF7a_kzqvdcBHcUuzepFIV6XkJwVV_SGXs6hMRxThSmNQGJHNqdF6ahjHYuJVYFzVz8e"
            "xivTwdRq7688cM8TA0MrgNpXTo7zbd04gbZZ3hj8a5yDLE4oL5pOHeUKEVNCgdGEoSW_PE");
  auto bad = gcs::make_rs256_jwt("-----BEGIN PRIVATE KEY-----\nnot-a-key\n-----END PRIVATE KEY-----\n", "", claims);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string().find("not-a-key"), std::string::npos);
}

TEST(GcsJwt, KeyFileParsing) {
  auto key = gcs::parse_service_account_json(key_file_json("http://x/token", "PEM-SECRET"));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->client_email, "tester@example.iam.gserviceaccount.com");
  EXPECT_EQ(key->token_uri, "http://x/token");
  for (const char* text : {"{}", "[]", "{\"type\":\"authorized_user\",\"private_key\":\"PEM-SECRET\"}",
                           "{\"type\":\"service_account\",\"private_key\":\"PEM-SECRET\"}"}) {
    auto r = gcs::parse_service_account_json(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().to_string().find("PEM-SECRET"), std::string::npos);
  }
}

std::atomic<int> gcs_prefix_counter{0};

std::optional<gcs::GcsConfig> fake_gcs_config(std::shared_ptr<gcs::AccessTokenSource> tokens = nullptr) {
  PeerProcess& peer = fake_gcs_peer();
  EXPECT_TRUE(peer.ok()) << peer.error;
  if (!peer.ok()) return std::nullopt;
  gcs::GcsConfig config;
  config.bucket = "gcs-bucket";
  config.root_prefix = "run-" + std::to_string(::getpid()) + "-" + std::to_string(gcs_prefix_counter++) + "/";
  config.endpoint = *parse_endpoint(peer_url(peer), true, "GCS_ALLOW_HTTP");
  config.tokens = tokens ? tokens
                         : gcs::make_service_account_token_source(
                               *gcs::parse_service_account_json(key_file_json(peer_url(peer) + "/token", test_key_pem())),
                               std::string(gcs::kGcsReadWriteScope), shared_store_http_client());
  config.timeout = std::chrono::milliseconds(5000);
  return config;
}

std::shared_ptr<ObjectStore> open_fake_gcs(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  auto config = fake_gcs_config();
  if (!config) return nullptr;
  config->timeout = timeout;
  RetryPolicy fast;
  fast.first_delay = std::chrono::milliseconds(10);
  fast.max_delay = std::chrono::milliseconds(40);
  return with_retry_layer(gcs::make_gcs_store("gs://gcs-bucket/" + config->root_prefix, *config,
                                              shared_store_http_client()),
                          fast);
}

const BackendCase kFakeGcsCase{"fake_gcs", [] { return open_fake_gcs(); }};
INSTANTIATE_TEST_SUITE_P(Gcs, ConformanceTest, ::testing::Values(kFakeGcsCase), backend_case_name);
INSTANTIATE_TEST_SUITE_P(Gcs, ConditionalConformanceTest, ::testing::Values(kFakeGcsCase), backend_case_name);

json::Value peer_stats(PeerProcess& peer) {
  http::HttpRequest request;
  request.url = peer_url(peer) + "/__stats";
  auto response = shared_store_http_client()->send(request);
  EXPECT_TRUE(response);
  return *json::parse(response->body);
}

void gcs_faults(const std::string& rules) {
  http::HttpRequest request;
  request.method = "POST";
  request.url = peer_url(fake_gcs_peer()) + "/__faults";
  request.body = rules;
  ASSERT_TRUE(shared_store_http_client()->send(request));
}

TEST(GcsFakeServer, ServiceAccountTokenIsExchangedOnceAndCached) {
  auto store = open_fake_gcs();
  ASSERT_TRUE(store);
  const auto before = *peer_stats(fake_gcs_peer()).find("token_grants")->get_i64();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(store->put("cached/" + std::to_string(i), "x", {}));
  EXPECT_EQ(store->list("cached/", true)->size(), 5u);
  EXPECT_EQ(*peer_stats(fake_gcs_peer()).find("token_grants")->get_i64(), before + 1);
  // Objects report the generation as their version, and no ETag.
  auto meta = *store->stat("cached/0");
  ASSERT_TRUE(meta);
  EXPECT_FALSE(meta->etag);
  ASSERT_TRUE(meta->version);
  EXPECT_EQ(metadata_etag_or_version(objstore_metadata_etag_version(*meta)), *meta->version);
}

TEST(GcsFakeServer, ForeignKeyIsRefusedByTheTokenEndpoint) {
  PeerProcess& peer = fake_gcs_peer();
  ASSERT_TRUE(peer.ok()) << peer.error;
  // A key the server does not know signs a well-formed assertion.
  const std::string dir = fresh_temp_dir("gcs-foreign");
  ASSERT_EQ(std::system(("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + dir +
                         "/k.pem 2>/dev/null").c_str()),
            0);
  std::ifstream in(dir + "/k.pem");
  std::stringstream pem;
  pem << in.rdbuf();
  auto tokens = gcs::make_service_account_token_source(
      *gcs::parse_service_account_json(key_file_json(peer_url(peer) + "/token", pem.str())),
      std::string(gcs::kGcsReadWriteScope), shared_store_http_client());
  auto config = fake_gcs_config(tokens);
  auto store = gcs::make_gcs_store("gs://gcs-bucket/x", *config, shared_store_http_client());
  auto put = store->put("a", "b", {});
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().detail(), Detail::permission_denied) << put.error().to_string();
  EXPECT_NE(put.error().to_string().find("obtain GCS access token"), std::string::npos);
  EXPECT_EQ(put.error().to_string().find("PRIVATE KEY"), std::string::npos);
}

TEST(GcsFakeServer, MetadataServerTokensThroughTheEnvironment) {
  PeerProcess& peer = fake_gcs_peer();
  ASSERT_TRUE(peer.ok()) << peer.error;
  ::setenv("GCS_ENDPOINT", peer_url(peer).c_str(), 1);
  ::setenv("GCS_ALLOW_HTTP", "true", 1);
  ::setenv("GCE_METADATA_HOST", ("127.0.0.1:" + std::to_string(peer.port)).c_str(), 1);
  ::unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
  const auto before = *peer_stats(peer).find("metadata_grants")->get_i64();
  auto store = open_object_store("gs://gcs-bucket/meta-" + std::to_string(::getpid()));
  for (const char* name : {"GCS_ENDPOINT", "GCS_ALLOW_HTTP", "GCE_METADATA_HOST"}) ::unsetenv(name);
  ASSERT_TRUE(store) << store.error().to_string();
  ASSERT_TRUE((*store)->put("m.json", "{}", {}));
  EXPECT_EQ(*(*store)->read("m.json"), "{}");
  EXPECT_EQ(*peer_stats(peer).find("metadata_grants")->get_i64(), before + 1);
}

TEST(GcsFakeServer, KeyFileThroughTheEnvironment) {
  PeerProcess& peer = fake_gcs_peer();
  ASSERT_TRUE(peer.ok()) << peer.error;
  const std::string path = fresh_temp_dir("gcs-key") + "/key.json";
  std::ofstream(path) << key_file_json(peer_url(peer) + "/token", test_key_pem());
  ::setenv("GCS_ENDPOINT", peer_url(peer).c_str(), 1);
  ::setenv("GCS_ALLOW_HTTP", "true", 1);
  ::setenv("GOOGLE_APPLICATION_CREDENTIALS", path.c_str(), 1);
  auto store = open_object_store("gs://gcs-bucket/keyfile-" + std::to_string(::getpid()));
  ::unsetenv("GCS_ALLOW_HTTP");
  auto refused = open_object_store("gs://gcs-bucket/keyfile");  // http token URI needs GCS_ALLOW_HTTP
  for (const char* name : {"GCS_ENDPOINT", "GOOGLE_APPLICATION_CREDENTIALS"}) ::unsetenv(name);
  ASSERT_TRUE(store) << store.error().to_string();
  ASSERT_TRUE((*store)->put("k.json", "1", {}));
  ASSERT_FALSE(refused);
}

TEST(GcsFakeServer, ThrottlingRetriesAndAmbiguousWritesAreSettledByReadBack) {
  auto store = open_fake_gcs(std::chrono::milliseconds(300));
  ASSERT_TRUE(store);
  gcs_faults(R"([{"method":"POST","path":"throttled","action":"status","status":429,"count":2}])");
  ASSERT_TRUE(store->put("throttled.json", "ok", {}));
  ObjectStoreAdapter adapter{store, nullptr};
  gcs_faults(R"([{"method":"POST","path":"rec.json","action":"apply_then_hang","count":2}])");
  auto increment = [](const std::optional<std::string>& cur) -> Result<std::optional<std::string>> {
    return std::optional<std::string>(std::to_string(cur ? std::stoi(*cur) + 1 : 1));
  };
  for (int i = 0; i < 3; ++i) {
    auto r = objstore_cas_update(adapter, "rec.json", increment, "Attempt registry");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->attempts, 1);
  }
  EXPECT_EQ(objstore_read_range(adapter, "rec.json")->value().bytes, "3");
  // A non-numeric token cannot be a generation.
  PutOptions etag_token;
  etag_token.if_match = "\"abc\"";
  auto refused = store->put("rec.json", "x", etag_token);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail(), Detail::invalid_data);
}

TEST(GcsFakeServer, ConcurrentCasUpdatesLoseNothing) {
  auto store = open_fake_gcs();
  ASSERT_TRUE(store);
  ObjectStoreAdapter adapter{store, nullptr};
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 32; ++i) {
    threads.emplace_back([&] {
      auto r = objstore_cas_update(
          adapter, "c.json",
          [](const std::optional<std::string>& cur) -> Result<std::optional<std::string>> {
            return std::optional<std::string>(std::to_string(cur ? std::stoi(*cur) + 1 : 1));
          },
          "Run control", 1000);
      if (!r || !r->stored) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(objstore_read_range(adapter, "c.json")->value().bytes, "32");
}

}  // namespace
}  // namespace corvane::objstore::testing
