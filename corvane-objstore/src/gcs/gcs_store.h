// Google Cloud Storage backend over the JSON API.
//
// Settings come from the environment when the store is opened:
//   GOOGLE_SERVICE_ACCOUNT_PATH or GOOGLE_APPLICATION_CREDENTIALS: a
//     service-account key file (JWT exchanged for tokens at its token_uri);
//     GOOGLE_SERVICE_ACCOUNT_KEY: the same key as JSON text;
//   without a key: tokens from the metadata server at GCE_METADATA_HOST
//     (default 169.254.169.254), unless STORAGE_EMULATOR_HOST is set or
//     GCS_SKIP_SIGNATURE=true, which send requests without a token;
//   GCS_ENDPOINT or STORAGE_EMULATOR_HOST: the API endpoint (default
//     https://storage.googleapis.com); GCS_ALLOW_HTTP=true (implied by
//     STORAGE_EMULATOR_HOST) permits http endpoints and token URIs.
// gs://bucket/prefix names the bucket and root prefix.
//
// Version tokens: objects report their generation as `version` and no
// `etag`, so conditional writes present the generation (ifGenerationMatch),
// the precondition the JSON API offers on uploads; create-only is
// ifGenerationMatch=0. A non-numeric If-Match token is refused.
// Thread safe.
#pragma once

#include <memory>
#include <string>

#include "corvane-objstore/src/gcs/token_source.h"
#include "corvane-objstore/src/http/http_client.h"
#include "corvane-objstore/src/object_store.h"
#include "corvane-objstore/src/rest_common.h"

namespace corvane::objstore::gcs {

struct GcsConfig {
  std::string bucket;
  std::string root_prefix;  // "" or "a/b/"
  Endpoint endpoint;
  std::shared_ptr<AccessTokenSource> tokens;  // null: unauthenticated requests
  std::chrono::milliseconds timeout{60000};
};

inline constexpr std::string_view kGcsReadWriteScope = "https://www.googleapis.com/auth/devstorage.read_write";

Result<GcsConfig> gcs_config_from_env(std::string bucket, std::string root_prefix,
                                      std::shared_ptr<http::HttpClient> client);

std::shared_ptr<ObjectStore> make_gcs_store(std::string uri, GcsConfig config,
                                            std::shared_ptr<http::HttpClient> client);

}  // namespace corvane::objstore::gcs
