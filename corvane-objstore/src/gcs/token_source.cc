/*
 * Supplies bearer tokens and keeps the current one in memory until it is close to expiry. A
 * caching base class decides when a new token is needed and calls fetch, which one subclass
 * answers by posting a signed assertion and the other by querying the metadata server. Both hand
 * the HTTP answer to read_token_answer, which yields a token with its lifetime or a classified
 * error. One mutex per source covers both the cached token and the fetch.
 */
#include "corvane-objstore/src/gcs/token_source.h"

#include <chrono>
#include <mutex>

#include <fmt/core.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-objstore/src/gcs/jwt.h"
#include "corvane-objstore/src/store_errors.h"

namespace corvane::objstore::gcs {
namespace token_source_detail {

// A member that is absent and one of another JSON type look the same to the caller: both give
// nullopt.
std::optional<std::string> string_member(const json::Value& value, std::string_view key) {
  const json::Value* member = value.find(key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->as_string();
}

struct FetchedToken {
  std::string token;
  std::chrono::seconds expires_in{0};
};

// Reads {"access_token": ..., "expires_in": ...} from a token answer.
Result<FetchedToken> read_token_answer(const http::HttpResponse& response, std::string_view what) {
  if (response.status != 200) {
    Error error(fmt::format("{} token request failed: HTTP {}", what, response.status));
    // Throttling and server-side failures are marked unavailable, unlike a refusal: a 503 ends up
    // here, while a 400 or 403 becomes permission_denied below.
    if (response.status == 429 || response.status >= 500) {
      return fail(std::move(error).with_detail(Detail::rate_limited).with_kind(ErrorKind::unavailable));
    }
    return fail(std::move(error).with_detail(Detail::permission_denied));
  }
  auto parsed = json::parse(response.body);
  if (!parsed) return fail(Error(Detail::invalid_data, fmt::format("{} token answer is not JSON", what)));
  auto token = string_member(*parsed, "access_token");
  if (!token || token->empty()) return fail(Error(Detail::invalid_data, fmt::format("{} token answer has no access_token", what)));
  // A missing or non-integer expires_in does not fail the answer; the token is then taken to live
  // for an hour.
  std::int64_t expires = 3600;
  if (const json::Value* e = parsed->find("expires_in"); e != nullptr && e->get_i64()) expires = *e->get_i64();
  return FetchedToken{std::move(*token), std::chrono::seconds(expires)};
}

// Caches a token until one minute before its expiry.
class CachingTokenSource : public AccessTokenSource {
 public:
  // The lock is held during the fetch as well, so callers that arrive meanwhile wait and then
  // reuse the new token instead of each requesting one.
  Result<std::string> access_token() final {
    std::lock_guard guard(mutex_);
    // Taken before the request, so the time spent fetching counts against the token's lifetime and
    // the expiry errs on the early side. The steady clock keeps wall-clock changes from stretching
    // it.
    const auto now = std::chrono::steady_clock::now();
    // With expires_in 3600 the token is reused for just under 3540 seconds. A lifetime of 60
    // seconds or less is never served from the cache, so each call fetches.
    if (!token_.empty() && now + std::chrono::seconds(60) < expires_at_) return token_;
    // A failed fetch returns here and leaves the cached fields unchanged, so the next call tries
    // again.
    CORVANE_ASSIGN_OR_RETURN(FetchedToken fetched, fetch());
    token_ = std::move(fetched.token);
    expires_at_ = now + fetched.expires_in;
    return token_;
  }

 protected:
  // Runs with mutex_ held; an implementation that called access_token on the same source would
  // deadlock.
  virtual Result<FetchedToken> fetch() = 0;

 private:
  std::mutex mutex_;
  std::string token_;
  std::chrono::steady_clock::time_point expires_at_{};
};

class ServiceAccountTokenSource final : public CachingTokenSource {
 public:
  ServiceAccountTokenSource(ServiceAccountKey key, std::string scope, std::shared_ptr<http::HttpClient> client)
      : key_(std::move(key)), scope_(std::move(scope)), client_(std::move(client)) {}

 private:
  Result<FetchedToken> fetch() override {
    // The claims need Unix time, hence the system clock here and not the steady clock used for
    // caching.
    const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    // The audience is the same token_uri the request is posted to. A new assertion is signed for
    // each fetch, so its one-hour window starts now.
    CORVANE_ASSIGN_OR_RETURN(
        std::string assertion,
        make_rs256_jwt(key_.private_key, key_.private_key_id,
                       service_account_claims(key_.client_email, scope_, key_.token_uri, now_s)));
    // Slashes are encoded too, and the colons of the grant type become %3A, as form data requires.
    const std::string body = "grant_type=" + http::uri_encode("urn:ietf:params:oauth:grant-type:jwt-bearer", false) +
                             "&assertion=" + http::uri_encode(assertion, false);
    http::HttpRequest request;
    request.method = "POST";
    request.url = key_.token_uri;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    // The request only borrows the body, so the local string must live until send returns.
    request.body = body;
    request.timeout = std::chrono::seconds(30);
    CORVANE_ASSIGN_OR_RETURN(http::HttpResponse response, client_->send(request));
    return read_token_answer(response, "service-account");
  }

  ServiceAccountKey key_;
  std::string scope_;
  std::shared_ptr<http::HttpClient> client_;
};

class MetadataTokenSource final : public CachingTokenSource {
 public:
  MetadataTokenSource(std::string base_url, std::shared_ptr<http::HttpClient> client)
      : base_url_(std::move(base_url)), client_(std::move(client)) {}

 private:
  Result<FetchedToken> fetch() override {
    http::HttpRequest request;
    request.url = base_url_ + "/computeMetadata/v1/instance/service-accounts/default/token";
    request.headers = {{"Metadata-Flavor", "Google"}};
    request.timeout = std::chrono::seconds(10);
    // An unreachable metadata server is given up after 2 seconds instead of using the whole
    // 10-second limit.
    request.connect_timeout = std::chrono::seconds(2);
    CORVANE_ASSIGN_OR_RETURN(http::HttpResponse response, client_->send(request));
    return read_token_answer(response, "metadata server");
  }

  std::string base_url_;
  std::shared_ptr<http::HttpClient> client_;
};

}  // namespace token_source_detail

using namespace token_source_detail;

Result<ServiceAccountKey> parse_service_account_json(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) {
    return fail(Error(Detail::invalid_data, "service-account key is not a JSON object"));
  }
  // A missing type fails this comparison as well, so other kinds of credential file are refused
  // before their fields are read.
  if (string_member(*parsed, "type").value_or("") != "service_account") {
    return fail(Error(Detail::invalid_data, "service-account key file must have type \"service_account\""));
  }
  ServiceAccountKey key;
  auto email = string_member(*parsed, "client_email");
  auto pem = string_member(*parsed, "private_key");
  if (!email || !pem) {
    return fail(Error(Detail::invalid_data, "service-account key needs client_email and private_key"));
  }
  key.client_email = std::move(*email);
  key.private_key = std::move(*pem);
  // The id is optional: when it is empty, make_rs256_jwt leaves "kid" out of the header.
  key.private_key_id = string_member(*parsed, "private_key_id").value_or("");
  // Without a string token_uri the default from ServiceAccountKey stays in place.
  if (auto uri = string_member(*parsed, "token_uri")) key.token_uri = std::move(*uri);
  return key;
}

std::shared_ptr<AccessTokenSource> make_service_account_token_source(ServiceAccountKey key, std::string scope,
                                                                     std::shared_ptr<http::HttpClient> client) {
  return std::make_shared<ServiceAccountTokenSource>(std::move(key), std::move(scope), std::move(client));
}

std::shared_ptr<AccessTokenSource> make_metadata_token_source(std::string base_url,
                                                              std::shared_ptr<http::HttpClient> client) {
  return std::make_shared<MetadataTokenSource>(std::move(base_url), std::move(client));
}

}  // namespace corvane::objstore::gcs
