// Builds the backend of a remote store (s3, gs/gcs, az/azblob) from its parsed
// URI and the endpoint, region and credentials in `options`. Reads and writes
// no object. Thread safe.
#pragma once

#include <memory>
#include <string_view>

#include "corvane-objstore/src/http/http_client.h"
#include "corvane-objstore/src/object_store.h"
#include "corvane-objstore/src/store_uri.h"

namespace corvane::objstore {

// The HTTP client every remote store of the process shares (one pool).
std::shared_ptr<http::HttpClient> shared_store_http_client();

Result<std::shared_ptr<ObjectStore>> open_remote_store(const StoreUri& uri, std::string_view location,
                                                       const ObjectStoreOptions& options);

}  // namespace corvane::objstore
