/*
 * Chooses the remote backend by URI scheme. The path is decoded and made into a root prefix, the
 * service's config function combines that with the host and options, and the store is created on
 * the process-wide HTTP client. A failure in decoding or configuration returns before any store
 * exists.
 */
#include "corvane-objstore/src/remote_open.h"

#include <fmt/core.h>

#include "corvane-objstore/src/http/http_client.h"
#include "corvane-objstore/src/rest_common.h"
#include "corvane-objstore/src/azure/azure_store.h"
#include "corvane-objstore/src/gcs/gcs_store.h"
#include "corvane-objstore/src/s3/s3_store.h"

namespace corvane::objstore {

std::shared_ptr<http::HttpClient> shared_store_http_client() {
  // A function-local static is initialized once even when several threads arrive together, so they
  // all get the same client.
  static std::shared_ptr<http::HttpClient> client = http::make_http_client();
  return client;
}

Result<std::shared_ptr<ObjectStore>> open_remote_store(const StoreUri& uri, std::string_view location,
                                                       const ObjectStoreOptions& options) {
  // Decoding comes before the slashes are trimmed, so an encoded slash at either end goes too:
  // "%2Fa%20b" becomes "/a b" and then the prefix "a b/".
  CORVANE_ASSIGN_OR_RETURN(std::string path, percent_decode(uri.path));
  const std::string prefix = root_prefix_of(path);
  if (uri.scheme == "s3") {
    CORVANE_ASSIGN_OR_RETURN(s3::S3Config config, s3::s3_config(uri.host, prefix, options.s3));
    return s3::make_s3_store(std::string(location), std::move(config), shared_store_http_client());
  }
  if (uri.scheme == "az" || uri.scheme == "azblob") {
    CORVANE_ASSIGN_OR_RETURN(azure::AzureConfig config, azure::azure_config(uri.host, prefix, options.azure));
    return azure::make_azure_store(std::string(location), std::move(config), shared_store_http_client());
  }
  if (uri.scheme == "gs" || uri.scheme == "gcs") {
    CORVANE_ASSIGN_OR_RETURN(gcs::GcsConfig config,
                             gcs::gcs_config(uri.host, prefix, options.gcs, shared_store_http_client()));
    return gcs::make_gcs_store(std::string(location), std::move(config), shared_store_http_client());
  }
  return fail(ErrorKind::unsupported, fmt::format("unsupported object-store scheme '{}'", uri.scheme));
}

}  // namespace corvane::objstore
