/*
 * Implements the object store interface over the Azure Blob REST API. Reads, writes, deletes and
 * listings all become one call to azure_call, which builds the URL, authenticates the request and
 * sends it through the shared HTTP client. With an account key the request is signed from its
 * method, path, query and headers, so these must be final before signing; with a SAS token the
 * token joins the query instead. Responses are then turned into object metadata, list pages or
 * errors, with paths shown relative to the configured root prefix. The configuration is built
 * first, by azure_config or by hand, and the store keeps its own copy.
 */
#include "corvane-objstore/src/azure/azure_store.h"

#include <algorithm>
#include <map>

#include <fmt/core.h>

#include "corvane-base/src/encoding.h"
#include "corvane-base/src/hash/sha256.h"
#include "corvane-base/src/text.h"
#include "corvane-objstore/src/rest_store.h"
#include "corvane-objstore/src/store_errors.h"
#include "corvane-objstore/src/xml_scan.h"

namespace corvane::objstore::azure {
namespace azure_store_detail {

constexpr std::string_view kApiVersion = "2021-08-06";

// `lower` must already be lower case, since only the header's own name is folded. The first match
// wins. A missing header gives "", which keeps its line in the string to sign present but empty.
std::string header_value(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view lower) {
  for (const auto& [name, value] : headers) {
    if (ascii_lower(name) == lower) return value;
  }
  return "";
}

// Trims the value and shrinks each run of spaces to one, so "  a   b " becomes "a b". Only the
// space character is folded inside the value.
std::string collapse(std::string_view value) {
  value = trim_ascii_whitespace(value);
  std::string out;
  bool space = false;
  for (char c : value) {
    if (c == ' ') {
      if (!space) out.push_back(c);
      space = true;
    } else {
      out.push_back(c);
      space = false;
    }
  }
  return out;
}

// Listings can give the ETag without quotes while response headers carry them. Adding the quotes
// gives both sources the same form, so a token from a listing also works in If-Match: 0x8D becomes
// "0x8D". An empty ETag stays empty.
std::string quoted_etag(std::string etag) {
  if (etag.empty() || etag.front() == '"') return etag;
  return "\"" + etag + "\"";
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The private overrides are hooks for RestObjectStore: they send single requests, and the base
// class combines them into the remaining operations.
class AzureStore final : public RestObjectStore {
 public:
  AzureStore(std::string uri, AzureConfig config, std::shared_ptr<http::HttpClient> client)
      : uri_(std::move(uri)), config_(std::move(config)), client_(std::move(client)) {}

  const std::string& uri() const override { return uri_; }

  Result<ObjectMeta> put(std::string_view path, std::string_view bytes, const PutOptions& options) override {
    CORVANE_TRY(validate_object_path(path, false));
    // Content-Length is listed here for the signature; azure_call leaves it out of the headers it
    // hands to the client.
    Pairs headers{{"x-ms-blob-type", "BlockBlob"}, {"Content-Length", std::to_string(bytes.size())}};
    if (options.if_match) headers.emplace_back("If-Match", *options.if_match);
    if (options.if_not_exists) headers.emplace_back("If-None-Match", "*");
    CORVANE_ASSIGN_OR_RETURN(http::HttpResponse response, call("PUT", key(path), {}, headers, bytes));
    if (response.status / 100 != 2) return fail(put_error(response, path, options));
    ObjectMeta meta;
    meta.path = std::string(path);
    meta.mode = EntryMode::file;
    meta.content_length = bytes.size();
    // Returning the new ETag and version lets the caller make its next conditional write without a
    // stat in between.
    meta.etag = response.header("etag");
    meta.version = response.header("x-ms-version-id");
    if (auto lm = response.header("last-modified")) meta.last_modified_unix_ms = parse_http_or_iso_date_ms(*lm);
    return meta;
  }

 private:
  // The service returns at most 5000 entries per list request.
  int list_page_size() const override { return 5000; }

  Result<std::optional<ObjectMeta>> stat_file(std::string_view path) override {
    CORVANE_ASSIGN_OR_RETURN(http::HttpResponse response, call("HEAD", key(path), {}, {}, ""));
    // A missing blob is a normal answer here, not an error. Other failures of a HEAD come without
    // a body, so their error code can only come from the response header.
    if (response.status == 404) return std::nullopt;
    if (response.status / 100 != 2) return fail(status_error(response, "stat", path, false));
    return file_meta_from_headers(path, response, "x-ms-version-id");
  }

  Result<http::HttpResponse> send_get(std::string_view path, std::optional<std::string> range_header,
                                      std::function<bool(std::string_view)> sink) override {
    Pairs headers;
    // As an x-ms- header the range is signed among those headers, and the separate "range" line of
    // the string to sign stays empty.
    if (range_header) headers.emplace_back("x-ms-range", std::move(*range_header));
    return call("GET", key(path), {}, std::move(headers), "", std::move(sink));
  }

  Result<http::HttpResponse> send_delete(std::string_view path) override { return call("DELETE", key(path), {}, {}, ""); }

  std::string key(std::string_view path) const override { return join_key(config_.root_prefix, path); }

  Result<http::HttpResponse> call(std::string method, std::string_view blob, Pairs query, Pairs headers,
                                  std::string_view body, std::function<bool(std::string_view)> sink = {}) {
    return azure_call(config_, *client_, std::move(method), blob, std::move(query), std::move(headers), body,
                      std::move(sink));
  }

 public:
  // Static, so that a container can be created without a store object. An empty `blob` addresses
  // the container itself, as listing and container creation do. The HTTP status is not judged
  // here; each caller decides what counts as success.
  static Result<http::HttpResponse> azure_call(const AzureConfig& config, http::HttpClient& client, std::string method,
                                               std::string_view blob, Pairs query, Pairs headers,
                                               std::string_view body,
                                               std::function<bool(std::string_view)> sink = {}) {
    std::string path = config.endpoint.base_path + "/" + http::uri_encode(config.container, false);
    if (!blob.empty()) path += "/" + http::uri_encode(blob, true);
    // The date and version headers must be added before signing, because every x-ms- header is
    // part of the signature.
    headers.emplace_back("x-ms-date", http_date(std::chrono::system_clock::now()));
    headers.emplace_back("x-ms-version", std::string(kApiVersion));
    http::HttpRequest request;
    request.method = method;
    std::string query_text;
    for (const auto& [k, v] : query) {
      query_text += query_text.empty() ? "" : "&";
      query_text += http::uri_encode(k, false) + "=" + http::uri_encode(v, false);
    }
    // An account key takes precedence over a SAS token. With neither, the request is sent without
    // credentials.
    if (config.account_key) {
      // Signing takes the query as raw pairs, while the URL carries the encoded text built above;
      // the path is signed in its encoded form.
      SharedKeyRequest signing{method, path, query, headers};
      CORVANE_ASSIGN_OR_RETURN(std::string auth,
                               shared_key_authorization(signing, config.account, *config.account_key));
      headers.emplace_back("Authorization", std::move(auth));
    } else if (config.sas_token) {
      // The token is already a query string, so it is appended as it stands; encoding it again
      // would change its signature.
      query_text += (query_text.empty() ? "" : "&") + *config.sas_token;
    }
    request.url = config.endpoint.scheme + "://" + config.endpoint.authority + path;
    if (!query_text.empty()) request.url += "?" + query_text;
    for (auto& [name, value] : headers) {
      // Content-Length was needed only for signing; the client receives the body itself below.
      if (ascii_lower(name) != "content-length") request.headers.push_back({name, value});
    }
    request.body = body;
    request.timeout = config.timeout;
    request.body_sink = std::move(sink);
    return client.send(request);
  }

 private:
  Error status_error(const http::HttpResponse& response, std::string_view op, std::string_view path,
                     bool conditional) const override {
    // The header is tried first, then the XML body. Only the first line of the message is kept, as
    // Azure puts the request id and time on the lines after it.
    std::string code = response.header("x-ms-error-code").value_or("");
    if (code.empty()) code = xml_first_text(response.body, "Code").value_or("");
    const std::string message = xml_first_text(response.body, "Message").value_or("");
    const std::string first_line = message.substr(0, message.find('\n'));
    return http_status_error(response.status, op, path, code, first_line, conditional);
  }

  Result<ListPage> list_page(const std::string& key_prefix, bool recursive, const std::string& marker,
                            int max_results) override {
    Pairs query{{"restype", "container"}, {"comp", "list"}, {"prefix", key_prefix},
                {"maxresults", std::to_string(max_results)}};
    // With the delimiter the service groups deeper names into BlobPrefix elements, which become
    // directory entries; without it, blobs of every depth are listed.
    if (!recursive) query.emplace_back("delimiter", "/");
    if (!marker.empty()) query.emplace_back("marker", marker);
    CORVANE_ASSIGN_OR_RETURN(http::HttpResponse response, call("GET", "", query, {}, ""));
    // Errors show the prefix without the store's root. `key_prefix` must be at least as long as
    // the root prefix, or substr throws.
    const std::string_view shown = std::string_view(key_prefix).substr(config_.root_prefix.size());
    if (response.status / 100 != 2) return fail(status_error(response, "list", shown, false));
    ListPage page;
    // A view into `response`, which therefore has to stay alive through both loops.
    const std::string_view body = response.body;
    for (std::string_view blob : xml_elements(body, "Blob")) {
      auto path = path_below_root(config_.root_prefix, xml_first_text(blob, "Name").value_or(""));
      if (!path) continue;
      ObjectMeta meta;
      meta.path = std::move(*path);
      meta.mode = EntryMode::file;
      meta.content_length = parse_u64(xml_first_text(blob, "Content-Length"));
      if (auto lm = xml_first_text(blob, "Last-Modified")) meta.last_modified_unix_ms = parse_http_or_iso_date_ms(*lm);
      if (auto etag = xml_first_text(blob, "Etag")) meta.etag = quoted_etag(*etag);
      page.entries.push_back(std::move(meta));
    }
    for (std::string_view prefix : xml_elements(body, "BlobPrefix")) {
      auto path = path_below_root(config_.root_prefix, xml_first_text(prefix, "Name").value_or(""));
      if (path) page.entries.push_back(directory_entry(std::move(*path)));
    }
    // An empty marker means this was the last page; a marker passed back in continues the listing
    // from there.
    page.next_token = xml_first_text(body, "NextMarker").value_or("");
    return page;
  }

  std::string uri_;
  AzureConfig config_;
  std::shared_ptr<http::HttpClient> client_;
};

}  // namespace azure_store_detail

using namespace azure_store_detail;

// Builds the exact text the service rebuilds on its side, so order and line breaks matter. Twelve
// fixed lines come first, with empty ones for absent headers, then the sorted x-ms- headers, then
// the resource and query. A create-only put of 5 bytes has "PUT" on line one, "5" on line four and
// "*" on line ten.
std::string shared_key_string_to_sign(const SharedKeyRequest& request, std::string_view account) {
  const auto& h = request.headers;
  std::string length = header_value(h, "content-length");
  // Shared Key expects an empty field, not "0", for a request without a body.
  if (length == "0") length.clear();
  std::string out = request.method + "\n";
  out += header_value(h, "content-encoding") + "\n";
  out += header_value(h, "content-language") + "\n";
  out += length + "\n";
  out += header_value(h, "content-md5") + "\n";
  out += header_value(h, "content-type") + "\n";
  out += header_value(h, "date") + "\n";
  out += header_value(h, "if-modified-since") + "\n";
  out += header_value(h, "if-match") + "\n";
  out += header_value(h, "if-none-match") + "\n";
  out += header_value(h, "if-unmodified-since") + "\n";
  out += header_value(h, "range") + "\n";
  std::vector<std::pair<std::string, std::string>> ms;
  for (const auto& [name, value] : h) {
    const std::string lower = ascii_lower(name);
    if (lower.starts_with("x-ms-")) ms.emplace_back(lower, collapse(value));
  }
  // Names were lowered before sorting, so the order does not depend on how the caller wrote them.
  std::sort(ms.begin(), ms.end());
  for (const auto& [name, value] : ms) out += name + ":" + value + "\n";
  // The account is prefixed even if the path already starts with it. On an emulator endpoint this
  // gives "/devstoreaccount1/devstoreaccount1/lance/...".
  out += "/" + std::string(account) + request.encoded_path;
  // The map puts the parameters in order of their lowered names, so a listing yields comp,
  // maxresults, prefix, restype. Values sharing a name are sorted and joined with commas: b and a
  // give "a,b". Each parameter begins with its line break, so the text ends without one.
  std::map<std::string, std::vector<std::string>> params;
  for (const auto& [k, v] : request.query) params[ascii_lower(k)].push_back(v);
  for (auto& [k, values] : params) {
    std::sort(values.begin(), values.end());
    std::string joined;
    for (const auto& v : values) joined += (joined.empty() ? "" : ",") + v;
    out += "\n" + k + ":" + joined;
  }
  return out;
}

Result<std::string> shared_key_authorization(const SharedKeyRequest& request, std::string_view account,
                                             std::string_view base64_key) {
  auto key = base64_decode(base64_key);
  if (!key) return fail(Error(Detail::invalid_data, "Azure account key is not valid base64"));
  // The HMAC key is the decoded bytes, not the base64 text; building the string from a range keeps
  // zero bytes.
  const std::string key_text(key->begin(), key->end());
  const auto mac = hash::hmac_sha256(key_text, shared_key_string_to_sign(request, account));
  return fmt::format("SharedKey {}:{}", account, base64_encode(std::span<const std::uint8_t>(mac.data(), mac.size())));
}

Result<AzureConfig> azure_config(std::string container, std::string root_prefix, const AzureOptions& options) {
  AzureConfig config;
  config.container = std::move(container);
  config.root_prefix = std::move(root_prefix);
  const bool emulator = options.use_emulator;
  std::optional<std::string> account = options.account;
  if (!account && emulator) account = "devstoreaccount1";
  if (!account) {
    return fail(Error(Detail::invalid_data, "Azure Blob store needs AZURE_STORAGE_ACCOUNT_NAME"));
  }
  config.account = *account;
  config.account_key = options.account_key;
  if (options.sas_token) {
    // Leading question marks are dropped because azure_call puts in its own "?" or "&": "?sv=x" is
    // stored as "sv=x".
    std::string_view token = *options.sas_token;
    while (!token.empty() && token.front() == '?') token.remove_prefix(1);
    config.sas_token = std::string(token);
  }
  // The emulator's default endpoint is plain http, so choosing the emulator permits http as well.
  // An explicit endpoint replaces the default in either case.
  const bool allow_http = emulator || options.allow_http;
  std::string endpoint = options.endpoint.value_or(
      emulator ? "http://127.0.0.1:10000/" + config.account
               : fmt::format("https://{}.blob.core.windows.net", config.account));
  CORVANE_ASSIGN_OR_RETURN(config.endpoint, parse_endpoint(endpoint, allow_http, "AZURE_ALLOW_HTTP"));
  return config;
}

// For the key and the token only their presence is printed, so the text can go into logs without
// revealing them.
std::string describe(const AzureConfig& config) {
  return fmt::format("AzureConfig {{ account: {}, container: {}, prefix: {}, endpoint: {}, account_key: {}, "
                     "sas_token: {} }}",
                     config.account, config.container, config.root_prefix, config.endpoint.url(),
                     config.account_key ? "<redacted>" : "<none>", config.sas_token ? "<redacted>" : "<none>");
}

std::shared_ptr<ObjectStore> make_azure_store(std::string uri, AzureConfig config,
                                              std::shared_ptr<http::HttpClient> client) {
  return std::make_shared<AzureStore>(std::move(uri), std::move(config), std::move(client));
}

Status azure_create_container(const AzureConfig& config, http::HttpClient& client) {
  CORVANE_ASSIGN_OR_RETURN(http::HttpResponse response,
                           AzureStore::azure_call(config, client, "PUT", "", {{"restype", "container"}},
                                                  {{"Content-Length", "0"}}, ""));
  // 409 is accepted so that repeating the call for an existing container succeeds.
  if (response.status == 201 || response.status == 409) return {};
  return fail(http_status_error(response.status, "create container", config.container,
                                response.header("x-ms-error-code").value_or(""), "", false));
}

}  // namespace corvane::objstore::azure
