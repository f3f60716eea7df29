// AWS Signature Version 4 request signing (header form).
//
// Pure functions, thread safe. Secrets are only read, never copied into the
// returned texts except as derived signatures.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::objstore::s3 {

struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty when not using temporary credentials
};

struct SigV4Request {
  std::string method;
  // The path as sent, already percent-encoded ("/bucket/a%20b").
  std::string canonical_uri;
  // Raw (not encoded) query parameters; the signer encodes and sorts them.
  std::vector<std::pair<std::string, std::string>> query;
  // Every header to sign, "host" included; names in any case.
  std::vector<std::pair<std::string, std::string>> headers;
  // Hex SHA-256 of the body, or "UNSIGNED-PAYLOAD".
  std::string payload_hash;
};

// The canonical request text (the signer's first step).
std::string sigv4_canonical_request(const SigV4Request& request);
// The query string as sent: parameters sorted, names and values encoded.
std::string sigv4_canonical_query(const std::vector<std::pair<std::string, std::string>>& query);
// The Authorization header value for `request` signed at `amz_date`
// ("20130524T000000Z") for `region` and `service`.
std::string sigv4_authorization(const SigV4Request& request, const AwsCredentials& credentials,
                                std::string_view amz_date, std::string_view region, std::string_view service);

}  // namespace corvane::objstore::s3
