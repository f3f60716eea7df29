// RS256 JSON Web Tokens for the service-account token exchange.
// Pure functions over OpenSSL; thread safe. Private keys are only read.
#pragma once

#include <string>
#include <string_view>

#include "corvane-base/src/error.h"

namespace corvane::objstore::gcs {

// Base64url(no padding) RSASSA-PKCS1-v1_5 SHA-256 signature of `data` with
// the PEM private key. Fails (without echoing the key) when the PEM does not
// hold an RSA private key.
Result<std::string> rs256_sign_base64url(std::string_view pem_private_key, std::string_view data);

// "<header>.<claims>.<signature>" with header {"alg":"RS256","typ":"JWT"}
// (plus "kid" when `key_id` is not empty) and the given claims JSON text.
Result<std::string> make_rs256_jwt(std::string_view pem_private_key, std::string_view key_id,
                                   std::string_view claims_json);

// The claims of a token request: iss, scope, aud, iat, exp (= iat + 3600).
std::string service_account_claims(std::string_view client_email, std::string_view scope,
                                   std::string_view audience, std::int64_t issued_at_unix_s);

}  // namespace corvane::objstore::gcs
