// The client side of the catalog service: fetching a Dataset ticket (its
// location and object-store settings) and the list of Datasets a user may
// open, authenticated by the catalog user's access key and secret key in
// request headers. Every request is a blocking HTTP GET with a connect and a
// total timeout; run it on a thread that may block.
//
// Secrets (the user's keys, the ticket's keys) never appear in error
// messages or logs.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-tessaly-cli/src/settings/settings_file.h"
#include "corvane-tessaly/src/store/catalog/config_records.h"

namespace corvane::tessaly_cli::settings {

using tessaly::CatalogLibrary;
using tessaly::CatalogLibraryPublic;

// Timeouts of every catalog request.
inline constexpr std::chrono::milliseconds kCatalogConnectTimeout{10000};
inline constexpr std::chrono::milliseconds kCatalogRequestTimeout{30000};

// "http://HOST:PORT" for a catalog locator (catalog://HOST:PORT).
Result<std::string> catalog_service_base_url(std::string_view locator);

// Percent-encodes a Dataset name: ASCII letters, digits, '_' and '-' stay;
// every other byte becomes %XX (upper-case hex).
std::string encode_catalog_dataset_name(std::string_view name);

// The standard reason phrase of an HTTP status ("Not Found"), "" if unknown.
std::string_view http_reason_phrase(int status);

// GET {base}/api/v1/catalog/datasets/{name}. Statuses outside 2xx fail with
// "catalog dataset '{}' failed: HTTP {} {}" (401 invalid_request, 404
// not_found, else unavailable). A service that does not answer within
// `timeout` fails with Detail::timed_out.
Result<CatalogLibrary> fetch_catalog_ticket(std::string_view base_url, std::string_view dataset_name,
                                            const PinKeys& keys,
                                            std::chrono::milliseconds timeout = kCatalogRequestTimeout);

// The ticket for (pin uri, access key, Dataset name) from this thread's
// cache, fetching it on a miss. The cache lives as long as the thread.
Result<CatalogLibrary> cached_catalog_ticket(std::string_view pin_uri, std::string_view dataset_name,
                                             const PinKeys& keys);

// GET {base}/api/v1/catalog/datasets. Statuses outside 2xx fail with
// "catalog dataset list failed ({}): {}" (401 invalid_request, else
// unavailable); `pin_uri` names the catalog in the request's context.
Result<std::vector<CatalogLibraryPublic>> fetch_catalog_dataset_list(std::string_view pin_uri,
                                                                     const PinKeys& keys);

// Puts a ticket's S3 settings into the storage layer's object-store record
// (the process environment is left alone): endpoint (plain HTTP allowed for
// http://), region, and both keys when both are present (any session token
// is dropped with the old keys). No default region. Thread safe.
void apply_catalog_ticket_environment(const CatalogLibrary& ticket);

}  // namespace corvane::tessaly_cli::settings
