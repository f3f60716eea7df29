// S3-compatible object store over the HTTP client, signed with Signature V4.
//
// Settings come from S3Options (store_options.h), resolved when the store is
// opened: a custom endpoint is addressed path-style "<endpoint>/<bucket>/<key>"
// unless virtual-hosted style is asked for; without one,
// https://<bucket>.s3.<region>.amazonaws.com (virtual-host style); plain
// http:// endpoints only when allowed; region default "us-east-1"; without
// credentials requests go unsigned (public buckets).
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
#include "corvane-objstore/src/store_options.h"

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

// Resolves `options` for bucket `bucket` and root prefix `root_prefix`; a
// refused endpoint fails naming the setting that allows it (AWS_ALLOW_HTTP).
Result<S3Config> s3_config(std::string bucket, std::string root_prefix, const S3Options& options);

// Settings as text for debug output, with the secret key and session token
// replaced by "<redacted>".
std::string describe(const S3Config& config);

// Opens the store; `uri` is what uri() reports. Reads and writes no object.
std::shared_ptr<ObjectStore> make_s3_store(std::string uri, S3Config config,
                                           std::shared_ptr<http::HttpClient> client);

}  // namespace corvane::objstore::s3
