/*
 * Builds the signed token that a service account presents to obtain an access token. The caller
 * first renders the claims as JSON text, then make_rs256_jwt joins header and claims, has the pair
 * signed with the PEM key and appends the signature. No state is kept between calls, and key or
 * signing failures come back as errors.
 */
#include "corvane-objstore/src/gcs/jwt.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include <fmt/core.h>

#include "corvane-base/src/encoding.h"
#include "corvane-base/src/hash/openssl_cpu.h"
#include "corvane-base/src/json/value.h"
#include "corvane-base/src/json/write.h"

namespace corvane::objstore::gcs {

Result<std::string> rs256_sign_base64url(std::string_view pem_private_key, std::string_view data) {
  hash::ensure_openssl_cpu_features();
  // The BIO reads the caller's PEM bytes in place without copying them, so the view must stay
  // valid until the key is parsed.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem_private_key.data(),
                                                                static_cast<int>(pem_private_key.size())),
                                                BIO_free);
  if (!bio) return fail(Error("read service-account private key: out of memory"));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                         EVP_PKEY_free);
  if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
    return fail(Error(Detail::invalid_data, "service-account private key is not a PEM RSA private key"));
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Signing takes two calls: with a null buffer EVP_DigestSign only reports the largest possible
  // signature size, and the second call writes the signature.
  std::size_t length = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return fail(Error("sign token request: RSA signing failed"));
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return fail(Error("sign token request: RSA signing failed"));
  }
  // The second call stores the real length, which may be below the reported maximum; spare zero
  // bytes would corrupt the encoded signature.
  signature.resize(length);
  return base64url_encode(signature);
}

Result<std::string> make_rs256_jwt(std::string_view pem_private_key, std::string_view key_id,
                                   std::string_view claims_json) {
  // The closing brace is left off here so that "kid" can be added before it.
  std::string header = R"({"alg":"RS256","typ":"JWT")";
  if (!key_id.empty()) {
    header += ",\"kid\":";
    json::append_quoted(header, key_id);
  }
  header += "}";
  // The signature covers the encoded text including the dot, so exactly this string must be sent
  // in front of it.
  const std::string signing_input = base64url_encode(header) + "." + base64url_encode(claims_json);
  CORVANE_ASSIGN_OR_RETURN(std::string signature, rs256_sign_base64url(pem_private_key, signing_input));
  return signing_input + "." + signature;
}

std::string service_account_claims(std::string_view client_email, std::string_view scope,
                                   std::string_view audience, std::int64_t issued_at_unix_s) {
  std::string out = "{\"iss\":";
  json::append_quoted(out, client_email);
  out += ",\"scope\":";
  json::append_quoted(out, scope);
  out += ",\"aud\":";
  json::append_quoted(out, audience);
  // The last two braces are fmt's escape for one closing brace. Issued at 1700000000, the claims
  // end with "exp":1700003600}.
  out += fmt::format(",\"iat\":{},\"exp\":{}}}", issued_at_unix_s, issued_at_unix_s + 3600);
  return out;
}

}  // namespace corvane::objstore::gcs
