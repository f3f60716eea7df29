// SHA-256 and HMAC-SHA256 through OpenSSL's EVP interface.
//
// OpenSSL headers stay out of this header. The digest functions cannot fail
// on valid input; an OpenSSL failure here (out of memory, a broken provider)
// leaves nothing sensible to return, so it aborts the process with a message.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace corvane::hash {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Returns the SHA-256 digest of `data`.
Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::string_view data);
// Returns the SHA-256 digest of `data` as 64 lower-case hex digits.
std::string sha256_hex(std::span<const std::uint8_t> data);
std::string sha256_hex(std::string_view data);

// Returns HMAC-SHA256 of `data` under `key` (any key length, as RFC 2104).
Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
Sha256Digest hmac_sha256(std::string_view key, std::string_view data);

// Incremental SHA-256. Owns one OpenSSL digest context, released with the
// hasher; movable, not copyable (a moved-from hasher may only be destroyed or
// assigned to). One instance must not be used from several
// threads at once.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  // Appends `data` to the hashed input.
  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data);
  // Returns the digest of everything fed so far without changing the state:
  // more input may follow.
  Sha256Digest finalize() const;
  // Forgets all input, as if freshly constructed.
  void reset();

 private:
  struct CtxFree {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, CtxFree> ctx_;
};

}  // namespace corvane::hash
