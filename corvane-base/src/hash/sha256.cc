/*
 * Computes SHA-256 and HMAC-SHA256 through OpenSSL, either in one call or piece by piece over a
 * digest context. Text overloads view their characters as bytes and forward to the byte versions,
 * so both forms give equal digests for equal content. The one-shot byte functions and the hasher's
 * constructor run the processor probe before their first OpenSSL call. Failed OpenSSL calls end
 * the process, so callers get no error to check.
 */
#include "corvane-base/src/hash/sha256.h"

#include "corvane-base/src/encoding.h"
#include "corvane-base/src/hash/openssl_cpu.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>

namespace corvane::hash {
namespace sha256_detail {

// Callers rely on this not returning: they go straight on to use the context or digest after the
// check.
[[noreturn]] void openssl_failed(const char* what) {
  std::fprintf(stderr, "fatal: OpenSSL %s failed\n", what);
  std::abort();
}

// The span borrows the characters of `s`, so it must not outlive them.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace sha256_detail

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  ensure_openssl_cpu_features();
  Sha256Digest out;
  unsigned int len = 0;
  // `out` starts uninitialised; it is returned only once OpenSSL reports success and a length of
  // exactly 32 bytes.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != out.size()) {
    sha256_detail::openssl_failed("EVP_Digest(SHA-256)");
  }
  return out;
}

Sha256Digest sha256(std::string_view data) { return sha256(sha256_detail::as_bytes(data)); }
std::string sha256_hex(std::span<const std::uint8_t> data) { return hex_encode(sha256(data)); }
std::string sha256_hex(std::string_view data) { return hex_encode(sha256(data)); }

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  ensure_openssl_cpu_features();
  Sha256Digest out;
  unsigned int len = 0;
  // HMAC() rejects a null key pointer even for a zero-length key.
  static const std::uint8_t kEmpty = 0;
  const std::uint8_t* key_ptr = key.empty() ? &kEmpty : key.data();
  if (HMAC(EVP_sha256(), key_ptr, static_cast<int>(key.size()), data.data(), data.size(),
           out.data(), &len) == nullptr ||
      len != out.size()) {
    sha256_detail::openssl_failed("HMAC(SHA-256)");
  }
  return out;
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view data) {
  return hmac_sha256(sha256_detail::as_bytes(key), sha256_detail::as_bytes(data));
}

void Sha256Hasher::CtxFree::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256Hasher::Sha256Hasher() {
  ensure_openssl_cpu_features();
  ctx_.reset(EVP_MD_CTX_new());
  if (!ctx_) sha256_detail::openssl_failed("EVP_MD_CTX_new");
  // A new context has no digest selected yet; reset() selects SHA-256, which update() and
  // finalize() depend on.
  reset();
}

Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::reset() {
  // Initialising again drops the running state but keeps the same context, so a hasher can be
  // reused without another allocation.
  if (EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
    sha256_detail::openssl_failed("EVP_DigestInit_ex(SHA-256)");
  }
}

void Sha256Hasher::update(std::span<const std::uint8_t> data) {
  // An empty span may carry a null pointer; returning here keeps it from OpenSSL and leaves the
  // digest unchanged.
  if (data.empty()) return;
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) {
    sha256_detail::openssl_failed("EVP_DigestUpdate");
  }
}

void Sha256Hasher::update(std::string_view data) { update(sha256_detail::as_bytes(data)); }

Sha256Digest Sha256Hasher::finalize() const {
  // Finish a copy so the running state stays open for more input.
  std::unique_ptr<evp_md_ctx_st, CtxFree> copy(EVP_MD_CTX_new());
  // A failed allocation is also reported under the copy call's name.
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), ctx_.get()) != 1) {
    sha256_detail::openssl_failed("EVP_MD_CTX_copy_ex");
  }
  Sha256Digest out;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(copy.get(), out.data(), &len) != 1 || len != out.size()) {
    sha256_detail::openssl_failed("EVP_DigestFinal_ex");
  }
  return out;
}

}  // namespace corvane::hash
