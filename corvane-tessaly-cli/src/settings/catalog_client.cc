#include "corvane-tessaly-cli/src/settings/catalog_client.h"

#include <algorithm>
#include <map>
#include <memory>
#include <tuple>

#include <fmt/format.h>

#include "corvane-base/src/json/codec.h"
#include "corvane-base/src/text.h"
#include "corvane-objstore/src/http/http_client.h"
#include "corvane-tessaly-cli/src/errors.h"
#include "corvane-tessaly/src/store/object_store_settings.h"

namespace corvane::tessaly_cli::settings {
namespace catalog_client_detail {

// The client is built on the first request and shared by all threads from then on. The language
// guarantees that the static is initialised once even if several threads arrive together.
http::HttpClient& catalog_http_client() {
  static std::shared_ptr<http::HttpClient> client = http::make_http_client();
  return *client;
}

Result<http::HttpResponse> catalog_get(const std::string& url, const PinKeys& keys,
                                       std::chrono::milliseconds timeout = kCatalogRequestTimeout) {
  http::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.headers.push_back({"x-tessaly-access-key", keys.first});
  request.headers.push_back({"x-tessaly-secret-key", keys.second});
  request.timeout = timeout;
  // The connect phase may not outlast the whole request: the default 30 s timeout keeps the 10 s
  // connect limit, while a caller's 3 s timeout lowers it to 3 s.
  request.connect_timeout = std::min(kCatalogConnectTimeout, timeout);
  return catalog_http_client().send(request);
}

// Falls back to the bare number when the phrase table has no entry: 404 gives "404 Not Found", 418
// gives "418".
std::string status_text(int status) {
  std::string_view reason = http_reason_phrase(status);
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

using TicketKey = std::tuple<std::string, std::string, std::string>;

// Being thread_local, the map needs no lock, but a ticket fetched on one thread is fetched again
// on the next. Nothing here refreshes or erases entries, so a thread keeps seeing the first ticket
// it got for a key.
std::map<TicketKey, CatalogLibrary>& ticket_cache() {
  thread_local std::map<TicketKey, CatalogLibrary> cache;
  return cache;
}

}  // namespace catalog_client_detail

Result<std::string> catalog_service_base_url(std::string_view locator) {
  CORVANE_ASSIGN_OR_RETURN(std::string normalized, normalize_catalog_pin_locator(locator));
  return "http://" + normalized.substr(std::string_view("catalog://").size());
}

std::string encode_catalog_dataset_name(std::string_view name) {
  std::string out;
  // The loop variable must be unsigned: bytes from 0x80 up could otherwise be negative, fail to
  // widen cleanly and print as more than two hex digits. "a/é" in UTF-8 becomes "a%2F%C3%A9", so a
  // slash in a name cannot split the URL path.
  for (unsigned char c : name) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned>(c));
    }
  }
  return out;
}

std::string_view http_reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

Result<CatalogLibrary> fetch_catalog_ticket(std::string_view base_url, std::string_view dataset_name,
                                            const PinKeys& keys, std::chrono::milliseconds timeout) {
  std::string url = fmt::format("{}/api/v1/catalog/datasets/{}", base_url, encode_catalog_dataset_name(dataset_name));
  auto response = catalog_client_detail::catalog_get(url, keys, timeout);
  if (!response) {
    return std::unexpected(std::move(response).error().context(fmt::format("request catalog dataset '{}'", dataset_name)));
  }
  // Comes before the status check because a failed request's body is quoted in the error message
  // too. A 500 with a body that is not UTF-8 is therefore reported as invalid data, not as an HTTP
  // failure.
  if (!is_valid_utf8(response->body)) {
    return std::unexpected(Error(Detail::invalid_data, "stream did not contain valid UTF-8")
                               .context("read catalog dataset response"));
  }
  if (response->status < 200 || response->status > 299) {
    ErrorKind kind = response->status == 401   ? ErrorKind::invalid_request
                     : response->status == 404 ? ErrorKind::not_found
                                               : ErrorKind::unavailable;
    return std::unexpected(cli_boundary_error(
        kind, fmt::format("catalog dataset '{}' failed: HTTP {} {}", dataset_name,
                          catalog_client_detail::status_text(response->status), response->body)));
  }
  auto ticket = json::decode_text<CatalogLibrary>(response->body);
  if (!ticket) return std::unexpected(std::move(ticket).error().context("decode catalog dataset ticket"));
  return ticket;
}

Result<CatalogLibrary> cached_catalog_ticket(std::string_view pin_uri, std::string_view dataset_name,
                                             const PinKeys& keys) {
  auto& cache = catalog_client_detail::ticket_cache();
  catalog_client_detail::TicketKey key{std::string(pin_uri), keys.first, std::string(dataset_name)};
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  CORVANE_ASSIGN_OR_RETURN(std::string base, catalog_service_base_url(pin_uri));
  CORVANE_ASSIGN_OR_RETURN(CatalogLibrary ticket, fetch_catalog_ticket(base, dataset_name, keys));
  // Reached only after a successful fetch, so failures are not remembered and the next call tries
  // again. The ticket is copied in because it is also the return value.
  cache.emplace(std::move(key), ticket);
  return ticket;
}

Result<std::vector<CatalogLibraryPublic>> fetch_catalog_dataset_list(std::string_view pin_uri,
                                                                     const PinKeys& keys) {
  CORVANE_ASSIGN_OR_RETURN(std::string base, catalog_service_base_url(pin_uri));
  auto response = catalog_client_detail::catalog_get(base + "/api/v1/catalog/datasets", keys);
  if (!response) {
    return std::unexpected(std::move(response).error().context(fmt::format("list catalog datasets at {}", pin_uri)));
  }
  if (!is_valid_utf8(response->body)) {
    return std::unexpected(Error(Detail::invalid_data, "stream did not contain valid UTF-8")
                               .context("read catalog dataset list response"));
  }
  if (response->status < 200 || response->status > 299) {
    // Unlike the ticket fetch, a 404 has no kind of its own here: the URL names no single dataset,
    // so it counts as unavailable.
    ErrorKind kind = response->status == 401 ? ErrorKind::invalid_request : ErrorKind::unavailable;
    return std::unexpected(cli_boundary_error(
        kind, fmt::format("catalog dataset list failed ({}): {}", catalog_client_detail::status_text(response->status),
                          response->body)));
  }
  auto list = json::decode_text<std::vector<CatalogLibraryPublic>>(response->body);
  if (!list) return std::unexpected(std::move(list).error().context("decode catalog dataset list"));
  return list;
}

// Edits the current options in place, so a field the ticket lacks keeps its present value. A
// ticket with only one of the two keys leaves the credentials untouched.
void apply_catalog_ticket_environment(const CatalogLibrary& ticket) {
  tessaly::update_storage_object_store_options([&](objstore::ObjectStoreOptions& options) {
    if (ticket.endpoint) {
      options.s3.endpoint = *ticket.endpoint;
      if (ticket.endpoint->starts_with("http://")) options.s3.allow_http = true;
    }
    if (ticket.region) options.s3.region = *ticket.region;
    // A session token belongs to the keys it was issued with, never to the ticket's.
    if (ticket.access_key && ticket.secret_key) {
      options.s3.credentials = objstore::s3::AwsCredentials{*ticket.access_key, *ticket.secret_key, ""};
    }
  });
}

}  // namespace corvane::tessaly_cli::settings
