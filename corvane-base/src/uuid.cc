/*
 * Draws random bytes from the kernel and converts 16-byte ids to and from hex text. Both the id
 * generator and the plain hex string get their bytes from one fill loop, which returns only once
 * the whole buffer is filled. Formatting and parsing mirror each other: text that parses comes
 * back the same, except that upper-case digits turn lower-case.
 */
#include "corvane-base/src/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/core.h>

namespace corvane {
namespace uuid_detail {

// Loops because getrandom may deliver fewer bytes than asked; a zero `len` makes no call.
void fill_random(std::uint8_t* out, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::getrandom(out, len, 0);
    if (n < 0) {
      // Interrupted before any byte was delivered, so retry with `out` and `len` unchanged.
      if (errno == EINTR) continue;
      std::fprintf(stderr, "fatal: getrandom failed: %s\n", std::strerror(errno));
      std::abort();
    }
    out += n;
    len -= static_cast<std::size_t>(n);
  }
}

int uuid_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_hyphen_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace uuid_detail

std::string random_hex_string(std::size_t byte_count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string bytes(byte_count, '\0');
  uuid_detail::fill_random(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size());
  std::string out;
  out.reserve(byte_count * 2);
  // Unsigned on purpose: a negative char would shift to a negative index into kDigits.
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

std::string Uuid::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Byte indexes, not text offsets: 4, 6, 8 and 10 bytes put the hyphens at offsets 8, 13, 18
    // and 23.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kDigits[bytes[i] >> 4]);
    s.push_back(kDigits[bytes[i] & 0xF]);
  }
  return s;
}

Uuid new_uuid_v4() {
  Uuid u;
  uuid_detail::fill_random(u.bytes.data(), u.bytes.size());
  // Keeps the low nibble and forces the high one: 0xB7 becomes 0x47.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  // Forces the top two bits to 10: 0xFF becomes 0xBF, so this digit is 8, 9, a or b.
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

std::string new_uuid_v4_string() { return new_uuid_v4().to_string(); }

Result<Uuid> parse_uuid(std::string_view text) {
  auto bad = [&](std::string why) {
    return std::unexpected<Error>(
        Error(Detail::invalid_data, "invalid UUID: " + why)
            .with_kind(ErrorKind::invalid_request));
  };
  // This check keeps `text[i + 1]` in range below. It also bounds `byte`: 36 characters less 4
  // hyphens are 32 digits, exactly 16 bytes.
  if (text.size() != 36) {
    return bad(fmt::format("expected 36 characters in 8-4-4-4-12 form, found {}", text.size()));
  }
  Uuid u;
  std::size_t byte = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (uuid_detail::is_hyphen_position(i)) {
      if (text[i] != '-') return bad(fmt::format("expected `-` at offset {}", i));
      continue;
    }
    int hi = uuid_detail::uuid_hex_value(text[i]);
    int lo = uuid_detail::uuid_hex_value(text[i + 1]);
    if (hi < 0) return bad(fmt::format("invalid hex digit at offset {}", i));
    if (lo < 0) return bad(fmt::format("invalid hex digit at offset {}", i + 1));
    u.bytes[byte++] = static_cast<std::uint8_t>((hi << 4) | lo);
    // Together with the loop's own step this moves past both digits. Each group has an even
    // length, so a pair never starts just before a hyphen position.
    ++i;
  }
  return u;
}

}  // namespace corvane
