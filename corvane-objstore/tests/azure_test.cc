/*
 * Runs the Azure backend through the shared conformance suites and adds tests for request signing,
 * configuration, SAS tokens and concurrent updates. azurite_config is the common entry: it takes
 * the emulator's port from the peer process, creates the container once per process and gives each
 * caller a key prefix of its own. open_azurite builds on it and adds the retry layer, while the
 * credential tests change the config and open a bare store. The signing and configuration tests
 * need no server.
 */
#include <atomic>
#include <thread>

#include <map>

#include <gtest/gtest.h>

#include "corvane-base/src/encoding.h"
#include "corvane-base/src/hash/sha256.h"
#include "corvane-objstore/src/adapter_ops.h"
#include "corvane-objstore/src/azure/azure_store.h"
#include "corvane-objstore/src/remote_open.h"
#include "corvane-objstore/src/retry.h"
#include "corvane-objstore/tests/conformance.h"
#include "corvane-objstore/tests/peer_process.h"

namespace corvane::objstore::testing {
namespace {

// The local emulator's published development account. It lives only here:
// product code reads account keys from the environment.
constexpr const char* kDevAccount = "devstoreaccount1";
constexpr const char* kDevAccountKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
constexpr const char* kContainer = "conformance";

std::atomic<int> azure_prefix_counter{0};

std::optional<azure::AzureConfig> azurite_config() {
  PeerProcess& peer = azurite_peer();
  // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
  // with EXPECT and the caller gets nullopt to check.
  EXPECT_TRUE(peer.ok()) << peer.error;
  if (!peer.ok()) return std::nullopt;
  azure::AzureConfig config;
  config.account = kDevAccount;
  config.container = kContainer;
  // The process id separates runs and the counter separates calls, for example "run-4711-0/" and
  // then "run-4711-1/". This gives the conformance tests the empty store they expect although all
  // of them share one container.
  config.root_prefix = "run-" + std::to_string(::getpid()) + "-" + std::to_string(azure_prefix_counter++) + "/";
  config.endpoint =
      *parse_endpoint("http://127.0.0.1:" + std::to_string(peer.port) + "/" + kDevAccount, true, "AZURE_ALLOW_HTTP");
  config.account_key = kDevAccountKey;
  // A static initialiser runs once even when threads arrive together. It uses the first caller's
  // config, which is enough because the container name is the same for everyone. A failed creation
  // is reported but not tried again.
  static const bool created = [&] {
    auto st = azure::azure_create_container(config, *shared_store_http_client());
    EXPECT_TRUE(st) << st.error().to_string();
    return true;
  }();
  (void)created;
  return config;
}

// Returns null when the emulator is not available; the fixture's SetUp turns that into a test
// failure. The first retry delay is cut to 10 ms so that tests which provoke retries stay quick.
std::shared_ptr<ObjectStore> open_azurite() {
  auto config = azurite_config();
  if (!config) return nullptr;
  RetryPolicy fast;
  fast.first_delay = std::chrono::milliseconds(10);
  return with_retry_layer(
      azure::make_azure_store("az://" + config->container + "/" + config->root_prefix, *config,
                              shared_store_http_client()),
      fast);
}

// The factory runs in SetUp, not while the tests are being registered, so no server is needed
// until a test starts.
const BackendCase kAzuriteCase{"azurite", [] { return open_azurite(); }};
INSTANTIATE_TEST_SUITE_P(Azure, ConformanceTest, ::testing::Values(kAzuriteCase), backend_case_name);
INSTANTIATE_TEST_SUITE_P(Azure, ConditionalConformanceTest, ::testing::Values(kAzuriteCase), backend_case_name);

TEST(AzureSharedKey, StringToSignLayout) {
  azure::SharedKeyRequest request{"PUT",
                                  "/devstoreaccount1/c/a%20b",
                                  {{"comp", "list"}, {"restype", "container"}},
                                  {{"x-ms-version", "2021-08-06"},
                                   {"x-ms-date", "Fri, 24 May 2013 00:00:00 GMT"},
                                   {"Content-Length", "0"},
                                   {"If-Match", "\"0x1\""},
                                   {"x-ms-blob-type", "BlockBlob"}}};
  // The empty lines are header slots without a value, and their number is part of the signature:
  // seven lie between the verb and the If-Match value, three after it. A Content-Length of 0 is
  // signed as an empty slot. The x-ms headers come out sorted by name, although the request lists
  // the version first. The account is put in front of a path that already starts with an account
  // name, as emulator paths do.
  EXPECT_EQ(azure::shared_key_string_to_sign(request, "acct"),
            "PUT\n\n\n\n\n\n\n\n\"0x1\"\n\n\n\n"
            "x-ms-blob-type:BlockBlob\nx-ms-date:Fri, 24 May 2013 00:00:00 GMT\nx-ms-version:2021-08-06\n"
            "/acct/devstoreaccount1/c/a%20b\ncomp:list\nrestype:container");
  // A key that is not base64 fails before anything is signed, and the error may not quote the key.
  auto bad = azure::shared_key_authorization(request, "acct", "not base64!");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string().find("not base64!"), std::string::npos);
}

// Feeds a map through the lookup parameter, so the cases neither read nor change the process
// environment.
TEST(AzureConfig, EnvironmentAndRedaction) {
  auto from = [](std::map<std::string, std::string, std::less<>> vars) {
    return object_store_options_from_env([&](std::string_view name) -> std::optional<std::string> {
             auto it = vars.find(name);
             return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
           }).azure;
  };
  // With the emulator flag set, account and endpoint are filled in although only the key was
  // given.
  auto config =
      azure::azure_config("c", "p/", from({{"AZURE_STORAGE_USE_EMULATOR", "true"}, {"AZURE_STORAGE_ACCOUNT_KEY", kDevAccountKey}}));
  ASSERT_TRUE(config) << config.error().to_string();
  EXPECT_EQ(config->account, "devstoreaccount1");
  EXPECT_EQ(config->endpoint.url(), "http://127.0.0.1:10000/devstoreaccount1");
  const std::string text = azure::describe(*config);
  EXPECT_EQ(text.find(kDevAccountKey), std::string::npos) << text;

  // A plain http endpoint needs the explicit flag, and the error names the variable that would
  // permit it. Without an endpoint, the account name alone gives the https address.
  auto refused = azure::azure_config(
      "c", "", from({{"AZURE_STORAGE_ACCOUNT_NAME", "prodacct"}, {"AZURE_STORAGE_ENDPOINT", "http://example.invalid"}}));
  auto prod = azure::azure_config("c", "", from({{"AZURE_STORAGE_ACCOUNT_NAME", "prodacct"}}));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("AZURE_ALLOW_HTTP"), std::string::npos);
  ASSERT_TRUE(prod);
  EXPECT_EQ(prod->endpoint.url(), "https://prodacct.blob.core.windows.net");
  EXPECT_FALSE(prod->account_key);
}

TEST(AzureAzurite, WrongKeyIsRefusedWithoutLeakingIt) {
  auto config = azurite_config();
  ASSERT_TRUE(config);
  // The wrong key is still valid base64. Otherwise the local decoding would fail and the request
  // would never reach the server, whose refusal is what is tested here.
  const std::string wrong = base64_encode(std::string_view("definitely-the-wrong-key-000000"));
  config->account_key = wrong;
  auto store = azure::make_azure_store("az://conformance/x", *config, shared_store_http_client());
  auto put = store->put("a", "b", {});
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().detail(), Detail::permission_denied) << put.error().to_string();
  EXPECT_EQ(put.error().to_string().find(wrong), std::string::npos);
}

// An account SAS for the emulator account, made the way the service
// documents it (test-only: the product takes SAS tokens as given).
std::string make_account_sas() {
  const std::string sv = "2021-08-06", ss = "b", srt = "sco", sp = "rwdlac", se = "2099-01-01T00:00:00Z",
                    spr = "https,http";
  // Field order and blank lines are part of what gets signed; a blank line stands for an optional
  // field that is left out. The values go in raw here and are percent-encoded only in the query
  // below, so encoding them earlier would break the signature.
  const std::string to_sign = std::string(kDevAccount) + "\n" + sp + "\n" + ss + "\n" + srt + "\n\n" + se + "\n\n" +
                              spr + "\n" + sv + "\n\n";
  auto key = *base64_decode(kDevAccountKey);
  const auto mac = hash::hmac_sha256(std::string(key.begin(), key.end()), to_sign);
  const std::string sig = base64_encode(std::span<const std::uint8_t>(mac.data(), mac.size()));
  // Base64 may contain '+', '/' and '=', so the signature has to be encoded to survive as a query
  // value.
  return "sv=" + sv + "&ss=" + ss + "&srt=" + srt + "&sp=" + sp + "&se=" + http::uri_encode(se, false) +
         "&spr=" + http::uri_encode(spr, false) + "&sig=" + http::uri_encode(sig, false);
}

TEST(AzureAzurite, SasTokenAuthorizesAndStaysOutOfErrors) {
  auto config = azurite_config();
  ASSERT_TRUE(config);
  // A SAS token is used only when no account key is set, so leaving the key in place would let the
  // test pass without trying the token.
  config->account_key.reset();
  config->sas_token = make_account_sas();
  auto store = azure::make_azure_store("az://conformance/sas", *config, shared_store_http_client());
  auto put = store->put("sas/one.json", "{\"sas\":true}", {});
  ASSERT_TRUE(put) << put.error().to_string();
  EXPECT_EQ(*store->read("sas/one.json"), "{\"sas\":true}");
  EXPECT_EQ(store->list("sas/", true)->size(), 1u);
  auto missing = store->read("sas/none.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().detail(), Detail::not_found);
  // "sig=" introduces the signature in the query; its absence shows that the error text leaves the
  // token out.
  EXPECT_EQ(missing.error().to_string().find("sig="), std::string::npos) << missing.error().to_string();
}

TEST(AzureAzurite, OpensThroughTheEnvironment) {
  PeerProcess& peer = azurite_peer();
  ASSERT_TRUE(peer.ok()) << peer.error;
  // Called for its side effect only: the store opened below uses its own prefix but needs the same
  // container.
  ASSERT_TRUE(azurite_config());  // container exists
  ::setenv("AZURE_STORAGE_ACCOUNT_NAME", kDevAccount, 1);
  ::setenv("AZURE_STORAGE_ACCOUNT_KEY", kDevAccountKey, 1);
  ::setenv("AZURE_STORAGE_ENDPOINT", ("http://127.0.0.1:" + std::to_string(peer.port) + "/" + kDevAccount).c_str(), 1);
  ::setenv("AZURE_ALLOW_HTTP", "true", 1);
  // The surrounding spaces are deliberate, as the location must open in spite of them. The
  // variables are removed before the first assertion, so a failure cannot leave them behind for
  // later tests, and the store has to work from its own copy of the credentials afterwards.
  auto store = open_object_store(" az://conformance/env-open ");
  for (const char* name : {"AZURE_STORAGE_ACCOUNT_NAME", "AZURE_STORAGE_ACCOUNT_KEY", "AZURE_STORAGE_ENDPOINT",
                           "AZURE_ALLOW_HTTP"}) {
    ::unsetenv(name);
  }
  ASSERT_TRUE(store) << store.error().to_string();
  // The space and the non-ASCII letter must survive encoding in the request and decoding in the
  // listing, which returns "a b/" again.
  ASSERT_TRUE((*store)->put("a b/ü.json", "{}", {}));
  EXPECT_EQ(*(*store)->read("a b/ü.json"), "{}");
  EXPECT_EQ((*store)->list("", false)->front().path, "a b/");
}

// Each of 32 threads adds one to the same counter object. The fresh prefix means the object is
// absent at first, so the first stored value is 1 and the final one is 32 if no update overwrote
// another.
TEST(AzureAzurite, ThirtyTwoConcurrentCasUpdatesLoseNothing) {
  auto store = open_azurite();
  ASSERT_TRUE(store);
  ObjectStoreAdapter adapter{store, nullptr};
  constexpr int kWriters = 32;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  std::atomic<int> attempts{0};
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&] {
      auto r = objstore_cas_update(
          adapter, "run-control/run-1.json",
          [](const std::optional<std::string>& cur) -> Result<std::optional<std::string>> {
            return std::optional<std::string>(std::to_string(cur ? std::stoi(*cur) + 1 : 1));
          },
          "Run control", 1000);
      if (!r || !r->stored) ++failures;
      if (r) attempts += r->attempts;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(objstore_read_range(adapter, "run-control/run-1.json")->value().bytes, "32");
  // Without any conflict the sum would be exactly 32, one attempt per writer; a larger sum means
  // that at least one writer had to start over.
  EXPECT_GT(attempts.load(), kWriters);  // there was contention, and it was resolved by retries
}

}  // namespace
}  // namespace corvane::objstore::testing
