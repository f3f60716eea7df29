// The configuration of remote stores as a typed record: endpoint, region,
// credentials and request style per service, plus the log target the store
// reports under. A record is handed to open_object_store; each opened store
// keeps its own copy, so stores with different credentials live side by side
// in one process.
//
// The process environment is one way to fill the record
// (object_store_options_from_env, standard variable names of each service);
// callers may fill it from anything else. Nothing here writes the
// environment. Plain values; thread safe as values are.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "corvane-objstore/src/s3/sigv4.h"

namespace corvane::objstore {

struct S3Options {
  // Custom endpoint ("http(s)://host[:port]"); without one, AWS's regional
  // endpoint in virtual-host style.
  std::optional<std::string> endpoint;
  bool allow_http = false;             // permits an http:// endpoint
  bool virtual_hosted_style = false;   // with a custom endpoint; path style otherwise
  std::optional<std::string> region;   // default "us-east-1"
  std::optional<s3::AwsCredentials> credentials;  // none: unsigned requests
};

struct AzureOptions {
  std::optional<std::string> account;
  std::optional<std::string> account_key;  // base64 Shared Key secret
  std::optional<std::string> sas_token;    // query text, used when no key is set
  std::optional<std::string> endpoint;     // blob endpoint including any account path
  bool use_emulator = false;               // local emulator endpoint and account defaults
  bool allow_http = false;
};

struct GcsOptions {
  std::optional<std::string> service_account_key;   // key JSON text
  std::optional<std::string> service_account_path;  // key file, when no text is given
  std::optional<std::string> endpoint;              // default https://storage.googleapis.com
  std::optional<std::string> emulator_host;         // implies unauthenticated http
  bool allow_http = false;
  bool skip_signature = false;                      // no token at all
  std::optional<std::string> metadata_host;         // default 169.254.169.254
};

struct ObjectStoreOptions {
  S3Options s3;
  AzureOptions azure;
  GcsOptions gcs;
  // Log target of the retry layer and the conditional-write events.
  std::string log_target = "object_store";
};

// Looks a variable up; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Fills the record from the standard variables of each service (empty values
// count as unset; flags accept "true", "1", "yes", "on"):
//   S3: AWS_ENDPOINT_URL_S3, else AWS_ENDPOINT_URL, else AWS_ENDPOINT;
//     AWS_ALLOW_HTTP; AWS_VIRTUAL_HOSTED_STYLE_REQUEST; AWS_REGION, else
//     AWS_DEFAULT_REGION; AWS_ACCESS_KEY_ID + AWS_SECRET_ACCESS_KEY (both
//     needed), AWS_SESSION_TOKEN.
//   Azure: AZURE_STORAGE_ACCOUNT_NAME (or AZURE_STORAGE_ACCOUNT),
//     AZURE_STORAGE_ACCOUNT_KEY (or AZURE_STORAGE_KEY), AZURE_STORAGE_SAS_TOKEN,
//     AZURE_STORAGE_ENDPOINT, AZURE_STORAGE_USE_EMULATOR, AZURE_ALLOW_HTTP.
//   GCS: GOOGLE_SERVICE_ACCOUNT_KEY, GOOGLE_SERVICE_ACCOUNT_PATH (or
//     GOOGLE_APPLICATION_CREDENTIALS), GCS_ENDPOINT, STORAGE_EMULATOR_HOST,
//     GCS_ALLOW_HTTP, GCS_SKIP_SIGNATURE, GCE_METADATA_HOST.
// `lookup` defaults to reading the process environment. The log target stays
// the default.
ObjectStoreOptions object_store_options_from_env(const EnvLookup& lookup = {});

}  // namespace corvane::objstore
