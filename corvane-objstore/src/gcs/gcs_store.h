// Google Cloud Storage backend over the JSON API.
//
// Settings come from GcsOptions (store_options.h), resolved when the store
// is opened: a service-account key (JSON text, else a key file; a JWT is
// exchanged for tokens at its token_uri); without a key, tokens from the
// metadata server (default 169.254.169.254), unless an emulator host is set
// or signing is skipped, which send requests without a token; the API
// endpoint (default https://storage.googleapis.com, else the emulator host);
// http endpoints and token URIs only when allowed (implied by an emulator).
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
#include "corvane-objstore/src/store_options.h"

namespace corvane::objstore::gcs {

struct GcsConfig {
  std::string bucket;
  std::string root_prefix;  // "" or "a/b/"
  Endpoint endpoint;
  std::shared_ptr<AccessTokenSource> tokens;  // null: unauthenticated requests
  std::chrono::milliseconds timeout{60000};
};

inline constexpr std::string_view kGcsReadWriteScope = "https://www.googleapis.com/auth/devstorage.read_write";

// Resolves `options` for `bucket` and `root_prefix`; token sources use `client`.
Result<GcsConfig> gcs_config(std::string bucket, std::string root_prefix, const GcsOptions& options,
                             std::shared_ptr<http::HttpClient> client);

std::shared_ptr<ObjectStore> make_gcs_store(std::string uri, GcsConfig config,
                                            std::shared_ptr<http::HttpClient> client);

}  // namespace corvane::objstore::gcs
