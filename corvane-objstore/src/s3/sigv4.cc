/*
 * Computes Signature Version 4 texts: the request is reduced to one canonical form, hashed, and
 * signed with a key derived from the secret. sigv4_authorization() drives this through
 * sigv4_canonical_request(), which relies on the header and query helpers for a fixed order. The
 * service repeats the same steps, so a change in order, case or spacing makes signatures fail.
 */
#include "corvane-objstore/src/s3/sigv4.h"

#include <algorithm>

#include <fmt/core.h>

#include "corvane-base/src/encoding.h"
#include "corvane-base/src/hash/sha256.h"
#include "corvane-base/src/text.h"
#include "corvane-objstore/src/http/http_client.h"

namespace corvane::objstore::s3 {
namespace sigv4_detail {

// The view points into the digest, so the digest must outlive it.
std::string_view as_text(const hash::Sha256Digest& d) {
  return std::string_view(reinterpret_cast<const char*>(d.data()), d.size());
}

// Trims the ends and reduces runs of spaces to one: "  a   b " becomes "a b". Inner tabs are kept.
std::string collapse_spaces(std::string_view value) {
  value = trim_ascii_whitespace(value);
  std::string out;
  bool space = false;
  for (char c : value) {
    if (c == ' ') {
      if (!space) out.push_back(' ');
      space = true;
    } else {
      out.push_back(c);
      space = false;
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> canonical_headers(const SigV4Request& request) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : request.headers) out.emplace_back(ascii_lower(name), collapse_spaces(value));
  // Sorting has to follow lowercasing: as raw bytes "X-Amz-Date" comes before "host", in lower
  // case after it.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

std::string signed_header_names(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out;
  for (const auto& [name, value] : headers) {
    if (!out.empty()) out.push_back(';');
    out += name;
  }
  return out;
}

}  // namespace sigv4_detail

using namespace sigv4_detail;

std::string sigv4_canonical_query(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  for (const auto& [k, v] : query) encoded.emplace_back(http::uri_encode(k, false), http::uri_encode(v, false));
  // Pairs are compared by encoded name, then value. Sorting joined text would differ: "a-b="
  // precedes "a=" because '-' is below '=', while as names "a" comes first. An empty value still
  // yields "name=".
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [k, v] : encoded) {
    if (!out.empty()) out.push_back('&');
    out += k + "=" + v;
  }
  return out;
}

std::string sigv4_canonical_request(const SigV4Request& request) {
  const auto headers = canonical_headers(request);
  std::string out = request.method + "\n" + request.canonical_uri + "\n" + sigv4_canonical_query(request.query) + "\n";
  for (const auto& [name, value] : headers) out += name + ":" + value + "\n";
  out += "\n" + signed_header_names(headers) + "\n" + request.payload_hash;
  return out;
}

// amz_date must equal the x-amz-date header being signed. For "20130524T000000Z", region
// "us-east-1" and service "s3", the scope is "20130524/us-east-1/s3/aws4_request".
std::string sigv4_authorization(const SigV4Request& request, const AwsCredentials& credentials,
                                std::string_view amz_date, std::string_view region, std::string_view service) {
  const std::string date(amz_date.substr(0, 8));
  const std::string scope = fmt::format("{}/{}/{}/aws4_request", date, region, service);
  const std::string string_to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amz_date, scope,
                                                 hash::sha256_hex(sigv4_canonical_request(request)));
  // Each HMAC result keys the next one, so the order date, region, service, terminator is fixed
  // and the key is valid for that scope only.
  auto key = hash::hmac_sha256("AWS4" + credentials.secret_access_key, date);
  key = hash::hmac_sha256(as_text(key), region);
  key = hash::hmac_sha256(as_text(key), service);
  key = hash::hmac_sha256(as_text(key), "aws4_request");
  const std::string signature = hex_encode(as_text(hash::hmac_sha256(as_text(key), string_to_sign)));
  return fmt::format("AWS4-HMAC-SHA256 Credential={}/{},SignedHeaders={},Signature={}", credentials.access_key_id,
                     scope, signed_header_names(canonical_headers(request)), signature);
}

}  // namespace corvane::objstore::s3
