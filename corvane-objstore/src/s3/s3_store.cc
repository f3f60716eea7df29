#include "corvane-objstore/src/s3/s3_store.h"

#include <fmt/core.h>

#include "corvane-base/src/hash/sha256.h"
#include "corvane-objstore/src/list_prefix.h"
#include "corvane-objstore/src/store_errors.h"
#include "corvane-objstore/src/xml_scan.h"

namespace corvane::objstore::s3 {
namespace s3_store_detail {

constexpr std::string_view kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class S3Store final : public ObjectStore {
 public:
  S3Store(std::string uri, S3Config config, std::shared_ptr<http::HttpClient> client)
      : uri_(std::move(uri)), config_(std::move(config)), client_(std::move(client)) {}

  const std::string& uri() const override { return uri_; }

  Result<std::optional<ObjectMeta>> stat(std::string_view path) override {
    CORVANE_TRY(validate_object_path(path, true));
    if (path.back() == '/') {
      CORVANE_ASSIGN_OR_RETURN(Page page, list_page(join_key(config_.root_prefix, path), false, "", 1));
      if (page.entries.empty()) return std::nullopt;
      ObjectMeta meta;
      meta.path = std::string(path);
      meta.mode = EntryMode::directory;
      return meta;
    }
    CORVANE_ASSIGN_OR_RETURN(http::HttpResponse response, call("HEAD", object_key(path), {}, {}, ""));
    if (response.status == 404) return std::nullopt;
    if (response.status / 100 != 2) return fail(status_error(response, "stat", path, false));
    return meta_from_headers(path, response);
  }

  Result<std::string> read(std::string_view path, std::optional<ByteRange> range) override {
    CORVANE_TRY(validate_object_path(path, true));
    if (path.back() == '/') return fail(storage_error(Detail::is_a_directory, "read", path, "is a directory"));
    std::vector<std::pair<std::string, std::string>> headers;
    if (range) {
      if (range->length == 0) {
        CORVANE_ASSIGN_OR_RETURN(auto meta, stat(path));
        if (!meta) return fail(storage_error(Detail::not_found, "read", path, "HTTP 404"));
        return std::string();
      }
      headers.emplace_back("range", fmt::format("bytes={}-{}", range->offset, range->offset + range->length - 1));
    }
    CORVANE_ASSIGN_OR_RETURN(http::HttpResponse response, call("GET", object_key(path), {}, headers, ""));
    if (response.status == 416) return std::string();  // the range starts at or past the end
    if (response.status / 100 != 2) return fail(status_error(response, "read", path, false));
    if (range && response.status == 200 && response.body.size() > range->length) {
      // A server that ignored the Range header: cut the answer ourselves.
      if (range->offset >= response.body.size()) return std::string();
      return response.body.substr(range->offset, range->length);
    }
    return std::move(response.body);
  }

  Status read_stream(std::string_view path, std::optional<ByteRange> range,
                     const std::function<bool(std::string_view)>& sink) override {
    CORVANE_TRY(validate_object_path(path, false));
    std::vector<std::pair<std::string, std::string>> headers;
    if (range) {
      if (range->length == 0) {
        CORVANE_TRY(read(path, range));  // existence check only
        return {};
      }
      headers.emplace_back("range", fmt::format("bytes={}-{}", range->offset, range->offset + range->length - 1));
    }
    bool stopped = false;
    auto response = call("GET", object_key(path), {}, headers, "", std::string(kEmptyHash),
                         [&](std::string_view chunk) { return stopped = !sink(chunk), !stopped; });
    if (!response) {
      if (stopped) return {};
      return fail(std::move(response).error());
    }
    if (response->status == 416) return {};
    if (response->status / 100 != 2) return fail(status_error(*response, "read", path, false));
    return {};
  }

  Result<ObjectMeta> put(std::string_view path, std::string_view bytes, const PutOptions& options) override {
    CORVANE_TRY(validate_object_path(path, false));
    std::vector<std::pair<std::string, std::string>> headers;
    if (options.if_match) headers.emplace_back("if-match", *options.if_match);
    if (options.if_not_exists) headers.emplace_back("if-none-match", "*");
    const bool conditional = options.if_match || options.if_not_exists;
    CORVANE_ASSIGN_OR_RETURN(http::HttpResponse response,
                             call("PUT", object_key(path), {}, headers, bytes, hash::sha256_hex(bytes)));
    if (response.status / 100 != 2) {
      Error error = status_error(response, "put", path, conditional);
      if (options.if_not_exists && error.detail() == Detail::condition_not_met) {
        return fail(std::move(error).with_detail(Detail::already_exists));
      }
      return fail(std::move(error));
    }
    ObjectMeta meta;
    meta.path = std::string(path);
    meta.mode = EntryMode::file;
    meta.content_length = bytes.size();
    meta.etag = response.header("etag");
    meta.version = response.header("x-amz-version-id");
    return meta;
  }

  Result<std::vector<ObjectMeta>> list(std::string_view raw_prefix, bool recursive) override {
    CORVANE_ASSIGN_OR_RETURN(const std::string prefix, normalize_list_prefix(raw_prefix));
    std::vector<ObjectMeta> out;
    std::string token;
    do {
      CORVANE_ASSIGN_OR_RETURN(Page page, list_page(join_key(config_.root_prefix, prefix), recursive, token, 1000));
      for (auto& e : page.entries) out.push_back(std::move(e));
      token = std::move(page.next_token);
    } while (!token.empty());
    sort_listing(out);
    return out;
  }

  Status remove(std::string_view path) override {
    CORVANE_TRY(validate_object_path(path, false));
    CORVANE_ASSIGN_OR_RETURN(http::HttpResponse response, call("DELETE", object_key(path), {}, {}, ""));
    if (response.status / 100 == 2 || response.status == 404) return {};
    return fail(status_error(response, "delete", path, false));
  }

  Status remove_all(std::string_view prefix) override {
    CORVANE_ASSIGN_OR_RETURN(std::vector<ObjectMeta> entries, list(prefix, true));
    for (const auto& e : entries) CORVANE_TRY(remove(e.path));
    return {};
  }

 private:
  struct Page {
    std::vector<ObjectMeta> entries;
    std::string next_token;
  };

  std::string object_key(std::string_view path) const { return join_key(config_.root_prefix, path); }

  // The request path for a key (or the bucket itself for an empty key).
  std::string canonical_path(std::string_view key) const {
    std::string out = config_.endpoint.base_path;
    if (!config_.virtual_host) out += "/" + http::uri_encode(config_.bucket, false);
    out += "/" + http::uri_encode(key, true);
    return out;
  }

  std::string authority() const {
    return config_.virtual_host ? config_.bucket + "." + config_.endpoint.authority : config_.endpoint.authority;
  }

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
    const std::string date = amz_date(std::chrono::system_clock::now());
    sig.headers.emplace_back("x-amz-date", date);
    sig.headers.emplace_back("x-amz-content-sha256", sig.payload_hash);
    if (config_.credentials && !config_.credentials->session_token.empty()) {
      sig.headers.emplace_back("x-amz-security-token", config_.credentials->session_token);
    }
    http::HttpRequest request;
    request.method = method;
    request.url = config_.endpoint.scheme + "://" + authority() + sig.canonical_uri;
    const std::string query_text = sigv4_canonical_query(sig.query);
    if (!query_text.empty()) request.url += "?" + query_text;
    for (const auto& [name, value] : sig.headers) {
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
                     bool conditional) const {
    const std::string code = xml_first_text(response.body, "Code").value_or("");
    const std::string message = xml_first_text(response.body, "Message").value_or("");
    Error error = http_status_error(response.status, op, path, code, message, conditional);
    if (code == "SlowDown" || code == "Throttling") return std::move(error).with_detail(Detail::rate_limited);
    return error;
  }

  ObjectMeta meta_from_headers(std::string_view path, const http::HttpResponse& response) const {
    ObjectMeta meta;
    meta.path = std::string(path);
    meta.mode = EntryMode::file;
    meta.content_length = parse_u64(response.header("content-length"));
    if (auto lm = response.header("last-modified")) meta.last_modified_unix_ms = parse_http_or_iso_date_ms(*lm);
    meta.etag = response.header("etag");
    meta.version = response.header("x-amz-version-id");
    return meta;
  }

  Result<Page> list_page(const std::string& key_prefix, bool recursive, const std::string& token, int max_keys) {
    std::vector<std::pair<std::string, std::string>> query{{"list-type", "2"}, {"prefix", key_prefix},
                                                           {"max-keys", std::to_string(max_keys)}};
    if (!recursive) query.emplace_back("delimiter", "/");
    if (!token.empty()) query.emplace_back("continuation-token", token);
    CORVANE_ASSIGN_OR_RETURN(http::HttpResponse response, call("GET", "", query, {}, ""));
    const std::string_view shown = std::string_view(key_prefix).substr(config_.root_prefix.size());
    if (response.status / 100 != 2) return fail(status_error(response, "list", shown, false));
    Page page;
    const std::string_view body = response.body;
    for (std::string_view contents : xml_elements(body, "Contents")) {
      const std::string key = xml_first_text(contents, "Key").value_or("");
      if (key.size() <= config_.root_prefix.size() || !key.starts_with(config_.root_prefix)) continue;
      if (key.back() == '/') continue;  // folder markers some tools create
      ObjectMeta meta;
      meta.path = key.substr(config_.root_prefix.size());
      meta.mode = EntryMode::file;
      meta.content_length = parse_u64(xml_first_text(contents, "Size"));
      if (auto lm = xml_first_text(contents, "LastModified")) meta.last_modified_unix_ms = parse_http_or_iso_date_ms(*lm);
      meta.etag = xml_first_text(contents, "ETag");
      page.entries.push_back(std::move(meta));
    }
    for (std::string_view common : xml_elements(body, "CommonPrefixes")) {
      const std::string key = xml_first_text(common, "Prefix").value_or("");
      if (key.size() <= config_.root_prefix.size() || !key.starts_with(config_.root_prefix)) continue;
      ObjectMeta meta;
      meta.path = key.substr(config_.root_prefix.size());
      meta.mode = EntryMode::directory;
      page.entries.push_back(std::move(meta));
    }
    if (xml_first_text(body, "IsTruncated").value_or("false") == "true") {
      page.next_token = xml_first_text(body, "NextContinuationToken").value_or("");
    }
    return page;
  }

  std::string uri_;
  S3Config config_;
  std::shared_ptr<http::HttpClient> client_;
};

}  // namespace s3_store_detail

Result<S3Config> s3_config_from_env(std::string bucket, std::string root_prefix) {
  S3Config config;
  config.bucket = std::move(bucket);
  config.root_prefix = std::move(root_prefix);
  config.region = env_setting("AWS_REGION").value_or(env_setting("AWS_DEFAULT_REGION").value_or("us-east-1"));
  auto endpoint = env_setting("AWS_ENDPOINT_URL_S3");
  if (!endpoint) endpoint = env_setting("AWS_ENDPOINT_URL");
  if (!endpoint) endpoint = env_setting("AWS_ENDPOINT");
  const bool allow_http = env_flag("AWS_ALLOW_HTTP");
  if (endpoint) {
    CORVANE_ASSIGN_OR_RETURN(config.endpoint, parse_endpoint(*endpoint, allow_http, "AWS_ALLOW_HTTP"));
    config.virtual_host = env_flag("AWS_VIRTUAL_HOSTED_STYLE_REQUEST");
  } else {
    CORVANE_ASSIGN_OR_RETURN(config.endpoint,
                             parse_endpoint(fmt::format("https://s3.{}.amazonaws.com", config.region), false, ""));
    config.virtual_host = config.bucket.find('.') == std::string::npos;
  }
  auto key_id = env_setting("AWS_ACCESS_KEY_ID");
  auto secret = env_setting("AWS_SECRET_ACCESS_KEY");
  if (key_id && secret) {
    config.credentials = AwsCredentials{*key_id, *secret, env_setting("AWS_SESSION_TOKEN").value_or("")};
  }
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

std::shared_ptr<ObjectStore> make_s3_store(std::string uri, S3Config config, std::shared_ptr<http::HttpClient> client) {
  return std::make_shared<s3_store_detail::S3Store>(std::move(uri), std::move(config), std::move(client));
}

}  // namespace corvane::objstore::s3
