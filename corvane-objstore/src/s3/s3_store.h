// S3-compatible object store over the HTTP client, signed with Signature V4.
//
// Settings come from the environment when the store is opened (the command
// line exports a Dataset pin's settings there before any thread starts):
//   AWS_ENDPOINT_URL_S3, else AWS_ENDPOINT_URL, else AWS_ENDPOINT: a custom
//     endpoint (path-style requests "<endpoint>/<bucket>/<key>" unless
//     AWS_VIRTUAL_HOSTED_STYLE_REQUEST=true); without one,
//     https://<bucket>.s3.<region>.amazonaws.com (virtual-host style);
//   AWS_ALLOW_HTTP=true: permits an http:// endpoint (refused otherwise);
//   AWS_REGION, else AWS_DEFAULT_REGION, else "us-east-1";
//   AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN: credentials;
//     without them requests go unsigned (public buckets).
// ETags are reported exactly as the service sends them (quotes included) and
// If-Match carries them back unchanged; create-only is If-None-Match: *.
// Secrets never appear in uri(), describe() or any error text.
// Thread safe.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "corvane-objstore/src/http/http_client.h"
#include "corvane-objstore/src/object_store.h"
#include "corvane-objstore/src/rest_common.h"
#include "corvane-objstore/src/s3/sigv4.h"

namespace corvane::objstore::s3 {

struct S3Config {
  std::string bucket;
  std::string root_prefix;  // "" or "a/b/"
  Endpoint endpoint;
  bool virtual_host = false;
  std::string region = "us-east-1";
  std::optional<AwsCredentials> credentials;
  std::chrono::milliseconds timeout{60000};
};

// Reads the settings above for bucket `bucket` and root prefix `prefix`.
Result<S3Config> s3_config_from_env(std::string bucket, std::string root_prefix);

// Settings as text for debug output, with the secret key and session token
// replaced by "<redacted>".
std::string describe(const S3Config& config);

// Opens the store; `uri` is what uri() reports. Reads and writes no object.
std::shared_ptr<ObjectStore> make_s3_store(std::string uri, S3Config config,
                                           std::shared_ptr<http::HttpClient> client);

}  // namespace corvane::objstore::s3
