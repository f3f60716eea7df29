/*
 * Talks to the JSON API of Google Cloud Storage. gcs_config() settles the endpoint and the token
 * source, and make_gcs_store() wraps the result in a store. Uploads, metadata lookups, downloads,
 * deletes and listings all build a URL and pass through call(), which encodes the query, adds the
 * bearer token and sends the request. Answers come back as raw responses; put(), stat_file() and
 * list_page() check the status before they parse JSON. The object generation links reads to
 * conditional writes: it is reported as the version and accepted as the If-Match token.
 */
#include "corvane-objstore/src/gcs/gcs_store.h"

#include <fstream>
#include <sstream>

#include <fmt/core.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-objstore/src/rest_store.h"
#include "corvane-objstore/src/store_errors.h"

namespace corvane::objstore::gcs {
namespace gcs_store_detail {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The API sends 64-bit values such as size and generation as JSON strings. Numbers are accepted
// too, by their original text, so no digits are lost in a floating-point conversion. A missing
// member or one of another type gives "".
std::string member_text(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  if (m == nullptr) return "";
  if (m->is_string()) return m->as_string();
  if (m->is_number()) return m->as_number().text;
  return "";
}

ObjectMeta meta_from_json(const json::Value& v, std::string path) {
  ObjectMeta meta;
  meta.path = std::move(path);
  meta.mode = EntryMode::file;
  meta.content_length = parse_u64(member_text(v, "size"));
  if (auto t = member_text(v, "updated"); !t.empty()) meta.last_modified_unix_ms = parse_http_or_iso_date_ms(t);
  // The generation identifies one stored state of the object, and put() takes this text back as
  // its if_match token.
  if (auto g = member_text(v, "generation"); !g.empty()) meta.version = g;
  return meta;
}

// Decides whether a token can be a generation: "1700000000000001" passes, while an empty string or
// a quoted ETag does not.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

class GcsStore final : public RestObjectStore {
 public:
  GcsStore(std::string uri, GcsConfig config, std::shared_ptr<http::HttpClient> client)
      : uri_(std::move(uri)), config_(std::move(config)), client_(std::move(client)) {}

  const std::string& uri() const override { return uri_; }

  Result<ObjectMeta> put(std::string_view path, std::string_view bytes, const PutOptions& options) override {
    CORVANE_TRY(validate_object_path(path, false));
    // A media upload carries the whole object as the body of a single request, so the object name
    // travels in the query instead of the URL path.
    Pairs query{{"uploadType", "media"}, {"name", key(path)}};
    if (options.if_match) {
      // A token of another form is refused before anything is sent, so the caller gets a clear
      // error and the object is not touched.
      if (!all_digits(*options.if_match)) {
        return fail(storage_error(Detail::invalid_data, "put", path,
                                  "GCS conditional writes take the object generation as their token"));
      }
      query.emplace_back("ifGenerationMatch", *options.if_match);
    }
    // Generation 0 matches only when no live object has this name, which makes the upload
    // create-only.
    if (options.if_not_exists) query.emplace_back("ifGenerationMatch", "0");
    const std::string url = config_.endpoint.url() + "/upload/storage/v1/b/" + http::uri_encode(config_.bucket, false) + "/o";
    CORVANE_ASSIGN_OR_RETURN(http::HttpResponse response,
                             call("POST", url, query, {{"Content-Type", "application/octet-stream"}}, bytes));
    if (response.status / 100 != 2) return fail(put_error(response, path, options));
    auto parsed = json::parse(response.body);
    // The server has already accepted the upload at this point, so this error does not mean the
    // object was left unwritten.
    if (!parsed) return fail(storage_error(Detail::invalid_data, "put", path, "upload answer is not JSON"));
    return meta_from_json(*parsed, std::string(path));
  }

 private:
  int list_page_size() const override { return 1000; }

  Result<std::optional<ObjectMeta>> stat_file(std::string_view path) override {
    CORVANE_ASSIGN_OR_RETURN(http::HttpResponse response, call("GET", object_url(path), {}, {}, ""));
    // Absence is a normal answer to a stat, so it becomes an empty optional before the general
    // status check turns other failures into errors.
    if (response.status == 404) return std::nullopt;
    if (response.status / 100 != 2) return fail(status_error(response, "stat", path, false));
    auto parsed = json::parse(response.body);
    if (!parsed) return fail(storage_error(Detail::invalid_data, "stat", path, "object metadata is not JSON"));
    return meta_from_json(*parsed, std::string(path));
  }

  Result<http::HttpResponse> send_get(std::string_view path, std::optional<std::string> range_header,
                                      std::function<bool(std::string_view)> sink) override {
    Pairs headers;
    if (range_header) headers.emplace_back("Range", std::move(*range_header));
    // alt=media asks for the object's bytes; the same URL without it returns the metadata JSON
    // that stat_file() reads.
    return call("GET", object_url(path), {{"alt", "media"}}, std::move(headers), "", std::move(sink));
  }

  Result<http::HttpResponse> send_delete(std::string_view path) override {
    return call("DELETE", object_url(path), {}, {}, "");
  }

  std::string key(std::string_view path) const override { return join_key(config_.root_prefix, path); }

  std::string bucket_url() const {
    return config_.endpoint.url() + "/storage/v1/b/" + http::uri_encode(config_.bucket, false) + "/o";
  }
  // The API takes the object name as one path segment, so a '/' inside the key has to be
  // percent-encoded.
  std::string object_url(std::string_view path) const { return bucket_url() + "/" + http::uri_encode(key(path), false); }

  // The url must come without a query, because one is appended here: the pairs a=1 and b=2 become
  // "?a=1&b=2". An HTTP error status is not turned into an Error, so callers have to check
  // response.status themselves.
  Result<http::HttpResponse> call(std::string method, std::string url, const Pairs& query, Pairs headers,
                                  std::string_view body, std::function<bool(std::string_view)> sink = {}) {
    http::HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    std::string query_text;
    for (const auto& [k, v] : query) {
      query_text += query_text.empty() ? "?" : "&";
      query_text += http::uri_encode(k, false) + "=" + http::uri_encode(v, false);
    }
    request.url += query_text;
    for (auto& [name, value] : headers) request.headers.push_back({name, value});
    // The token source is asked on each request, so a token renewed by the source is picked up
    // without rebuilding the store. Without a source the request goes out unsigned.
    if (config_.tokens) {
      auto token = config_.tokens->access_token();
      if (!token) return fail(std::move(token).error().context("obtain GCS access token"));
      request.headers.push_back({"Authorization", "Bearer " + *token});
    }
    request.body = body;
    request.timeout = config_.timeout;
    request.body_sink = std::move(sink);
    return client_->send(request);
  }

  // Takes the text from error.message in the JSON answer. A body that is not JSON, or has no such
  // member, leaves the message empty, and the status still determines the error.
  Error status_error(const http::HttpResponse& response, std::string_view op, std::string_view path,
                     bool conditional) const override {
    std::string message;
    if (auto parsed = json::parse(response.body); parsed) {
      if (const json::Value* error = parsed->find("error"); error != nullptr) message = member_text(*error, "message");
    }
    return http_status_error(response.status, op, path, "", message, conditional);
  }

  Result<ListPage> list_page(const std::string& key_prefix, bool recursive, const std::string& token,
                            int max_results) override {
    Pairs query{{"prefix", key_prefix}, {"maxResults", std::to_string(max_results)}};
    // With the delimiter, deeper names are folded into "prefixes": for prefix "a/", the objects
    // "a/x" and "a/b/y" give the item "a/x" and the prefix "a/b/". Without it every object below
    // the prefix comes back as an item.
    if (!recursive) query.emplace_back("delimiter", "/");
    if (!token.empty()) query.emplace_back("pageToken", token);
    CORVANE_ASSIGN_OR_RETURN(http::HttpResponse response, call("GET", bucket_url(), query, {}, ""));
    // Error texts show the prefix relative to the store's root. key_prefix must therefore begin
    // with root_prefix; substr throws if it is shorter.
    const std::string_view shown = std::string_view(key_prefix).substr(config_.root_prefix.size());
    if (response.status / 100 != 2) return fail(status_error(response, "list", shown, false));
    auto parsed = json::parse(response.body);
    if (!parsed) return fail(storage_error(Detail::invalid_data, "list", shown, "listing is not JSON"));
    ListPage page;
    if (const json::Value* items = parsed->find("items"); items != nullptr && items->is_array()) {
      for (const json::Value& item : items->as_array()) {
        auto path = path_below_root(config_.root_prefix, member_text(item, "name"));
        // Names ending in '/' are placeholder objects that some tools create for folders, so they
        // are not reported as files.
        if (!path || path->back() == '/') continue;
        page.entries.push_back(meta_from_json(item, std::move(*path)));
      }
    }
    if (const json::Value* prefixes = parsed->find("prefixes"); prefixes != nullptr && prefixes->is_array()) {
      for (const json::Value& p : prefixes->as_array()) {
        if (!p.is_string()) continue;
        auto path = path_below_root(config_.root_prefix, p.as_string());
        if (path) page.entries.push_back(directory_entry(std::move(*path)));
      }
    }
    // The API leaves nextPageToken out on the last page, which gives an empty token here. A
    // non-empty one is passed back in as token to fetch the following page.
    page.next_token = member_text(*parsed, "nextPageToken");
    return page;
  }

  std::string uri_;
  GcsConfig config_;
  std::shared_ptr<http::HttpClient> client_;
};

// Returns the file's text unparsed. The error names only the path, so no key material gets into
// it.
Result<std::string> read_key_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error(Detail::not_found, fmt::format("read service-account key file {}", path)));
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace gcs_store_detail

using namespace gcs_store_detail;

// An explicit endpoint wins over the emulator host, which wins over the public service. For
// credentials, an inline key wins over a key file, and either is used even with an emulator or
// skip_signature. Without a key, tokens come from the metadata server, unless an emulator or
// skip_signature is set; then config.tokens stays unset and requests are unsigned.
Result<GcsConfig> gcs_config(std::string bucket, std::string root_prefix, const GcsOptions& options,
                             std::shared_ptr<http::HttpClient> client) {
  GcsConfig config;
  config.bucket = std::move(bucket);
  config.root_prefix = std::move(root_prefix);
  const auto& emulator = options.emulator_host;
  const bool allow_http = emulator.has_value() || options.allow_http;
  std::string endpoint = options.endpoint.value_or(emulator.value_or("https://storage.googleapis.com"));
  if (endpoint.find("://") == std::string::npos) endpoint = "http://" + endpoint;
  CORVANE_ASSIGN_OR_RETURN(config.endpoint, parse_endpoint(endpoint, allow_http, "GCS_ALLOW_HTTP"));

  std::optional<std::string> key_text = options.service_account_key;
  if (!key_text && options.service_account_path) {
    CORVANE_ASSIGN_OR_RETURN(std::string text, read_key_file(*options.service_account_path));
    key_text = std::move(text);
  }
  if (key_text) {
    CORVANE_ASSIGN_OR_RETURN(ServiceAccountKey key, parse_service_account_json(*key_text));
    // Called only for its check; the parsed endpoint is dropped. The token address comes from the
    // key file and must meet the same http rule as the storage endpoint. This has to precede the
    // next statement, which moves the key away.
    CORVANE_TRY(parse_endpoint(key.token_uri, allow_http, "GCS_ALLOW_HTTP"));
    config.tokens = make_service_account_token_source(std::move(key), std::string(kGcsReadWriteScope), client);
  } else if (!emulator && !options.skip_signature) {
    // The metadata service is reached over plain http whatever allow_http says, since that setting
    // covers only the storage and token endpoints.
    const std::string host = options.metadata_host.value_or("169.254.169.254");
    config.tokens = make_metadata_token_source("http://" + host, client);
  }
  return config;
}

std::shared_ptr<ObjectStore> make_gcs_store(std::string uri, GcsConfig config, std::shared_ptr<http::HttpClient> client) {
  return std::make_shared<GcsStore>(std::move(uri), std::move(config), std::move(client));
}

}  // namespace corvane::objstore::gcs
