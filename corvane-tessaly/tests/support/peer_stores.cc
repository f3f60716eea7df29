/*
 * Opens object stores for storage tests against servers on the loopback address. The two open
 * functions first check that their peer runs, then fill a config with test credentials and a new
 * root prefix, and wrap the store in a retry layer with short delays. The s3rver function instead
 * puts the endpoint and keys in the process environment and returns a URL; the storage settings
 * must then be reloaded before they reflect it. One process-wide counter keeps the names apart.
 */
#include "corvane-tessaly/tests/support/peer_stores.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "corvane-objstore/src/azure/azure_store.h"
#include "corvane-objstore/src/remote_open.h"
#include "corvane-objstore/src/rest_common.h"
#include "corvane-objstore/src/retry.h"
#include "corvane-objstore/src/s3/s3_store.h"
#include "corvane-base/src/process_env.h"
#include "corvane-objstore/tests/peer_process.h"
#include "corvane-tessaly/src/store/object_store_settings.h"

namespace corvane::tessaly::testing {

namespace {

// The emulator's published development account; only tests use it.
constexpr const char* kAzuriteAccount = "devstoreaccount1";
constexpr const char* kAzuriteKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
constexpr const char* kContainer = "tessaly";
// The fault server's bucket and credentials, as it is started.
constexpr const char* kFaultBucket = "faultbucket";
constexpr const char* kFaultKey = "AKIDFAULT";
constexpr const char* kFaultSecret = "fault-secret";

// Shared by fresh_prefix and s3rver_test_root. The counter separates names within one process, the
// pid those of processes running side by side.
std::atomic<int> prefix_counter{0};

// In process 4242 the first call gives "tessaly-4242-0/" if the counter is still 0, the next
// "tessaly-4242-1/".
std::string fresh_prefix() { return fmt::format("tessaly-{}-{}/", ::getpid(), prefix_counter++); }

Status peer_ready(objstore::testing::PeerProcess& peer, std::string_view name) {
  if (peer.ok()) return {};
  return fail(Error(ErrorKind::unavailable, fmt::format("{} test peer did not start: {}", name, peer.error)));
}

// Waits between attempts start at 10 ms and are capped at 40 ms, so tests that provoke retries
// stay quick. The other policy fields keep their defaults.
std::shared_ptr<objstore::ObjectStore> with_fast_retries(std::shared_ptr<objstore::ObjectStore> store) {
  objstore::RetryPolicy fast;
  fast.first_delay = std::chrono::milliseconds(10);
  fast.max_delay = std::chrono::milliseconds(40);
  return objstore::with_retry_layer(std::move(store), fast);
}

}  // namespace

Result<std::shared_ptr<objstore::ObjectStore>> open_azurite_test_store() {
  objstore::testing::PeerProcess& peer = objstore::testing::azurite_peer();
  CORVANE_TRY(peer_ready(peer, "azurite"));
  objstore::azure::AzureConfig config;
  config.account = kAzuriteAccount;
  config.container = kContainer;
  config.root_prefix = fresh_prefix();
  CORVANE_ASSIGN_OR_RETURN(config.endpoint,
                           objstore::parse_endpoint(fmt::format("http://127.0.0.1:{}/{}", peer.port, kAzuriteAccount),
                                                    true, "AZURE_ALLOW_HTTP"));
  config.account_key = kAzuriteKey;
  // The container is shared by all opens in the process, so only the first caller creates it;
  // concurrent callers wait in call_once. The outcome is kept, so after a failure later opens
  // report the same error without another attempt.
  static std::once_flag created_once;
  static Status created;
  std::call_once(created_once, [&] {
    created = objstore::azure::azure_create_container(config, *objstore::shared_store_http_client());
  });
  if (!created) return fail(Error(created.error()).context("create the azurite test container"));
  return with_fast_retries(objstore::azure::make_azure_store(
      fmt::format("az://{}/{}", config.container, config.root_prefix), config, objstore::shared_store_http_client()));
}

Result<std::shared_ptr<objstore::ObjectStore>> open_fault_s3_test_store() {
  objstore::testing::PeerProcess& peer = objstore::testing::fault_s3_peer();
  CORVANE_TRY(peer_ready(peer, "fault-injecting S3"));
  objstore::s3::S3Config config;
  config.bucket = kFaultBucket;
  config.root_prefix = fresh_prefix();
  CORVANE_ASSIGN_OR_RETURN(config.endpoint, objstore::parse_endpoint(fmt::format("http://127.0.0.1:{}", peer.port), true,
                                                                     "AWS_ALLOW_HTTP"));
  config.credentials = objstore::s3::AwsCredentials{kFaultKey, kFaultSecret, ""};
  config.timeout = std::chrono::milliseconds(5000);
  return with_fast_retries(objstore::s3::make_s3_store(fmt::format("s3://{}/{}", kFaultBucket, config.root_prefix),
                                                       config, objstore::shared_store_http_client()));
}

Result<std::string> s3rver_test_root(std::string_view label) {
  objstore::testing::PeerProcess& peer = objstore::testing::s3rver_peer();
  // Returns before any setenv, so a peer that did not start leaves the environment as it was.
  if (!peer.ok()) return fail("s3rver did not start: " + peer.error);
  ::setenv("AWS_ENDPOINT_URL", fmt::format("http://127.0.0.1:{}", peer.port).c_str(), 1);
  ::setenv("AWS_ALLOW_HTTP", "true", 1);
  ::setenv("AWS_ACCESS_KEY_ID", "S3RVER", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "S3RVER", 1);
  return fmt::format("s3://conformance/{}-{}-{}", label, ::getpid(), prefix_counter++);
}

void reload_storage_settings_from_env() {
  update_storage_object_store_options([](objstore::ObjectStoreOptions& options) {
    options = objstore::object_store_options_from_env([](std::string_view name) { return get_process_env(name); });
    // Must follow the assignment above, which replaces the whole options object, log target
    // included.
    options.log_target = std::string(kObjectStoreLogTarget);
  });
}

}  // namespace corvane::tessaly::testing
