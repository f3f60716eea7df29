// Azure Blob Storage backend (block blobs) over the HTTP client, authorized
// with Shared Key or a SAS token.
//
// Settings come from AzureOptions (store_options.h), resolved when the store
// is opened: the account (with the emulator, default "devstoreaccount1"); a
// Shared Key secret (base64), used when present, else a SAS token; the blob
// endpoint including any account path (default
// https://<account>.blob.core.windows.net; with the emulator
// http://127.0.0.1:10000/<account>, whose account key is not built in and
// must be given); http endpoints only when allowed or with the emulator.
// az://container/prefix names the container and the root prefix.
// Conditions: If-Match with the ETag as reported; create-only is
// If-None-Match: *. Keys and SAS tokens never appear in uri(), describe()
// or error texts. Thread safe.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "corvane-objstore/src/http/http_client.h"
#include "corvane-objstore/src/object_store.h"
#include "corvane-objstore/src/rest_common.h"
#include "corvane-objstore/src/store_options.h"

namespace corvane::objstore::azure {

struct AzureConfig {
  std::string account;
  std::string container;
  std::string root_prefix;  // "" or "a/b/"
  Endpoint endpoint;        // base_path holds "/<account>" for path-style emulators
  std::optional<std::string> account_key;  // base64 Shared Key
  std::optional<std::string> sas_token;    // without the leading '?'
  std::chrono::milliseconds timeout{60000};
};

// Resolves `options` for `container` and `root_prefix`; fails without an
// account or with a refused endpoint.
Result<AzureConfig> azure_config(std::string container, std::string root_prefix, const AzureOptions& options);
// Settings for debug output; key and SAS token shown as "<redacted>".
std::string describe(const AzureConfig& config);

// The Shared Key string-to-sign of a request (exposed for tests).
struct SharedKeyRequest {
  std::string method;
  std::string encoded_path;  // as sent, e.g. "/devstoreaccount1/c/a%20b"
  std::vector<std::pair<std::string, std::string>> query;    // raw names and values
  std::vector<std::pair<std::string, std::string>> headers;  // every header sent
};
std::string shared_key_string_to_sign(const SharedKeyRequest& request, std::string_view account);
// "SharedKey <account>:<signature>"; fails when the key is not valid base64.
Result<std::string> shared_key_authorization(const SharedKeyRequest& request, std::string_view account,
                                             std::string_view base64_key);

std::shared_ptr<ObjectStore> make_azure_store(std::string uri, AzureConfig config,
                                              std::shared_ptr<http::HttpClient> client);

// Creates the container if it does not exist yet (emulator and test set-up).
Status azure_create_container(const AzureConfig& config, http::HttpClient& client);

}  // namespace corvane::objstore::azure
