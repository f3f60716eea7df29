/*
 * Talks to an S3-compatible service by turning object operations into signed HTTP requests and the
 * XML or header replies back into metadata, pages and errors. s3_config() settles endpoint, region
 * and addressing style first, and make_s3_store() builds the store from the result. From then on
 * put, stat, get, delete and list go through call(), which signs and sends, while non-2xx replies
 * in stat and list become errors through status_error(). The store's own methods leave its members
 * unchanged after construction, so calls share nothing but configuration and the HTTP client.
 */
#include "corvane-objstore/src/s3/s3_store.h"

#include <fmt/core.h>

#include "corvane-base/src/hash/sha256.h"
#include "corvane-objstore/src/rest_store.h"
#include "corvane-objstore/src/store_errors.h"
#include "corvane-objstore/src/xml_scan.h"

namespace corvane::objstore::s3 {
namespace s3_store_detail {

// Payload hash for requests without a body. call() uses it by default, so a caller that passes a
// body must pass that body's own hash too, as put() does; otherwise the signature would not match
// what is sent.
constexpr std::string_view kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class S3Store final : public RestObjectStore {
 public:
  S3Store(std::string uri, S3Config config, std::shared_ptr<http::HttpClient> client)
      : uri_(std::move(uri)), config_(std::move(config)), client_(std::move(client)) {}

  const std::string& uri() const override { return uri_; }

  // The metadata is assembled from the request and the reply headers, with no second round trip:
  // length from bytes.size(), etag and version from the response. The modification time stays
  // unset. Bad paths are refused before anything is sent, including names ending in '/'.
  Result<ObjectMeta> put(std::string_view path, std::string_view bytes, const PutOptions& options) override {
    CORVANE_TRY(validate_object_path(path, false));
    std::vector<std::pair<std::string, std::string>> headers;
    if (options.if_match) headers.emplace_back("if-match", *options.if_match);
    if (options.if_not_exists) headers.emplace_back("if-none-match", "*");
    CORVANE_ASSIGN_OR_RETURN(http::HttpResponse response,
                             call("PUT", key(path), {}, headers, bytes, hash::sha256_hex(bytes)));
    // Integer division keeps the status class, so 200 and 204 give 2 and pass, while 412 gives 4
    // and goes to put_error() along with the options that made the write conditional.
    if (response.status / 100 != 2) return fail(put_error(response, path, options));
    ObjectMeta meta;
    meta.path = std::string(path);
    meta.mode = EntryMode::file;
    meta.content_length = bytes.size();
    meta.etag = response.header("etag");
    meta.version = response.header("x-amz-version-id");
    return meta;
  }

 private:
  std::string key(std::string_view path) const override { return join_key(config_.root_prefix, path); }
  // S3 returns at most 1000 keys per listing reply, so a larger value would not make pages longer.
  int list_page_size() const override { return 1000; }

  Result<std::optional<ObjectMeta>> stat_file(std::string_view path) override {
    CORVANE_ASSIGN_OR_RETURN(http::HttpResponse response, call("HEAD", key(path), {}, {}, ""));
    // A missing object is an answer here, not a failure, so 404 has to be tested before the
    // general status check, which would turn it into an error.
    if (response.status == 404) return std::nullopt;
    if (response.status / 100 != 2) return fail(status_error(response, "stat", path, false));
    return file_meta_from_headers(path, response, "x-amz-version-id");
  }

  Result<http::HttpResponse> send_get(std::string_view path, std::optional<std::string> range_header,
                                      std::function<bool(std::string_view)> sink) override {
    std::vector<std::pair<std::string, std::string>> headers;
    if (range_header) headers.emplace_back("range", std::move(*range_header));
    // The hash is spelled out only because the sink comes after it in the parameter list; a GET
    // has no body.
    return call("GET", key(path), {}, std::move(headers), "", std::string(kEmptyHash), std::move(sink));
  }

  Result<http::HttpResponse> send_delete(std::string_view path) override {
    return call("DELETE", key(path), {}, {}, "");
  }

  // The request path for a key (or the bucket itself for an empty key).
  std::string canonical_path(std::string_view key) const {
    // With bucket "b", key "x" and an empty base path this gives "/b/x" path-style and "/x"
    // virtual-hosted. An empty key leaves the trailing slash, "/b/" or "/", which is the path
    // list_page() uses. The result is already encoded and serves both as signed path and as URL
    // path, so it must not be encoded again.
    std::string out = config_.endpoint.base_path;
    if (!config_.virtual_host) out += "/" + http::uri_encode(config_.bucket, false);
    out += "/" + http::uri_encode(key, true);
    return out;
  }

  std::string authority() const {
    return config_.virtual_host ? config_.bucket + "." + config_.endpoint.authority : config_.endpoint.authority;
  }

  // Builds the signing input first and derives the HTTP request from it, so path, query and
  // headers are the same in both. `query` takes raw names and values, since encoding happens in
  // sigv4_canonical_query(). `key` is the full key with the root prefix, not a store-relative
  // path.
  Result<http::HttpResponse> call(std::string method, std::string_view key,
                                  std::vector<std::pair<std::string, std::string>> query,
                                  std::vector<std::pair<std::string, std::string>> headers, std::string_view body,
                                  std::string payload_hash = std::string(kEmptyHash),
                                  std::function<bool(std::string_view)> sink = {}) {
    SigV4Request sig;
    sig.method = method;
    sig.canonical_uri = canonical_path(key);
    sig.query = std::move(query);
    sig.payload_hash = std::move(payload_hash);
    sig.headers = std::move(headers);
    sig.headers.emplace_back("host", authority());
    // Read once and used for both the x-amz-date header and the signature; two clock readings
    // could differ and make the service reject the request.
    const std::string date = amz_date(std::chrono::system_clock::now());
    sig.headers.emplace_back("x-amz-date", date);
    sig.headers.emplace_back("x-amz-content-sha256", sig.payload_hash);
    // The token joins sig.headers before signing because it must be covered by the signature. Any
    // further header to be signed belongs above the sigv4_authorization() call as well.
    if (config_.credentials && !config_.credentials->session_token.empty()) {
      sig.headers.emplace_back("x-amz-security-token", config_.credentials->session_token);
    }
    http::HttpRequest request;
    request.method = method;
    request.url = config_.endpoint.scheme + "://" + authority() + sig.canonical_uri;
    const std::string query_text = sigv4_canonical_query(sig.query);
    if (!query_text.empty()) request.url += "?" + query_text;
    for (const auto& [name, value] : sig.headers) {
      // The host is signed but not passed on as an explicit header; the URL above carries the same
      // authority.
      if (name != "host") request.headers.push_back({name, value});
    }
    if (config_.credentials) {
      request.headers.push_back(
          {"authorization", sigv4_authorization(sig, *config_.credentials, date, config_.region, "s3")});
    }
    request.body = body;
    request.timeout = config_.timeout;
    request.body_sink = std::move(sink);
    return client_->send(request);
  }

  Error status_error(const http::HttpResponse& response, std::string_view op, std::string_view path,
                     bool conditional) const override {
    // A reply to HEAD has no body, so for stat_file() both texts are empty and the error rests on
    // the status alone.
    const std::string code = xml_first_text(response.body, "Code").value_or("");
    const std::string message = xml_first_text(response.body, "Message").value_or("");
    Error error = http_status_error(response.status, op, path, code, message, conditional);
    // The rate_limited detail makes is_temporary_error() true, so the retry layer repeats a
    // throttled request whatever kind http_status_error() gave it.
    if (code == "SlowDown" || code == "Throttling") return std::move(error).with_detail(Detail::rate_limited);
    return error;
  }

  // Fetches one page. The caller passes an empty token for the first page and then next_token from
  // the page before; an empty next_token in the result marks the last page. key_prefix must begin
  // with the root prefix, because substr() below throws if it is shorter.
  Result<ListPage> list_page(const std::string& key_prefix, bool recursive, const std::string& token,
                            int max_keys) override {
    std::vector<std::pair<std::string, std::string>> query{{"list-type", "2"}, {"prefix", key_prefix},
                                                           {"max-keys", std::to_string(max_keys)}};
    // With the delimiter, S3 folds deeper keys into CommonPrefixes: "a/x" and "a/y" listed from
    // the root come back as the single prefix "a/". Without it, the keys come back in full as
    // Contents.
    if (!recursive) query.emplace_back("delimiter", "/");
    if (!token.empty()) query.emplace_back("continuation-token", token);
    CORVANE_ASSIGN_OR_RETURN(http::HttpResponse response, call("GET", "", query, {}, ""));
    const std::string_view shown = std::string_view(key_prefix).substr(config_.root_prefix.size());
    if (response.status / 100 != 2) return fail(status_error(response, "list", shown, false));
    ListPage page;
    const std::string_view body = response.body;
    for (std::string_view contents : xml_elements(body, "Contents")) {
      auto path = path_below_root(config_.root_prefix, xml_first_text(contents, "Key").value_or(""));
      if (!path || path->back() == '/') continue;  // '/': folder markers some tools create
      ObjectMeta meta;
      meta.path = std::move(*path);
      meta.mode = EntryMode::file;
      meta.content_length = parse_u64(xml_first_text(contents, "Size"));
      if (auto lm = xml_first_text(contents, "LastModified")) meta.last_modified_unix_ms = parse_http_or_iso_date_ms(*lm);
      meta.etag = xml_first_text(contents, "ETag");
      page.entries.push_back(std::move(meta));
    }
    for (std::string_view common : xml_elements(body, "CommonPrefixes")) {
      auto path = path_below_root(config_.root_prefix, xml_first_text(common, "Prefix").value_or(""));
      if (path) page.entries.push_back(directory_entry(std::move(*path)));
    }
    // A reply without IsTruncated counts as the last page.
    if (xml_first_text(body, "IsTruncated").value_or("false") == "true") {
      page.next_token = xml_first_text(body, "NextContinuationToken").value_or("");
      // Ending here would silently drop every key after this page.
      if (page.next_token.empty()) {
        return fail(Error(Detail::invalid_data,
                          fmt::format("list {}: truncated listing page carries no continuation token", shown)));
      }
    }
    return page;
  }

  std::string uri_;
  S3Config config_;
  std::shared_ptr<http::HttpClient> client_;
};

}  // namespace s3_store_detail

// The region is settled before the endpoint because the default endpoint's host name contains it.
// The timeout is not taken from the options and keeps the default of S3Config.
Result<S3Config> s3_config(std::string bucket, std::string root_prefix, const S3Options& options) {
  S3Config config;
  config.bucket = std::move(bucket);
  config.root_prefix = std::move(root_prefix);
  config.region = options.region.value_or("us-east-1");
  if (options.endpoint) {
    CORVANE_ASSIGN_OR_RETURN(config.endpoint, parse_endpoint(*options.endpoint, options.allow_http, "AWS_ALLOW_HTTP"));
    // The addressing option takes effect only with a custom endpoint; the default endpoint decides
    // by the bucket name.
    config.virtual_host = options.virtual_hosted_style;
  } else {
    CORVANE_ASSIGN_OR_RETURN(config.endpoint,
                             parse_endpoint(fmt::format("https://s3.{}.amazonaws.com", config.region), false, ""));
    // A bucket name with a dot falls back to path style: "my.data" as a host prefix would add two
    // labels, and a wildcard TLS certificate covers just one.
    config.virtual_host = config.bucket.find('.') == std::string::npos;
  }
  config.credentials = options.credentials;
  return config;
}

std::string describe(const S3Config& config) {
  return fmt::format("S3Config {{ bucket: {}, prefix: {}, endpoint: {}, virtual_host: {}, region: {}, "
                     "access_key_id: {}, secret_access_key: {}, session_token: {} }}",
                     config.bucket, config.root_prefix, config.endpoint.url(), config.virtual_host, config.region,
                     config.credentials ? config.credentials->access_key_id : "<none>",
                     config.credentials ? "<redacted>" : "<none>",
                     config.credentials && !config.credentials->session_token.empty() ? "<redacted>" : "<none>");
}

// Returns the bare store with no retry layer, so a caller that wants retries passes the result to
// with_retry_layer().
std::shared_ptr<ObjectStore> make_s3_store(std::string uri, S3Config config, std::shared_ptr<http::HttpClient> client) {
  return std::make_shared<s3_store_detail::S3Store>(std::move(uri), std::move(config), std::move(client));
}

}  // namespace corvane::objstore::s3
