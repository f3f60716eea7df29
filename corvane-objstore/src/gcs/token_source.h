// OAuth2 access tokens for Google Cloud Storage: the service-account JWT
// exchange and the compute metadata server. Tokens are cached and renewed a
// minute before they expire. Thread safe; a token source may be shared by
// many stores. Private keys, assertions and tokens never appear in error
// texts.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "corvane-base/src/error.h"
#include "corvane-objstore/src/http/http_client.h"

namespace corvane::objstore::gcs {

struct ServiceAccountKey {
  std::string client_email;
  std::string private_key;  // PEM
  std::string private_key_id;
  std::string token_uri = "https://oauth2.googleapis.com/token";
};

// Reads the JSON key file text of a service account (type
// "service_account"). Errors never include the key material.
Result<ServiceAccountKey> parse_service_account_json(std::string_view text);

class AccessTokenSource {
 public:
  virtual ~AccessTokenSource() = default;
  // A valid bearer token (cached, or freshly fetched).
  virtual Result<std::string> access_token() = 0;
};

// Exchanges a signed JWT for tokens at the key's token_uri
// (grant_type urn:ietf:params:oauth:grant-type:jwt-bearer).
std::shared_ptr<AccessTokenSource> make_service_account_token_source(ServiceAccountKey key, std::string scope,
                                                                     std::shared_ptr<http::HttpClient> client);
// Asks the metadata server at `base_url` (e.g. "http://169.254.169.254") for
// the default service account's token, with "Metadata-Flavor: Google".
std::shared_ptr<AccessTokenSource> make_metadata_token_source(std::string base_url,
                                                              std::shared_ptr<http::HttpClient> client);

}  // namespace corvane::objstore::gcs
