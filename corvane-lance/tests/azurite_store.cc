/*
 * Opens table stores for tests on the emulator that azurite_peer() provides. One function picks a
 * prefix unique to the process and the call and hands it to the other, which builds the config,
 * creates the shared container on first use and wraps the store in a retry layer. A null result
 * comes with a recorded test failure, so callers check the pointer before using it.
 */
#include "corvane-lance/tests/azurite_store.h"

#include <unistd.h>

#include <atomic>

#include <gtest/gtest.h>

#include "corvane-objstore/src/azure/azure_store.h"
#include "corvane-objstore/src/remote_open.h"
#include "corvane-objstore/src/rest_common.h"
#include "corvane-objstore/src/retry.h"
#include "corvane-objstore/tests/peer_process.h"

namespace corvane::lance::testing {

namespace {
// The emulator's published development account; only tests use it.
constexpr const char* kAzuriteAccount = "devstoreaccount1";
constexpr const char* kAzuriteKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
std::atomic<int> azurite_prefix_counter{0};
}  // namespace

std::shared_ptr<objstore::ObjectStore> open_azurite_store() {
  return open_azurite_store_at_prefix("t-" + std::to_string(::getpid()) + "-" + std::to_string(azurite_prefix_counter++) +
                                      "/t.lance/");
}

std::shared_ptr<objstore::ObjectStore> open_azurite_store_at_prefix(const std::string& prefix) {
  auto& peer = objstore::testing::azurite_peer();
  EXPECT_TRUE(peer.ok()) << "azurite did not start: " << peer.error;
  // EXPECT only records the failure, and ASSERT cannot be used in a function that returns a value,
  // hence the explicit return.
  if (!peer.ok()) return nullptr;
  objstore::azure::AzureConfig config;
  config.account = kAzuriteAccount;
  config.container = "lance";
  config.root_prefix = prefix;
  auto endpoint = objstore::parse_endpoint("http://127.0.0.1:" + std::to_string(peer.port) + "/" + kAzuriteAccount, true,
                                           "AZURE_ALLOW_HTTP");
  EXPECT_TRUE(endpoint);
  if (!endpoint) return nullptr;
  config.endpoint = *endpoint;
  config.account_key = kAzuriteKey;
  // A function-local static runs its initializer once per process, so later calls with other
  // prefixes reuse the container instead of creating it again.
  static const bool created = [&] {
    auto st = objstore::azure::azure_create_container(config, *objstore::shared_store_http_client());
    EXPECT_TRUE(st) << st.error().to_string();
    return true;
  }();
  (void)created;
  // Starts retries after 10 ms to keep tests quick.
  objstore::RetryPolicy fast;
  fast.first_delay = std::chrono::milliseconds(10);
  return objstore::with_retry_layer(
      objstore::azure::make_azure_store("az://" + config.container + "/" + config.root_prefix, config,
                                        objstore::shared_store_http_client()),
      fast);
}

}  // namespace corvane::lance::testing
